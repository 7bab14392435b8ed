// The first-open event and the update check against a scripted service on loopback, with real files.
#include "fake_platform.h"
#include "scripted_http_server.h"
#include "test_support.h"

#include "services/app_events_repository.h"
#include "services/app_lifecycle_events_store.h"
#include "services/info_repository.h"
#include "services/sync_api_client.h"
#include "state/app_lifecycle_events_controller.h"
#include "state/update_banner_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

inline char* toString(const UpdateBannerState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace {

using test::ScriptedAnswer;

const QString kEvents = u"/v1/app/events"_s;
const QString kInfo = u"/v1/info"_s;
const QString kStateFile = u"app_lifecycle_events_state.json"_s;
// A service that answers long after the time limit, and the shortened limit of the rows that use it
// (the 4 s of the program would only make the test slower).
constexpr std::chrono::milliseconds kLate {1500};
constexpr std::chrono::milliseconds kShortLimit {300};

AuthState withDevice(const QString& deviceUid)
{
    AuthState auth;
    auth.status = AuthStatus::loggedOut;
    auth.deviceUid = deviceUid;
    return auth;
}

}  // namespace

class TestServiceNotices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstOpen_data()
    {
        QTest::addColumn<QByteArray>("current");  // content of the current file; null: no file
        QTest::addColumn<QByteArray>("legacy");  // content of the legacy file; null: no file
        QTest::addColumn<QString>("service");  // "ok", "fails", "slow", "down"
        QTest::addColumn<int>("posts");
        QTest::addColumn<bool>("sent");  // the holder's state, and whether the current file says so

        const QByteArray none;
        const QByteArray sentFile = "{\n  \"firstOpenSent\": true\n}";
        QTest::newRow("first start") << none << none << u"ok"_s << 1 << true;
        QTest::newRow("already sent") << sentFile << none << u"ok"_s << 0 << true;
        QTest::newRow("sent, legacy location") << none << sentFile << u"ok"_s << 0 << true;
        QTest::newRow("legacy file says not sent")
            << none << QByteArray("{\"firstOpenSent\": false}") << u"ok"_s << 1 << true;
        QTest::newRow("only true counts")
            << QByteArray("{\"firstOpenSent\": \"true\"}") << none << u"ok"_s << 1 << true;
        QTest::newRow("blank file") << QByteArray(" \n") << none << u"ok"_s << 1 << true;
        QTest::newRow("service answers with an error") << none << none << u"fails"_s << 1 << false;
        QTest::newRow("service slower than 4 s") << none << none << u"slow"_s << 1 << false;
        QTest::newRow("no network") << none << none << u"down"_s << 0 << false;
        QTest::newRow("damaged file") << QByteArray("[true]") << none << u"ok"_s << 0 << false;
    }

    void firstOpen()
    {
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, legacy);
        QFETCH(QString, service);
        QFETCH(int, posts);
        QFETCH(bool, sent);

        test::TestDirs dirs;
        const AppSupportDirs support = dirs.appSupportDirs();
        if (!current.isNull()) {
            test::writeFile(support.current + u'/' + kStateFile, current);
        }
        if (!legacy.isNull()) {
            test::writeFile(support.legacy + u'/' + kStateFile, legacy);
        }
        auto server = std::make_unique<test::ScriptedHttpServer>();
        const QUrl baseUrl = server->baseUrl();
        server->script("POST", kEvents,
            service == u"fails"_s      ? ScriptedAnswer::json(500, {{"error", "e"}})
                : service == u"slow"_s ? ScriptedAnswer::ok().after(kLate)
                                       : ScriptedAnswer::ok());
        if (service == u"down"_s) {
            server.reset();
        }
        SyncApiClient api(baseUrl);
        AppEventsRepository repository(api);
        {
            AppLifecycleEventsController controller(repository, AppLifecycleEventsStore(support),
                QtFuture::makeReadyFuture(),
                service == u"slow"_s ? kShortLimit : AppLifecycleEventsController::defaultSendTimeout);
            if (server) {
                // The step has run when the event went out (or, without one, at once).
                QVERIFY(server->waitForRequests("POST", kEvents, posts));
            }
            QTRY_COMPARE(controller.state(), sent);
            // Even an answer that comes too late writes nothing.
            QTest::qWait(service == u"slow"_s ? int(kLate.count()) + 200 : 50);
            QCOMPARE(controller.state(), sent);
        }
        if (server) {
            QCOMPARE(server->count("POST", kEvents), posts);
            if (posts > 0) {
                QCOMPARE(test::dump(server->requests("POST", kEvents).first().json()),
                    u"{\"event\":\"first_open\"}"_s);
                QCOMPARE(server->requests().first().header("Authorization"), std::nullopt);
            }
        }
        const QString currentFile = support.current + u'/' + kStateFile;
        const bool wroteFile = posts > 0 && sent;
        if (wroteFile) {
            QCOMPARE(test::readFile(currentFile), QByteArray("{\n  \"firstOpenSent\": true\n}"));
        } else if (current.isNull()) {
            QVERIFY(!QFileInfo::exists(currentFile));
        }
        if (!legacy.isNull()) {
            QCOMPARE(test::readFile(support.legacy + u'/' + kStateFile), legacy);
        }

        // The next start: it sends only if this one did not get through.
        test::ScriptedHttpServer next;
        next.script("POST", kEvents, ScriptedAnswer::ok());
        SyncApiClient nextApi(next.baseUrl());
        AppEventsRepository nextRepository(nextApi);
        AppLifecycleEventsController nextStart(nextRepository, AppLifecycleEventsStore(support));
        QTRY_VERIFY(nextStart.state());
        QTest::qWait(50);
        QCOMPARE(next.count("POST", kEvents), sent ? 0 : 1);
    }

    void aDamagedFileIsKeptAside()
    {
        test::TestDirs dirs;
        const AppSupportDirs support = dirs.appSupportDirs();
        test::writeFile(support.current + u'/' + kStateFile, "not json");
        QVERIFY_THROWS_EXCEPTION(std::exception, AppLifecycleEventsStore(support).loadFirstOpenSent());
        const QStringList kept = QDir(support.current).entryList({kStateFile + u".corrupt-*"_s});
        QCOMPARE(kept.size(), 1);
        QCOMPARE(test::readFile(support.current + u'/' + kept.first()), QByteArray("not json"));
    }

    void versionCheck_data()
    {
        QTest::addColumn<QString>("running");  // null: no version information
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<UpdateBannerState>("expected");

        const auto latest = [](const Json& value) { return ScriptedAnswer::ok({{"latest_version", value}}); };
        const auto state
            = [](bool visible, std::optional<QString> current, std::optional<QString> latestVersion) {
                  return UpdateBannerState {visible, false, std::move(current), std::move(latestVersion)};
              };
        QTest::newRow("same version")
            << u"1.2.0"_s << latest("1.2.0") << state(false, u"1.2.0"_s, u"1.2.0"_s);
        QTest::newRow("newer version")
            << u"1.2.0"_s << latest("1.3.0") << state(true, u"1.2.0"_s, u"1.3.0"_s);
        QTest::newRow("older version")
            << u"1.2.0"_s << latest("1.1.9") << state(true, u"1.2.0"_s, u"1.1.9"_s);
        QTest::newRow("blanks around both")
            << u" 1.2.0 "_s << latest("1.2.0\n") << state(false, u"1.2.0"_s, u"1.2.0"_s);
        QTest::newRow("blank latest") << u"1.2.0"_s << latest("  ") << state(false, u"1.2.0"_s, std::nullopt);
        QTest::newRow("null latest") << u"1.2.0"_s << latest(nullptr)
                                     << state(false, u"1.2.0"_s, std::nullopt);
        QTest::newRow("no latest member") << u"1.2.0"_s << ScriptedAnswer::ok({{"min_version", "1.0"}})
                                          << state(false, u"1.2.0"_s, std::nullopt);
        QTest::newRow("answer slower than 4 s")
            << u"1.2.0"_s << latest("1.3.0").after(kLate) << state(false, u"1.2.0"_s, std::nullopt);
        QTest::newRow("latest that is not text") << u"1.2.0"_s << latest(13) << UpdateBannerState {};
        QTest::newRow("service error")
            << u"1.2.0"_s << ScriptedAnswer::json(500, {{"error", "e"}}) << UpdateBannerState {};
        QTest::newRow("no running version")
            << QString() << latest("1.3.0") << state(false, QString(), std::nullopt);
    }

    void versionCheck()
    {
        QFETCH(QString, running);
        QFETCH(ScriptedAnswer, answer);
        QFETCH(UpdateBannerState, expected);

        test::ScriptedHttpServer server;
        server.script("GET", kInfo, answer);
        SyncApiClient api(server.baseUrl());
        api.setAccessToken(u"held-token"_s);
        InfoRepository info(api);
        test::FixedAppVersion version(running);
        UpdateBannerController controller(info, running.isNull() ? nullptr : &version, nullptr,
            QUrl(u"https://corvan.example/"_s),
            answer.delay > 0ms ? kShortLimit : UpdateBannerController::defaultCheckTimeout);
        QSignalSpy changes(&controller, &UpdateBannerController::stateChanged);

        // Nothing happens until the device id is known; then one check for the whole run.
        controller.handleAuthState(AuthState {});
        controller.handleAuthState(withDevice(u"  "_s));
        controller.handleAuthState(withDevice(u" device-1 "_s));
        controller.handleAuthState(withDevice(u"device-2"_s));
        QVERIFY(server.waitForRequests("GET", kInfo, 1));
        QTest::qWait(answer.delay > 0ms ? int(kLate.count()) + 200 : 100);
        QCOMPARE(controller.state(), expected);
        QCOMPARE(changes.size(), expected == UpdateBannerState {} ? 0 : 1);

        const QList<test::RecordedRequest> asked = server.requests();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().queryValue(u"device_uid"_s), std::optional(u"device-1"_s));
        QCOMPARE(asked.first().header("Authorization"), std::nullopt);
    }

    void skipAndInstallHideForTheRun_data()
    {
        QTest::addColumn<bool>("install");
        QTest::addColumn<bool>("beforeTheAnswer");
        QTest::newRow("skip") << false << false;
        QTest::newRow("install") << true << false;
        QTest::newRow("skip before the answer") << false << true;
    }

    void skipAndInstallHideForTheRun()
    {
        QFETCH(bool, install);
        QFETCH(bool, beforeTheAnswer);

        test::ScriptedHttpServer server;
        server.script("GET", kInfo,
            ScriptedAnswer::ok({{"latest_version", "2.0.0"}}).after(beforeTheAnswer ? 150ms : 0ms));
        SyncApiClient api(server.baseUrl());
        InfoRepository info(api);
        test::FixedAppVersion version(u"1.0.0"_s);
        test::RecordingUrlOpener opener;
        UpdateBannerController controller(info, &version, &opener, QUrl(u"https://corvan.example/"_s));
        controller.handleAuthState(withDevice(u"device-1"_s));
        if (!beforeTheAnswer) {
            QTRY_VERIFY(controller.state().visible);
        }
        if (install) {
            controller.installUpdate();
            QCOMPARE(opener.opened, QList {QUrl(u"https://corvan.example/"_s)});
        } else {
            controller.dismiss();
        }
        QTRY_COMPARE(controller.state().latestVersion, std::optional(u"2.0.0"_s));
        QCOMPARE(controller.state().visible, false);
        QCOMPARE(controller.state().dismissed, true);
        // No later account change brings it back.
        controller.handleAuthState(withDevice(u"device-2"_s));
        QTest::qWait(50);
        QCOMPARE(controller.state().visible, false);
        QCOMPARE(server.count("GET", kInfo), 1);
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestServiceNotices)
#include "test_service_notices.moc"
