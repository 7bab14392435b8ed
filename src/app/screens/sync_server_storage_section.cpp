#include "screens/sync_server_storage_section.h"

#include "core/async.h"
#include "core/log.h"
#include "l10n/app_localizations.h"
#include "screens/home_sync.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"
#include "state/vaults_controller.h"
#include "theme/app_theme.h"
#include "widgets/app_dialogs.h"
#include "widgets/icons.h"
#include "widgets/section_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool hasLink(const std::optional<QString>& vaultId)
{
    return vaultId && !vaultId->isEmpty();
}

// The storage's record as it stands now (it may have been linked or unlinked since it was read).
std::optional<StorageInfo> currentRecord(const StorageController& storages, const QString& storageId)
{
    for (const StorageInfo& info : storages.state().storages) {
        if (info.id == storageId) {
            return info;
        }
    }
    return std::nullopt;
}

// Creates the server storage; links the storage to it when the storage has no link, else only reloads
// the list. Nothing more once the section has closed.
QCoro::Task<> createVaultSteps(QPointer<QWidget> section, StorageController* storages,
    VaultsController* vaults, SyncController* sync, QString storageId, QString name)
{
    try {
        const std::optional<VaultInfo> created = co_await vaults->createVault(name);
        if (!section) {
            co_return;
        }
        const std::optional<StorageInfo> storage = currentRecord(*storages, storageId);
        if (!created || !storage || hasLink(storage->linkedVaultId)) {
            co_await vaults->refresh();
            co_return;
        }
        const StorageInfo target = *storage;
        const QString vaultId = created->id;
        co_await sync->linkStorageToVault(target, vaultId);
    } catch (const std::exception& error) {
        logLine(u"Server storage creation failed: "_s + QString::fromUtf8(error.what()));
    }
}

// Deletes the server storage, unlinks the storage when it was linked to it, reloads the list.
QCoro::Task<> deleteVaultSteps(QPointer<QWidget> section, StorageController* storages,
    VaultsController* vaults, SyncController* sync, QString storageId, QString vaultId)
{
    co_await vaults->deleteVault(vaultId);
    if (!section) {
        co_return;
    }
    const std::optional<StorageInfo> storage = currentRecord(*storages, storageId);
    if (storage && storage->linkedVaultId == vaultId) {
        const StorageInfo target = *storage;
        co_await sync->unlinkStorageFromVault(target);
    }
    co_await vaults->refresh();
}

QCoro::Task<> unlinkSteps(SyncController* sync, VaultsController* vaults, StorageInfo storage)
{
    co_await sync->unlinkStorageFromVault(storage);
    co_await vaults->refresh();
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet(u"background: #2A3444;"_s);
    return line;
}

}  // namespace

