#pragma once

#include "models/sync_models.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPropertyAnimation;

namespace corvan {

class Pressable;
class StorageController;

// The settings drawer of the home screen: slides in from the left over a dimmed screen. Items: the title,
// "Account & Sync" with the account line, and at the bottom the selected storage.
class SettingsDrawer final : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 320;

    SettingsDrawer(StorageController& storage, QWidget* parent);

    // The account line reads these; until the sync holders exist they are the initial values (signed out,
    // sync disabled), so the line reads "Log in • Disabled".
    void setAccountSync(const AuthState& auth, const SyncState& sync);

    void open();
    void close();
    bool isOpen() const { return m_open; }

    std::function<void()> onAccountAndSync;
    std::function<void()> onStorage;

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _retranslate();
    void _layoutPanel();

    StorageController& m_storage;
    QWidget* m_panel;
    QLabel* m_title;
    Pressable* m_accountItem;
    Pressable* m_storageItem;
    QPropertyAnimation* m_slide;
    bool m_open = false;
    AuthState m_auth;
    SyncState m_sync;
};

}  // namespace corvan
