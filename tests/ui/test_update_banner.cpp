// The update banner over the root view, and what the root view holds from its first frame: the account
// session (shown in the home screen's drawer), the first-open event and the version check, all started
// only after the first frame has been painted. Offscreen, with a scripted service on loopback.
#include "fake_platform.h"
#include "fake_secure_key_store.h"
#include "scripted_http_server.h"
#include "test_support.h"

#include "app.h"
#include "composition_root.h"
#include "config/build_config.h"
#include "models/storage_info.h"
#include "screens/home_screen.h"
#include "screens/settings_drawer.h"
#include "services/auth_session_store.h"
#include "state/app_lifecycle_events_controller.h"
#include "state/auth_controller.h"
#include "state/update_banner_controller.h"
#include "widgets/update_banner.h"

#include <QLabel>
#include <QPushButton>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

namespace {

using test::ScriptedAnswer;

// The application with a fake key store, a fixed running version and a scripted service.
struct Harness {
    test::TestDirs dirs;
    test::ScriptedHttpServer server;
    test::FakeTagReader tags;
    test::FakeSecureKeyStore keys;
    test::FixedAppVersion version {u"0.1.0"_s};
    test::RecordingUrlOpener opener;
    std::unique_ptr<CompositionRoot> root;
    std::unique_ptr<CorvanApp> app;

    // The answers are scripted before anything can ask for them. The running version is fixed at
    // 0.1.0, so passing "0.1.0" leaves the banner away, while "0.2.0" brings it up.
    explicit Harness(const QString& latestVersion)
    {
        server.script("GET", u"/v1/info"_s, ScriptedAnswer::ok({{"latest_version", toStd(latestVersion)}}));
        server.script("POST", u"/v1/app/events"_s, ScriptedAnswer::ok());
    }

    // Builds the application without showing it. A test can therefore seed settings, keys and
    // further answers before this call, and decide with show() when the first frame is painted.
    void start(QSize size = QSize(1000, 800))
    {
        PlatformServices platform = test::platformWith(tags);
        // These are addresses of the harness's own members, which must outlive the root and the
        // app built from them.
        platform.secureKeyStore = &keys;
        platform.appVersion = &version;
        platform.urlOpener = &opener;
        CompositionOverrides overrides;
        overrides.apiBaseUrl = server.baseUrl();
        overrides.webBaseUrl = QUrl(u"https://corvan.example/download"_s);
        root = std::make_unique<CompositionRoot>(platform, dirs.appSupportDirs(), overrides);
        app = std::make_unique<CorvanApp>(*root);
        app->resize(size);
    }

    ~Harness()
    {
        // The app was built on a reference to the root, so it has to go first. The fakes and the
        // server are still alive here, because members are destroyed after this body.
        app.reset();
        root.reset();
    }
};

}  // namespace