SyncServerStorageSection::SyncServerStorageSection(Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      m_deps(std::move(dependencies))
{
    setObjectName(u"syncSectionContent"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    m_statusLabel = mutedLabel(QString(), this);
    m_statusLabel->setObjectName(u"syncStatusLabel"_s);
    layout->addWidget(m_statusLabel);

    // The quota notice: an amber box with a warning sign.
    m_quotaNotice = new QWidget(this);
    m_quotaNotice->setObjectName(u"quotaNotice"_s);
    m_quotaNotice->setAttribute(Qt::WA_StyledBackground);
    m_quotaNotice->setStyleSheet(
        u"#quotaNotice { background: rgba(244, 201, 93, 0.10); border: 1px solid #F4C95D; border-radius: 10px; }"_s);
    auto* notice = new QHBoxLayout(m_quotaNotice);
    notice->setContentsMargins(12, 10, 12, 10);
    notice->setSpacing(10);
    auto* warning = new QLabel(m_quotaNotice);
    warning->setPixmap(icons::icon(u"warning"_s, QColor(theme::secondary), 20).pixmap(20, 20));
    notice->addWidget(warning, 0, Qt::AlignTop);
    m_quotaText = new QLabel(m_quotaNotice);
    m_quotaText->setObjectName(u"quotaNoticeText"_s);
    m_quotaText->setWordWrap(true);
    m_quotaText->setTextFormat(Qt::PlainText);
    m_quotaText->setStyleSheet(u"color: #F4C95D;"_s);
    notice->addWidget(m_quotaText, 1);
    layout->addWidget(m_quotaNotice);

    m_syncError = errorLabel(this);
    m_syncError->setObjectName(u"syncErrorLabel"_s);
    layout->addWidget(m_syncError);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    m_syncNowButton = sectionButton(u"syncNowButton"_s, u"filled"_s, this);
    connect(m_syncNowButton, &QPushButton::clicked, this,
        [this] { runDetached(m_deps.sync.syncSelectedStorage(true), u"Sync failed: "_s); });
    buttons->addWidget(m_syncNowButton);
    m_createButton = sectionButton(u"createServerStorageButton"_s, QString(), this);
    connect(m_createButton, &QPushButton::clicked, this, &SyncServerStorageSection::_createVault);
    buttons->addWidget(m_createButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    layout->addWidget(divider(this));
    m_rowsLayout = new QVBoxLayout();
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_rowsLayout);

    connect(&m_deps.storage, &StorageController::stateChanged, this, &SyncServerStorageSection::refresh);
    connect(&m_deps.vaults, &VaultsController::stateChanged, this, &SyncServerStorageSection::refresh);
    refresh();
}

void SyncServerStorageSection::showSyncState(const SyncState& state)
{
    m_syncState = state;
    refresh();
}

void SyncServerStorageSection::refresh()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_statusLabel->setText(l10n.syncStatusLabel(_syncStatusLabel(m_syncState.status, l10n)));
    const bool quota = m_syncState.status == SyncStatus::quotaExceeded;
    const bool hasError = m_syncState.errorMessage && !m_syncState.errorMessage->isEmpty();
    m_quotaNotice->setVisible(quota);
    m_quotaText->setText(hasError ? *m_syncState.errorMessage : l10n.homeSyncLimitsExceeded());
    m_syncError->setVisible(!quota && hasError);
    m_syncError->setText(hasError ? *m_syncState.errorMessage : QString());

    const std::optional<StorageInfo>& selected = m_deps.storage.state().selected;
    const bool linked = selected && hasLink(selected->linkedVaultId);
    m_syncNowButton->setText(l10n.syncNow());
    m_syncNowButton->setEnabled(linked);
    m_createButton->setText(m_creatingVault ? l10n.syncCreating() : l10n.syncCreateServerStorage());
    m_createButton->setEnabled(!m_creatingVault && selected.has_value());
    if (selected) {
        _rebuildRows(*selected);
    }
}

void SyncServerStorageSection::_rebuildRows(const StorageInfo& storage)
{
    const VaultsState& vaults = m_deps.vaults.state();
    RowsKey key {storage.linkedVaultId.value_or(QString()), vaults.vaults, vaults.isLoading,
        AppLocalizations::of(this).localeName()};
    if (m_rowsKey == key) {
        return;
    }
    m_rowsKey = key;
    if (m_rows != nullptr) {
        // The old rows may hold the button whose click led here.
        m_rows->hide();
        m_rows->deleteLater();
    }
    m_rows = hasLink(storage.linkedVaultId) ? _linkedVaultView(storage, this)
                                            : _vaultSelectionList(storage, this);
    m_rowsLayout->addWidget(m_rows);
    m_rows->show();
    Q_EMIT rowsRebuilt();
}

QWidget* SyncServerStorageSection::_linkedVaultView(const StorageInfo& storage, QWidget* parent)
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    auto* view = new QWidget(parent);
    view->setObjectName(u"linkedVaultView"_s);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* heading = new QLabel(l10n.syncConnectedServerStorage(), view);
    heading->setObjectName(u"linkedVaultHeading"_s);
    QFont bold = heading->font();
    bold.setWeight(QFont::Bold);
    heading->setFont(bold);
    layout->addWidget(heading);

    std::optional<VaultInfo> linked;
    for (const VaultInfo& vault : m_deps.vaults.state().vaults) {
        if (vault.id == storage.linkedVaultId) {
            linked = vault;
            break;
        }
    }
    auto* unlink = sectionButton(u"unlinkButton"_s, u"text"_s, view);
    unlink->setText(l10n.commonUnlink());
    connect(unlink, &QPushButton::clicked, this, [this, storage] {
        runDetached(unlinkSteps(&m_deps.sync, &m_deps.vaults, storage), u"Unlink failed: "_s);
    });
    // A server storage missing from the list (not loaded yet, or deleted elsewhere) has no name to show
    // and nothing to delete here.
    layout->addWidget(
        _vaultRow(linked ? linked->name : l10n.syncConnectedServerStorage(), unlink, linked, storage, view));
    return view;
}

