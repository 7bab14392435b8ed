#pragma once

#include "models/sync_models.h"

#include <QList>
#include <QSet>
#include <QUrl>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace corvan {

class AuthController;
class E2eeController;
class LocaleController;
class Router;
class SectionCard;
class ServerAddressController;
class StorageController;
class SyncAccountSection;
class SyncController;
class SyncServerStorageSection;
class TitleBar;
class UrlOpener;
class VaultsController;

// The account and sync settings screen ("/auth", "/sync"): sections as cards in a scrolling column.
// Signed in: Account, Sync, Current folder, Language; signed out: Account, Language, Current folder.
// Without a selected storage only "Select storage first". Everything shown is read from the state
// holders; the screen keeps only its input fields and a few flags. Escape leaves it.
class SyncSettingsScreen final : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        StorageController& storage;
        LocaleController& locale;
        Router& router;
        AuthController& auth;
        VaultsController& vaults;
        E2eeController& e2ee;
        SyncController& sync;
        ServerAddressController& server;
        UrlOpener* urlOpener;
        // The web site's home page as it is now; the consent and privacy pages lie beside it.
        std::function<QUrl()> webBaseUrl;
    };

    SyncSettingsScreen(Dependencies dependencies, QWidget* parent = nullptr);

    // The five language entries in picker order: code and the language's own name.
    static const QList<std::pair<QString, QString>>& languageEntries();
    // The picker entry for a language code: its own, or English for any other code.
    static int languagePickerIndex(const QString& code);

    SyncAccountSection* accountSection() const { return m_account; }
    SyncServerStorageSection* serverStorageSection() const { return m_serverStorages; }
    // The cards shown, top to bottom.
    QList<SectionCard*> visibleSections() const;

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    void _layoutSections(bool signedIn);
    void _updateTabOrder();
    void _maybeAutoUnlinkMissingVault();
    void _onBack();

    Dependencies m_deps;
    TitleBar* m_titleBar;
    QLabel* m_selectStorageFirst;
    QScrollArea* m_scroll;
    QVBoxLayout* m_column;
    SectionCard* m_accountCard;
    SectionCard* m_syncCard;
    SectionCard* m_folderCard;
    SectionCard* m_languageCard;
    SyncAccountSection* m_account;
    SyncServerStorageSection* m_serverStorages;
    QLabel* m_folderName;
    QComboBox* m_languagePicker;
    QList<SectionCard*> m_order;
    bool m_autoUnlinkInProgress = false;
    QSet<QString> m_autoUnlinkAttempts;  // "storage id/server storage id"
};

}  // namespace corvan