class TestUpdateBanner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void heightFollowsTheSetting_data()
    {
        QTest::addColumn<double>("factor");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QRect>("expected");
        // The width stops at 860 and the banner is centred: (1000 - 860) / 2 = 70. The height is
        // 800 * 0.25 = 200.
        QTest::newRow("a quarter") << 0.25 << QSize(1000, 800) << QRect(70, 12, 860, 200);
        QTest::newRow("1.0 is clamped to 0.6") << 1.0 << QSize(1000, 800) << QRect(70, 12, 860, 480);
        QTest::newRow("0.05 is clamped to 0.1") << 0.05 << QSize(1000, 800) << QRect(70, 12, 860, 80);
        // Below the maximum width a margin of 12 remains on both sides: 600 - 24 = 576. The height
        // still follows the window: 400 * 0.25 = 100.
        QTest::newRow("narrow window") << 0.25 << QSize(600, 400) << QRect(12, 12, 576, 100);
    }

    void heightFollowsTheSetting()
    {
        QFETCH(double, factor);
        QFETCH(QSize, window);
        QFETCH(QRect, expected);
        QCOMPARE(GlobalUpdateBanner::_bannerRect(window, factor), expected);
        // The build's setting is the documented default.
        QCOMPARE(BuildConfig::updateBannerHeightFactor(), 0.25);
    }

    void nothingIsAskedBeforeTheFirstFrame()
    {
        Harness harness(u"0.1.0"_s);
        harness.start();
        // Gives the event loop time to run anything started too early; without this wait the
        // checks below would pass trivially.
        QTest::qWait(100);
        // Created with the root view, waiting for its first paint.
        QCOMPARE(harness.root->authControllerProvider().state().status, AuthStatus::loading);
        // Even the key store stays untouched, so the session is still loading rather than logged
        // out.
        QCOMPARE(harness.keys.calls, 0);
        QVERIFY(harness.server.requests().isEmpty());

        // Showing the window leads to the first paint. The key store is empty, so the session
        // settles on logged out.
        harness.app->show();
        QTRY_COMPARE(harness.root->authControllerProvider().state().status, AuthStatus::loggedOut);
        QVERIFY(harness.server.waitForRequests("POST", u"/v1/app/events"_s, 1));
        QTRY_VERIFY(harness.root->appLifecycleEventsControllerProvider().state());
        // The device id now exists, so the version check ran: same version, no banner.
        QVERIFY(harness.server.waitForRequests("GET", u"/v1/info"_s, 1));
        // A request seen by the server does not mean that its answer has been handled. Waiting for
        // the version in the state makes the hidden check below meaningful, since the banner is
        // also hidden before the check has finished.
        QTRY_COMPARE(
            harness.root->updateBannerControllerProvider().state().currentVersion, std::optional(u"0.1.0"_s));
        QVERIFY(harness.app->bannerLayer()->isHidden());
    }

    void aNewerVersionShowsTheBannerUntilSkipped()
    {
        Harness harness(u"0.2.0"_s);
        harness.start();
        harness.app->show();
        GlobalUpdateBanner* banner = harness.app->bannerLayer();
        QTRY_VERIFY(banner->isShown());
        // Being shown does not yet mean being in place, so the final geometry is awaited.
        QTRY_COMPARE(banner->geometry(), GlobalUpdateBanner::_bannerRect(QSize(1000, 800), 0.25));
        QVERIFY(banner->isVisible());
        QCOMPARE(banner->findChild<QLabel*>(u"updateBannerMessage"_s)->text(),
            u"A new version of the app is available, please install updates"_s);
        auto* skip = banner->findChild<QPushButton*>(u"updateBannerSkip"_s);
        QCOMPARE(skip->text(), u"Skip"_s);
        QCOMPARE(banner->findChild<QPushButton*>(u"updateBannerInstall"_s)->text(), u"Install"_s);

        // It follows the window.
        harness.app->resize(700, 500);
        // For 700 x 500 the side margins decide the width, 700 - 24 = 676, and the height is 500 *
        // 0.25 = 125.
        QTRY_COMPARE(banner->geometry(), GlobalUpdateBanner::_bannerRect(QSize(700, 500), 0.25));

        QTest::mouseClick(skip, Qt::LeftButton);
        // The click takes effect at once, so there is no waiting here. isShown() is already false
        // while the widget itself is still sliding out.
        QVERIFY(!banner->isShown());
        QVERIFY(harness.root->updateBannerControllerProvider().state().dismissed);
        // Out of the way: hidden once it has slid out, and clicks pass through meanwhile.
        QVERIFY(banner->testAttribute(Qt::WA_TransparentForMouseEvents));
        QTRY_VERIFY(banner->isHidden());
        // Skipping must not open the download page.
        QVERIFY(harness.opener.opened.isEmpty());
    }

    void installOpensTheWebSite()
    {
        Harness harness(u"0.2.0"_s);
        harness.start();
        harness.app->show();
        GlobalUpdateBanner* banner = harness.app->bannerLayer();
        QTRY_VERIFY(banner->isShown());
        QTest::mouseClick(banner->findChild<QPushButton*>(u"updateBannerInstall"_s), Qt::LeftButton);
        // The address is the web base URL given in start(), opened exactly once and within the
        // click itself. Installing then puts the banner away just as skipping does.
        QCOMPARE(harness.opener.opened, QList {QUrl(u"https://corvan.example/download"_s)});
        QVERIFY(!banner->isShown());
        QTRY_VERIFY(banner->isHidden());
    }

    void theDrawerShowsTheRestoredAccount()
    {
        Harness harness(u"0.1.0"_s);
        const QString music = harness.dirs.makeFolder(u"music"_s);
        // Settings with an existing music folder are written before start(), so that the app comes
        // up on the home screen, whose drawer is examined here.
        test::writeJson(harness.dirs.appSupportDirs().current + u"/app_settings.json"_s,
            AppSettings {{test::storage(u"S"_s, music)}, music}.toJson());
        // A stored refresh token makes the session restorable: it is exchanged through the
        // scripted refresh answer, and the e-mail address shown later comes from the key store.
        harness.keys.values.insert(AuthSessionStore::emailKey, u"listener@example.org"_s);
        harness.keys.values.insert(AuthSessionStore::refreshTokenKey, u"stored-refresh"_s);
        harness.server.script("POST", u"/v1/auth/refresh"_s,
            ScriptedAnswer::ok({{"access_token", "a"}, {"refresh_token", "r"}, {"access_expires_in", 900}}));
        harness.start();
        harness.app->show();
        // The cast gives null for as long as another screen is current, so this waits for the home
        // screen before the pointer is taken.
        QTRY_VERIFY(qobject_cast<HomeScreen*>(harness.app->currentScreen()));
        auto* home = qobject_cast<HomeScreen*>(harness.app->currentScreen());

        QTRY_COMPARE(home->accountSync().auth.status, AuthStatus::loggedIn);
        QCOMPARE(home->accountSync().auth, harness.root->authControllerProvider().state());
        QCOMPARE(home->accountSync().sync, SyncState {});
        QWidget* account = home->settingsDrawer()->findChild<QWidget*>(u"accountAndSyncItem"_s);
        QCOMPARE(account->accessibleDescription(), u"listener@example.org • Disabled"_s);

        // The same widget pointer is used after logging out, so the drawer has to update the item
        // in place. Just the account half of the text changes; the sync half stays "Disabled".
        test::waitOrThrow(harness.root->authControllerProvider().logout());
        QCOMPARE(account->accessibleDescription(), u"Log in • Disabled"_s);
    }
};

}  // namespace corvan

// Widgets need a full QApplication, which this macro creates. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(corvan::TestUpdateBanner)
#include "test_update_banner.moc"