QWidget* SyncServerStorageSection::_vaultSelectionList(const StorageInfo& storage, QWidget* parent)
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const VaultsState& vaults = m_deps.vaults.state();
    auto* list = new QWidget(parent);
    list->setObjectName(u"vaultSelectionList"_s);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (vaults.isLoading) {
        auto* progress = new QProgressBar(list);
        progress->setObjectName(u"vaultsLoading"_s);
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedHeight(4);
        progress->setStyleSheet(u"QProgressBar { background: #2A3444; border: none; border-radius: 2px; }"
                                u"QProgressBar::chunk { background: #7FD1AE; border-radius: 2px; }"_s);
        layout->addWidget(progress);
        return list;
    }
    auto* prompt = mutedLabel(l10n.syncPleaseSelectServerStorage(), list);
    prompt->setObjectName(u"selectServerStoragePrompt"_s);
    layout->addWidget(prompt);
    if (vaults.vaults.isEmpty()) {
        auto* hint = mutedLabel(l10n.syncCreateAndLinkHint(), list);
        hint->setObjectName(u"createAndLinkHint"_s);
        layout->addWidget(hint);
        return list;
    }
    for (const VaultInfo& vault : vaults.vaults) {
        auto* link = sectionButton(u"linkButton"_s, u"text"_s, list);
        link->setText(l10n.commonLink());
        const QString vaultId = vault.id;
        connect(link, &QPushButton::clicked, this, [this, storage, vaultId] {
            runDetached(m_deps.sync.linkStorageToVault(storage, vaultId), u"Link failed: "_s);
        });
        layout->addWidget(_vaultRow(vault.name, link, vault, storage, list));
    }
    return list;
}

QWidget* SyncServerStorageSection::_vaultRow(const QString& name, QPushButton* action,
    const std::optional<VaultInfo>& deletable, const StorageInfo& storage, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(u"vaultRow"_s);
    row->setProperty("vaultId", deletable ? deletable->id : QString());
    row->setAttribute(Qt::WA_StyledBackground);
    row->setStyleSheet(u"#vaultRow { background: #182133; border-radius: 10px; }"_s);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 4, 6, 4);
    layout->setSpacing(4);
    auto* label = new QLabel(name, row);
    label->setObjectName(u"vaultName"_s);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label, 1);
    action->setParent(row);
    layout->addWidget(action);
    if (deletable) {
        auto* remove = new QToolButton(row);
        remove->setObjectName(u"deleteVaultButton"_s);
        const QString tip = AppLocalizations::of(this).syncDeleteServerStorageTooltip();
        remove->setToolTip(tip);
        remove->setAccessibleName(tip);
        remove->setIcon(icons::icon(u"delete"_s, QColor(theme::error), 20));
        remove->setIconSize(QSize(20, 20));
        remove->setCursor(Qt::PointingHandCursor);
        remove->setFocusPolicy(Qt::StrongFocus);
        const VaultInfo vault = *deletable;
        connect(
            remove, &QToolButton::clicked, this, [this, vault, storage] { _deleteVault(vault, storage); });
        layout->addWidget(remove);
    }
    return row;
}

void SyncServerStorageSection::_createVault()
{
    const std::optional<StorageInfo>& selected = m_deps.storage.state().selected;
    if (m_creatingVault || !selected) {
        return;
    }
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const QString storageId = selected->id;
    showTextInputDialog(this, l10n.syncCreateStorageDialogTitle(), l10n.syncStorageNameHint(), QString(),
        l10n.commonCreate(), [this, storageId](bool confirmed, const QString& text) {
            const QString name = text.trimmed();
            if (!confirmed || name.isEmpty() || m_creatingVault) {
                return;
            }
            m_creatingVault = true;
            refresh();
            QCoro::connect(createVaultSteps(QPointer<QWidget>(this), &m_deps.storage, &m_deps.vaults,
                               &m_deps.sync, storageId, name),
                this, [this] {
                    m_creatingVault = false;
                    refresh();
                });
        });
}

void SyncServerStorageSection::_deleteVault(const VaultInfo& vault, const StorageInfo& storage)
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const QString vaultId = vault.id;
    const QString storageId = storage.id;
    showConfirmDialog(this, l10n.syncDeleteStorageDialogTitle(), l10n.syncDeleteStorageDialogBody(),
        l10n.commonDelete(), [this, vaultId, storageId](bool confirmed) {
            if (!confirmed) {
                return;
            }
            runDetached(deleteVaultSteps(QPointer<QWidget>(this), &m_deps.storage, &m_deps.vaults,
                            &m_deps.sync, storageId, vaultId),
                u"Server storage deletion failed: "_s);
        });
}

}  // namespace corvan
