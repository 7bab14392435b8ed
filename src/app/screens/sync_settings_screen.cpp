#include "screens/sync_settings_screen.h"

#include "core/async.h"
#include "core/log.h"
#include "l10n/app_localizations.h"
#include "routes.h"
#include "screens/sync_account_section.h"
#include "screens/sync_server_address_section.h"
#include "screens/sync_server_storage_section.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/locale_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"
#include "state/vaults_controller.h"
#include "widgets/modal_layer.h"
#include "widgets/section_card.h"
#include "widgets/title_bar.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// The folder's server storage is gone: unlink it and reload the list. Failures are logged; the screen
// only waits for the end.
QCoro::Task<> unlinkMissingVault(SyncController* sync, VaultsController* vaults, StorageInfo storage)
{
    try {
        co_await sync->unlinkStorageFromVault(storage);
        co_await vaults->refresh();
    } catch (const std::exception& error) {
        logLine(u"Unlink failed: "_s + QString::fromUtf8(error.what()));
    }
}

}  // namespace

const QList<std::pair<QString, QString>>& SyncSettingsScreen::languageEntries()
{
    static const QList<std::pair<QString, QString>> entries {
        {u"en"_s, u"English"_s},
        {u"ru"_s, u"Русский"_s},
        {u"es"_s, u"Español"_s},
        {u"zh"_s, u"中文"_s},
        {u"hi"_s, u"हिन्दी"_s},
    };
    return entries;
}

int SyncSettingsScreen::languagePickerIndex(const QString& code)
{
    const QList<std::pair<QString, QString>>& entries = languageEntries();
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).first == code) {
            return i;
        }
    }
    return 0;
}

SyncSettingsScreen::SyncSettingsScreen(Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      m_deps(std::move(dependencies))
{
    setObjectName(u"syncSettingsScreen"_s);
    // The screen itself holds the focus when shown, so no control starts out looking focused.
    setFocusPolicy(Qt::ClickFocus);
    // Dialogs (create, delete) open over this screen.
    markAsOverlayHost(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_titleBar = new TitleBar(this);
    connect(m_titleBar->leadingButton(), &QToolButton::clicked, this, &SyncSettingsScreen::_onBack);
    layout->addWidget(m_titleBar);

    m_selectStorageFirst = new QLabel(this);
    m_selectStorageFirst->setObjectName(u"selectStorageFirst"_s);
    m_selectStorageFirst->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_selectStorageFirst, 1);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    auto* column = new QWidget(m_scroll);
    m_column = new QVBoxLayout(column);
    m_column->setContentsMargins(24, 20, 24, 24);
    m_column->setSpacing(16);

    m_accountCard = new SectionCard(u"accountSection"_s, u"account"_s, column);
    m_account = new SyncAccountSection({m_deps.auth, m_deps.vaults, m_deps.e2ee, m_deps.sync, m_deps.server,
                                           m_deps.urlOpener, m_deps.webBaseUrl},
        m_accountCard);
    m_accountCard->setContent(m_account);

    m_syncCard = new SectionCard(u"syncSection"_s, u"sync"_s, column);
    m_serverStorages = new SyncServerStorageSection({m_deps.storage, m_deps.vaults, m_deps.sync}, m_syncCard);
    m_syncCard->setContent(m_serverStorages);
    m_serverStorages->showSyncState(m_deps.sync.state());
    connect(&m_deps.sync, &SyncController::stateChanged, m_serverStorages,
        [this](const SyncState&, const SyncState& next) { m_serverStorages->showSyncState(next); });
    connect(
        m_serverStorages, &SyncServerStorageSection::rowsRebuilt, this, &SyncSettingsScreen::_updateTabOrder);

    m_folderCard = new SectionCard(u"currentFolderSection"_s, u"folder"_s, column);
    m_folderName = mutedLabel(QString(), m_folderCard);
    m_folderName->setObjectName(u"currentFolderName"_s);
    m_folderCard->setContent(m_folderName);

    m_languageCard = new SectionCard(u"languageSection"_s, u"language"_s, column);
    auto* languageRow = new QWidget(m_languageCard);
    auto* rowLayout = new QHBoxLayout(languageRow);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    m_languagePicker = new QComboBox(languageRow);
    m_languagePicker->setObjectName(u"languagePicker"_s);
    m_languagePicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const auto& [code, name] : languageEntries()) {
        m_languagePicker->addItem(name, code);
    }
    connect(m_languagePicker, &QComboBox::activated, this, [this](int index) {
        const QString code = m_languagePicker->itemData(index).toString();
        if (code != m_deps.locale.state().languageCode()) {
            runDetached(m_deps.locale.setLocaleCode(code), u"Language change failed: "_s);
        }
    });
    rowLayout->addWidget(m_languagePicker);
    rowLayout->addStretch(1);
    m_languageCard->setContent(languageRow);

    m_column->addStretch(1);
    m_scroll->setWidget(column);
    layout->addWidget(m_scroll, 1);

    connect(&m_deps.storage, &StorageController::stateChanged, this, &SyncSettingsScreen::build);
    connect(&m_deps.locale, &LocaleController::stateChanged, this, &SyncSettingsScreen::build);
    connect(&m_deps.auth, &AuthController::stateChanged, this, &SyncSettingsScreen::build);
    connect(&m_deps.vaults, &VaultsController::stateChanged, this, &SyncSettingsScreen::build);
    build();
}

void SyncSettingsScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        build();
        m_account->refresh();
        m_account->serverSection()->refresh();
        m_serverStorages->refresh();
    }
    QWidget::changeEvent(event);
}

void SyncSettingsScreen::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        _onBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SyncSettingsScreen::_onBack()
{
    if (m_deps.router.canPop()) {
        m_deps.router.pop();
    } else {
        m_deps.router.go(routes::home);
    }
}

QList<SectionCard*> SyncSettingsScreen::visibleSections() const
{
    if (m_scroll->isHidden()) {
        return {};
    }
    return m_order;
}

void SyncSettingsScreen::build()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_titleBar->setTitle(l10n.homeAccountAndSync());
    m_titleBar->setLeadingIcon(u"arrow_back"_s, {});
    m_selectStorageFirst->setText(l10n.syncSelectStorageFirst());
    m_accountCard->setTitle(l10n.syncSectionAccount());
    m_syncCard->setTitle(l10n.syncSectionSync());
    m_folderCard->setTitle(l10n.syncSectionCurrentFolder());
    m_languageCard->setTitle(l10n.languageSection());

    const std::optional<StorageInfo>& selected = m_deps.storage.state().selected;
    m_selectStorageFirst->setVisible(!selected);
    m_scroll->setVisible(selected.has_value());
    if (!selected) {
        return;
    }
    _maybeAutoUnlinkMissingVault();
    m_folderName->setText(selected->name);
    m_languagePicker->setCurrentIndex(languagePickerIndex(m_deps.locale.state().languageCode()));
    _layoutSections(m_deps.auth.state().isLoggedIn());
}

void SyncSettingsScreen::_layoutSections(bool signedIn)
{
    const QList<SectionCard*> order = signedIn
        ? QList<SectionCard*> {m_accountCard, m_syncCard, m_folderCard, m_languageCard}
        : QList<SectionCard*> {m_accountCard, m_languageCard, m_folderCard};
    if (order == m_order) {
        return;
    }
    m_order = order;
    for (SectionCard* card : {m_accountCard, m_syncCard, m_folderCard, m_languageCard}) {
        m_column->removeWidget(card);
        card->setVisible(order.contains(card));
    }
    for (int i = 0; i < order.size(); ++i) {
        m_column->insertWidget(i, order.at(i));
    }
    _updateTabOrder();
}

void SyncSettingsScreen::_updateTabOrder()
{
    // Tab follows the cards as laid out, and each card's controls top to bottom (the order they were
    // made in).
    QList<QWidget*> chain {m_titleBar->leadingButton()};
    for (SectionCard* card : std::as_const(m_order)) {
        for (QWidget* widget : card->findChildren<QWidget*>()) {
            // A drop-down's list is a window of its own and keeps its own order.
            if ((widget->focusPolicy() & Qt::TabFocus) != 0 && widget->window() == card->window()) {
                chain.append(widget);
            }
        }
    }
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain.at(i - 1), chain.at(i));
    }
}

void SyncSettingsScreen::_maybeAutoUnlinkMissingVault()
{
    const std::optional<StorageInfo>& selected = m_deps.storage.state().selected;
    const VaultsState& vaults = m_deps.vaults.state();
    if (m_autoUnlinkInProgress || !m_deps.auth.state().isLoggedIn() || !selected || !selected->linkedVaultId
        || selected->linkedVaultId->isEmpty() || !vaults.hasLoaded || vaults.isLoading
        || vaults.errorMessage) {
        return;
    }
    for (const VaultInfo& vault : vaults.vaults) {
        if (vault.id == *selected->linkedVaultId) {
            return;
        }
    }
    // One attempt per link while the screen is open: an unlink that keeps failing is not retried on
    // every redraw (each attempt also reloads the list from the service).
    const QString attempt = selected->id + u'/' + *selected->linkedVaultId;
    if (m_autoUnlinkAttempts.contains(attempt)) {
        return;
    }
    m_autoUnlinkAttempts.insert(attempt);
    m_autoUnlinkInProgress = true;
    const StorageInfo storage = *selected;
    // After the frame that shows the missing link has been drawn.
    QTimer::singleShot(0, this, [this, storage] {
        QCoro::connect(unlinkMissingVault(&m_deps.sync, &m_deps.vaults, storage), this, [this] {
            m_autoUnlinkInProgress = false;
            build();
        });
    });
}

}  // namespace corvan
