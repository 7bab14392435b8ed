#include "app.h"

#include "composition_root.h"
#include "config/build_config.h"
#include "core/async.h"
#include "l10n/app_localizations.h"
#include "routes.h"
#include "screens/home_screen.h"
#include "screens/storage_picker_screen.h"
#include "screens/sync_settings_screen.h"
#include "state/app_lifecycle_events_controller.h"
#include "state/auth_controller.h"
#include "state/locale_controller.h"
#include "state/playback_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"
#include "state/update_banner_controller.h"
#include "theme/app_theme.h"
#include "widgets/update_banner.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QStackedWidget>
#include <QTimer>
#include <QTranslator>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// The toolkit's own translations use region variants for Chinese.
QString toolkitTranslationName(const QString& languageCode)
{
    return languageCode == u"zh"_s ? u"qtbase_zh_CN"_s : u"qtbase_"_s + languageCode;
}

}  // namespace

CorvanApp::CorvanApp(CompositionRoot& root, QWidget* parent) : QWidget(parent), m_root(root)
{
    setObjectName(u"corvanApp"_s);
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        AppTheme::apply(*application);
    }
    setAutoFillBackground(true);

    m_routeHost = new QStackedWidget(this);
    m_routeHost->setObjectName(u"routeHost"_s);

    // Above every screen: the update banner.
    m_banner = new GlobalUpdateBanner(this, BuildConfig::updateBannerHeightFactor());

    m_toolkitTranslator = new QTranslator(this);

    LocaleController& locale = m_root.localeControllerProvider();
    listen(
        locale, this, [this](const Locale& next) { _applyLocale(next); }, true);

    // Held from the first frame: the stored session, the encryption session, sync, the first-open event
    // and the version check start with the application, not with the screens that show them.
    m_root.authControllerProvider();
    m_root.e2eeControllerProvider();
    m_root.syncControllerProvider();
    m_root.appLifecycleEventsControllerProvider();
    UpdateBannerController& updateBanner = m_root.updateBannerControllerProvider();
    listen(
        updateBanner, this, [this](const UpdateBannerState& next) { m_banner->setShown(next.visible); },
        true);
    connect(m_banner, &GlobalUpdateBanner::skipRequested, &updateBanner, &UpdateBannerController::dismiss);
    connect(m_banner, &GlobalUpdateBanner::installRequested, &updateBanner,
        &UpdateBannerController::installUpdate);
    QTimer::singleShot(firstFrameFallbackMs, this, &CorvanApp::_firstFramePainted);

    Router& router = m_root.routerProvider();
    connect(&router, &Router::stackChanged, this, &CorvanApp::_showStack);
    _showStack(router.stack());
}

CorvanApp::~CorvanApp() = default;

QWidget* CorvanApp::currentScreen() const
{
    return m_routeHost->currentWidget();
}

void CorvanApp::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _layoutLayers();
}

void CorvanApp::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (!m_firstFramePainted) {
        // After this paint has reached the screen.
        QTimer::singleShot(0, this, &CorvanApp::_firstFramePainted);
    }
}

void CorvanApp::_firstFramePainted()
{
    if (m_firstFramePainted) {
        return;
    }
    m_firstFramePainted = true;
    m_root.markFirstFramePainted();
}

void CorvanApp::_layoutLayers()
{
    m_routeHost->setGeometry(rect());
    // The banner places itself over this view; it only has to stay on top of the screens.
    m_banner->raise();
}

QWidget* CorvanApp::_buildScreen(const QString& location)
{
    // Screens are built inside the route host so that they read the current language from the start.
    const QString path = locationPath(location);
    StorageController& storage = m_root.storageControllerProvider();
    Router& router = m_root.routerProvider();
    if (path == routes::storage) {
        return new StoragePickerScreen(storage, m_root.platform().folderPicker, router, m_routeHost);
    }
    if (path == routes::home) {
        PlaybackController* playback
            = m_root.hasAudioHandler() ? &m_root.playbackControllerProvider() : nullptr;
        auto* home
            = new HomeScreen({storage, m_root.libraryControllerProvider(), playback,
                                 m_root.searchQueryProvider(), m_root.searchResultsProvider(),
                                 m_root.trackSelectionProvider(), m_root.playlistSelectionProvider(), router},
                m_routeHost);
        // The account and sync states as they are now and on every change of either.
        AuthController& auth = m_root.authControllerProvider();
        SyncController& sync = m_root.syncControllerProvider();
        const auto publish = [home, &auth, &sync] {
            home->setAccountSync(AccountSyncSnapshot {auth.state(), sync.state()});
        };
        listen(auth, home, [publish](const AuthState&) { publish(); });
        listen(sync, home, [publish](const SyncState&) { publish(); });
        publish();
        return home;
    }
    if (path == routes::auth || path == routes::sync) {
        return new SyncSettingsScreen(
            {storage, m_root.localeControllerProvider(), router, m_root.authControllerProvider(),
                m_root.vaultsControllerProvider(), m_root.e2eeControllerProvider(),
                m_root.syncControllerProvider(), m_root.serverAddressControllerProvider(),
                m_root.platform().urlOpener, [root = &m_root] { return root->webBaseUrl(); }},
            m_routeHost);
    }
    return nullptr;
}

void CorvanApp::_showStack(const QStringList& stack)
{
    // Pages that stay at the same depth with the same path keep their state (a query change such as
    // "?manage=1" does not rebuild the screen); the others are replaced.
    int keep = 0;
    while (keep < m_pages.size() && keep < stack.size() && m_pages.at(keep).second
        && locationPath(m_pages.at(keep).first) == locationPath(stack.at(keep))) {
        m_pages[keep].first = stack.at(keep);
        ++keep;
    }
    while (m_pages.size() > keep) {
        const QPointer<QWidget> page = m_pages.takeLast().second;
        if (page) {
            m_routeHost->removeWidget(page);
            // The page may be handling the event that navigated away: delete it on the next turn.
            page->hide();
            page->deleteLater();
        }
    }
    for (int i = keep; i < stack.size(); ++i) {
        QWidget* screen = _buildScreen(stack.at(i));
        if (screen == nullptr) {
            screen = new QWidget(m_routeHost);
        }
        m_routeHost->addWidget(screen);
        m_pages.append({stack.at(i), screen});
    }
    if (!m_pages.isEmpty()) {
        m_routeHost->setCurrentWidget(m_pages.last().second);
        m_pages.last().second->setFocus();
    }
}

void CorvanApp::_applyLocale(const Locale& locale)
{
    const QString code = locale.languageCode();
    AppLocalizations::setLanguageOf(this, code);

    // The toolkit's standard texts (dialog buttons, context menus) follow the interface language.
    QCoreApplication::removeTranslator(m_toolkitTranslator);
    if (code != u"en"_s
        && m_toolkitTranslator->load(
            toolkitTranslationName(code), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(m_toolkitTranslator);
    }

    // Every widget of this tree, dialogs included, re-reads its texts now.
    QEvent languageChange(QEvent::LanguageChange);
    QCoreApplication::sendEvent(this, &languageChange);
}

}  // namespace corvan
