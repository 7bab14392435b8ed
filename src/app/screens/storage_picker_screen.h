#pragma once

#include "services/storage_service.h"

#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvan {

class FolderPicker;
class PrimaryActionButton;
class Router;
class StorageController;
class TitleBar;

// Lists the storages, adds one through the folder picker, opens one, and forgets storages in selection
// mode. It looks and behaves the same whether or not it was opened for management.
class StoragePickerScreen final : public QWidget {
    Q_OBJECT

public:
    StoragePickerScreen(
        StorageController& storage, FolderPicker* folderPicker, Router& router, QWidget* parent = nullptr);

    bool isSelectionMode() const { return m_selectionMode; }
    const QSet<QString>& markedPaths() const { return m_markedPaths; }

    // "Add storage folder": pick a folder, prepare its meta folder, add it, open the library.
    void addStorageFolder();

protected:
    void changeEvent(QEvent* event) override;

private:
    void _onFolderPicked(const std::optional<QString>& path);
    void _onRowTapped(const QString& path);
    void _onRowLongPressed(const QString& path);
    void _cancelSelection();
    void _forgetMarked();
    void _rebuild();
    void _refreshMarks();
    void _retranslate();

    StorageController& m_storage;
    FolderPicker* m_folderPicker;  // none on a platform without a folder dialog: nothing to add then
    Router& m_router;
    StorageService m_storageService;

    bool m_selectionMode = false;
    QSet<QString> m_markedPaths;

    TitleBar* m_titleBar;
    QToolButton* m_forgetButton;
    QToolButton* m_cancelButton;
    PrimaryActionButton* m_addButton;
    QLabel* m_emptyNotice;
    QScrollArea* m_scroll;
    QWidget* m_list;
    QVBoxLayout* m_listLayout;
    QList<QWidget*> m_rows;
};

}  // namespace corvan
