// The sync run against a scripted service on loopback, for the answers the real service cannot be made
// to give on demand: cursor rules, stalled paging, unserved upload requests, rate limits and quota
// blocks, refused credentials, a deleted server storage, oversized tracks, the inactive window and
// overlapping triggers.
#include "fake_secure_key_store.h"
#include "log_capture.h"
#include "scripted_http_server.h"
#include "test_device.h"
#include "test_support.h"

#include "services/sync_api_exception.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"

#include <QUuid>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

inline char* toString(const SyncState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace {

using test::ScriptedAnswer;

template <typename T>
T await(QCoro::Task<T> task)
{
    return test::waitOrThrow(std::move(task));
}

const QString kContentId = QString(64, u'c');

SyncTimings testTimings()
{
    SyncTimings timings;
    timings.pollInterval = std::chrono::hours(1);
    timings.localChangeDelay = std::chrono::hours(1);
    timings.followChangeFeed = false;
    timings.stallWait = 10ms;
    timings.retrySleep = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
    return timings;  // the 2 s gap after an attempt stays: tests that need another sync force it
}

Json cursorAnswer(qint64 next, qint64 latest, bool more = false)
{
    return Json {{"events", Json::array()}, {"next_cursor", next}, {"latest_cursor", latest},
        {"has_more_events", more}};
}

}  // namespace

class TestSyncRun : public QObject {
    Q_OBJECT

private:
    test::ScriptedHttpServer m_server;
    test::FakeSecureKeyStore m_keyStore;
    std::unique_ptr<test::TestDevice> m_device;
    QString m_vaultId;
    QString m_email = u"run@example.org"_s;

    CompositionRoot& root() { return m_device->root(); }
    SyncController& sync() { return root().syncControllerProvider(); }
    LibraryController& library() { return root().libraryControllerProvider(); }
    StorageController& storages() { return root().storageControllerProvider(); }
    AuthController& auth() { return root().authControllerProvider(); }
    QString syncPath() const { return u"/v1/vaults/"_s + m_vaultId + u"/sync"_s; }
    QList<test::RecordedRequest> syncRequests() const { return m_server.requests("POST", syncPath()); }

    void waitIdle()
    {
        QVERIFY(QTest::qWaitFor([&] { return !sync().isSyncing(); }, 20000));
    }

    // Signs in and unlocks when needed, then links the storage to a server storage of its own for this
    // test (quota blocks are per server storage), whose first sync is answered with nothing.
    void linkFreshVault()
    {
        if (!auth().state().isLoggedIn()) {
            m_device->signIn(m_email);
        }
        if (!root().e2eeControllerProvider().isUnlocked()) {
            const QString password = u"password"_s;
            QVERIFY(await(root().e2eeControllerProvider().unlockWithPassword(password, false)));
        }
        waitIdle();
        m_vaultId = u"vault-"_s + QUuid::createUuid().toString(QUuid::Id128).left(8);
        m_server.script("POST", syncPath(), ScriptedAnswer::ok(cursorAnswer(0, 0)));
        const StorageInfo storage = *storages().state().selected;
        const QString vaultId = m_vaultId;
        await(sync().linkStorageToVault(storage, vaultId));
        QVERIFY(QTest::qWaitFor([&] { return library().state().storage->linkedVaultId == vaultId; }, 10000));
        // The sync the link started may have been held back by the gap after the previous test's one.
        waitIdle();
        await(sync().syncSelectedStorage(true));
        QCOMPARE(sync().state().status, SyncStatus::upToDate);
        m_server.clearRequests();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server.script("POST", u"/v1/auth/email/request"_s, ScriptedAnswer::ok({{"ok", true}}));
        m_server.script("POST", u"/v1/auth/email/verify"_s,
            ScriptedAnswer::ok({{"access_token", "a"}, {"refresh_token", "r"}, {"access_expires_in", 900},
                {"refresh_expires_in", 86400}}));
        m_server.script("POST", u"/v1/auth/logout"_s, ScriptedAnswer::ok({{"ok", true}}));
        m_server.script(
            "GET", u"/v1/crypto/context"_s, ScriptedAnswer::ok({{"salt", "AAAAAAAAAAAAAAAAAAAAAA=="}}));
        m_server.script("GET", u"/v1/vaults"_s, ScriptedAnswer::ok({{"vaults", Json::array()}}));
        m_device = std::make_unique<test::TestDevice>(m_server.baseUrl(), m_keyStore, testTimings());
        sync();
        QVERIFY(m_device->waitUntilRestored());
        const QString folder = m_device->dirs().makeFolder(u"music"_s);
        StorageInfo info;
        info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        info.path = folder;
        info.name = u"music"_s;
        test::waitUntilLoaded(storages());
        test::waitOrThrow(storages().addStorage(info));
        QVERIFY(QTest::qWaitFor([&] { return library().isDatabaseOpen(); }, 10000));
    }

    void init() { linkFreshVault(); }

    // "next_cursor" 0 with "latest_cursor" 42 moves the cursor to 42; a later 30 does not move it back;
    // the saved cursor starts the next sync. Requests carry "cursor" and "limit" 500 and no empty lists.
    void cursorNeverMovesBack()
    {
        m_server.script("POST", syncPath(),
            {ScriptedAnswer::ok(cursorAnswer(0, 42)), ScriptedAnswer::ok(cursorAnswer(30, 30)),
                ScriptedAnswer::ok(cursorAnswer(0, 0))});
        await(sync().syncSelectedStorage(true));
        QCOMPARE(sync().state().status, SyncStatus::upToDate);
        QVERIFY(sync().state().lastSyncedAt);
        const QList<test::RecordedRequest> requests = syncRequests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(test::dump(requests.at(0).json()), u"{\"cursor\":0,\"limit\":500}"_s);
        QCOMPARE(test::dump(requests.at(1).json()), u"{\"cursor\":42,\"limit\":500}"_s);
        // One key per pass.
        QVERIFY(requests.at(0).header("Idempotency-Key") != requests.at(1).header("Idempotency-Key"));
        QVERIFY(!QUuid::fromString(QString::fromLatin1(*requests.at(0).header("Idempotency-Key"))).isNull());

        await(sync().syncSelectedStorage(true));
        QCOMPARE(syncRequests().size(), 3);
        QCOMPARE(test::dump(syncRequests().at(2).json()), u"{\"cursor\":42,\"limit\":500}"_s);
    }

    // "has_more_events" without events and without cursor progress three times in a row ends the sync
    // normally.
    void stalledPagingEndsAfterThreePasses()
    {
        m_server.script("POST", syncPath(), ScriptedAnswer::ok(cursorAnswer(0, 0, true)));
        test::LogCapture log;
        await(sync().syncSelectedStorage(true));
        QCOMPARE(syncRequests().size(), 3);
        QCOMPARE(sync().state().status, SyncStatus::upToDate);
        QVERIFY(
            log.take().contains(u"Sync paused: server reports has_more_events without cursor progress."_s));
    }

    // An upload request this device cannot serve (it holds no such content) ends the sync in error.
    void unservedUploadRequestIsAnError()
    {
        Json task = {{"content_sha256", toStd(kContentId)},
            {"upload_intent", {{"upload_url", "http://127.0.0.1:1/x"}, {"headers", Json::object()}}}};
        Json answer = cursorAnswer(0, 0);
        answer["republish_tasks"] = Json::array({task});
        m_server.script("POST", syncPath(), ScriptedAnswer::ok(answer));
        test::LogCapture log;
        await(sync().syncSelectedStorage(true));
        QCOMPARE(sync().state().status, SyncStatus::error);
        QCOMPARE(sync().state().errorMessage,
            std::optional(u"Some tracks are pending upload from this device. Keep source files available and "
                          u"run sync again."_s));
        QVERIFY(log.take().contains(u"Sync paused: unresolved republish tasks=1."_s));
    }

    void rateLimits_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("blockSeconds");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("retry after, sync quota")
            << QByteArray(
                   R"({"error":"quota","code":"sync_daily_quota_exceeded","retry_after_seconds":3600})")
            << qint64(3600) << u"SYNC_DAILY_QUOTA_EXCEEDED"_s << u"Total synch limit reached"_s;
        QTest::newRow("retry after as text, upload quota")
            << QByteArray(
                   R"({"error":"quota","code":"UPLOAD_DAILY_QUOTA_EXCEEDED","retry_after_seconds":"120"})")
            << qint64(120) << u"UPLOAD_DAILY_QUOTA_EXCEEDED"_s << u"Upload limit reached"_s;
        QTest::newRow("reset in the past: a day") << QByteArray(
            R"({"error":"slow down","code":"EGRESS_DAILY_QUOTA_EXCEEDED","reset_at":"2001-01-01T00:00:00Z"})")
                                                  << qint64(86400) << u"EGRESS_DAILY_QUOTA_EXCEEDED"_s
                                                  << u"The traffic limit has been reached"_s;
        QTest::newRow("no code, zero retry: a day")
            << QByteArray(R"({"error":"slow down","retry_after_seconds":0})") << qint64(86400) << QString()
            << u"Synchronization limits have been reached"_s;
    }

    // A 429 blocks this account's server storage until its time, with the message of its code; while
    // blocked, attempts make no request; another server storage is not blocked.
    void rateLimits()
    {
        QFETCH(QByteArray, body);
        QFETCH(qint64, blockSeconds);
        QFETCH(QString, code);
        QFETCH(QString, prefix);
        m_server.script("POST", syncPath(), ScriptedAnswer::raw(429, body, "application/json"));
        const QDateTime before = QDateTime::currentDateTime();
        await(sync().syncSelectedStorage(true));
        const SyncState blocked = sync().state();
        QCOMPARE(blocked.status, SyncStatus::quotaExceeded);
        QCOMPARE(blocked.quotaCode, code.isEmpty() ? std::nullopt : std::optional(code));
        QVERIFY(blocked.nextRetryAt);
        const qint64 seconds = before.secsTo(*blocked.nextRetryAt);
        QVERIFY2(
            seconds >= blockSeconds - 1 && seconds <= blockSeconds + 5, qPrintable(QString::number(seconds)));
        QCOMPARE(blocked.errorMessage,
            std::optional(prefix + u". Retry after "_s
                + blocked.nextRetryAt->toLocalTime().toString(u"yyyy-MM-dd HH:mm"_s) + u"."_s));
        QCOMPARE(syncRequests().size(), 1);

        await(sync().syncSelectedStorage(true));
        QCOMPARE(syncRequests().size(), 1);
        QCOMPARE(sync().state(), blocked);

        // Another server storage of the same account syncs.
        linkFreshVault();
        await(sync().syncSelectedStorage(true));
        QCOMPARE(syncRequests().size(), 1);
        QCOMPARE(sync().state().status, SyncStatus::upToDate);
    }

    // A 429 met elsewhere (playback) blocks the sync of that server storage too.
    void rateLimitFromElsewhere()
    {
        const Json body = {{"code", "EGRESS_DAILY_QUOTA_EXCEEDED"}, {"retry_after_seconds", 60}};
        sync().registerRateLimitFromError(SyncApiException(u"limit"_s, 429, body), m_vaultId);
        QCOMPARE(sync().state().status, SyncStatus::quotaExceeded);
        await(sync().syncSelectedStorage(true));
        QCOMPARE(syncRequests().size(), 0);
    }

    // A server storage that is gone unlinks the folder and says so.
    void deletedServerStorageUnlinks()
    {
        m_server.script("POST", syncPath(),
            ScriptedAnswer::json(404, {{"error", "Vault not found"}, {"code", "VAULT_NOT_FOUND"}}));
        await(sync().syncSelectedStorage(true));
        QCOMPARE(sync().state(),
            SyncState {}.copyWith(std::nullopt, std::nullopt,
                u"Linked server storage was deleted. Please choose another one."_s));
        QVERIFY(!storages().state().selected->linkedVaultId);
    }

    // Oversized tracks: the 150-byte upload and its playlist items are dropped when the service allows 100,
    // and the pass is sent again with the rest.
    void oversizedTracksAreDropped()
    {
        const QString folder = storages().state().selected->path;
        test::writeFile(folder + u"/big.mp3"_s, QByteArray(150, 'b'));
        test::writeFile(folder + u"/small.mp3"_s, QByteArray(80, 's'));
        // A scan asked for while the 2 s re-check runs returns at once; the next re-check finds the files.
        await(library().scanIfNeeded(true));
        QTRY_COMPARE_WITH_TIMEOUT(library().state().tracks.size(), 2, 5000);
        QList<qint64> ids;
        QString bigUid;
        for (const Track& track : library().state().tracks) {
            ids.append(track.id);
            if (track.size == 150) {
                bigUid = track.trackUid;
            }
        }
        await(library().createPlaylist(u"Both"_s, ids));
        m_server.script("POST", syncPath(),
            {ScriptedAnswer::json(
                 400, {{"error", "too large"}, {"code", "TRACK_TOO_LARGE"}, {"max_size_bytes", "100"}}),
                ScriptedAnswer::ok(cursorAnswer(0, 0))});
        await(sync().syncSelectedStorage(true));
        QCOMPARE(sync().state().status, SyncStatus::upToDate);
        // Refused, sent again without the big track, then a last pass with nothing left to send.
        const QList<test::RecordedRequest> requests = syncRequests();
        QCOMPARE(requests.size(), 3);
        QVERIFY(!requests.at(2).json().contains("operations"));
        const auto uidsOf = [](const Json& body, const char* type) {
            QStringList uids;
            for (const Json& op : body["operations"]) {
                if (op["type"] == type) {
                    uids.append(fromStd(op["payload"]["track_uid"].get<std::string>()));
                }
            }
            return uids;
        };
        QVERIFY(uidsOf(requests.at(0).json(), "track_upsert").contains(bigUid));
        QVERIFY(uidsOf(requests.at(0).json(), "playlist_item_add").contains(bigUid));
        QCOMPARE(uidsOf(requests.at(1).json(), "track_upsert").size(), 1);
        QVERIFY(!uidsOf(requests.at(1).json(), "track_upsert").contains(bigUid));
        QVERIFY(!uidsOf(requests.at(1).json(), "playlist_item_add").contains(bigUid));
        QCOMPARE(uidsOf(requests.at(1).json(), "playlist_item_add").size(), 1);
        // Sent sealed: no plain title, path or name on the wire.
        const QByteArray wire = requests.at(1).body;
        QVERIFY(!wire.contains("small.mp3"));
        QVERIFY(!wire.contains("\"Both\""));
        QVERIFY(wire.contains("metadata_ciphertext"));
        QVERIFY(wire.contains("enc:v1:"));
        // The local tracks stay.
        QCOMPARE(library().state().tracks.size(), 2);
    }

    // Two calls at once make one sync; an unforced one within 2 s of its end does nothing; a forced one
    // runs. While the window is not active, a forced call sends no operations and leaves the state as it is.
    void triggersAndTheWindow()
    {
        m_server.script("POST", syncPath(), ScriptedAnswer::ok(cursorAnswer(0, 0)).after(100ms));
        runDetached(sync().syncSelectedStorage(true), u"test: "_s);
        await(sync().syncSelectedStorage(true));
        waitIdle();
        QCOMPARE(syncRequests().size(), 1);
        await(sync().syncSelectedStorage());
        QCOMPARE(syncRequests().size(), 1);
        await(sync().syncSelectedStorage(true));
        QCOMPARE(syncRequests().size(), 2);

        await(library().createPlaylist(u"Pending"_s, {}));
        const SyncState before = sync().state();
        sync().didChangeAppLifecycleState(AppLifecycleState::inactive);
        await(sync().syncSelectedStorage(true));
        QTest::qWait(50);
        QCOMPARE(sync().state(), before);
        for (const test::RecordedRequest& request : syncRequests().mid(2)) {
            QVERIFY(!request.json().contains("operations"));
        }
        // Active again: a forced sync starts by itself and sends the pending change.
        sync().didChangeAppLifecycleState(AppLifecycleState::resumed);
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto requests = syncRequests();
                return !requests.isEmpty() && requests.last().json().contains("operations");
            },
            5000));
        waitIdle();
    }

    // Many upload requests in one answer are served a few at a time (the first one slow, so later ones end
    // first); failures in the middle (an upload refused twice, a content this device does not hold) leave
    // the rest uploaded, and the next request reports them in the order they were asked for.
    void manyUploadRequestsReportedInOrder()
    {
        const QString folder = storages().state().selected->path;
        QStringList contents;
        for (int i = 0; i < 7; ++i) {
            const QString path = folder + u"/many-%1.mp3"_s.arg(i);
            test::writeFile(path, QByteArray(100 + i, char('a' + i)));
            contents.append(await(root().e2eeControllerProvider().computeContentIdForFilePath(path)).value());
        }
        contents.insert(4, QString(64, u'd'));  // held by no track here
        await(library().scanIfNeeded(true));
        QTRY_VERIFY_WITH_TIMEOUT(
            library().findTrackByUid(
                library().state().tracks.isEmpty() ? QString() : library().state().tracks.first().trackUid),
            5000);
        QTRY_VERIFY_WITH_TIMEOUT(library().state().tracks.size() >= 7, 5000);
        Json tasks = Json::array();
        for (qsizetype i = 0; i < contents.size(); ++i) {
            const QString path = u"/blob/%1"_s.arg(i);
            tasks.push_back({{"content_sha256", toStd(contents.at(i))},
                {"upload_intent",
                    {{"upload_url", toStd(m_server.baseUrl().toString() + path)},
                        {"headers", Json::object()}}}});
            m_server.script("PUT", path,
                i == 0       ? ScriptedAnswer::ok().after(300ms)
                    : i == 2 ? ScriptedAnswer::raw(500, "no")
                             : ScriptedAnswer::ok());
        }
        Json asking = cursorAnswer(0, 0);
        asking["republish_tasks"] = tasks;
        m_server.script(
            "POST", syncPath(), {ScriptedAnswer::ok(asking), ScriptedAnswer::ok(cursorAnswer(0, 0))});
        test::LogCapture log;
        await(sync().syncSelectedStorage(true));
        const QList<test::RecordedRequest> requests = syncRequests();
        QVERIFY(requests.size() >= 2);
        QStringList reported;
        const Json second = requests.at(1).json();
        for (const Json& uploaded : second["uploaded"]) {
            reported.append(fromStd(uploaded["content_sha256"].get<std::string>()));
        }
        QCOMPARE(reported,
            (QStringList {contents.at(0), contents.at(1), contents.at(3), contents.at(5), contents.at(6),
                contents.at(7)}));
        QCOMPARE(m_server.count("PUT", u"/blob/2"_s), 2);  // tried again once
        QCOMPARE(m_server.count("PUT", u"/blob/4"_s), 0);
        const QStringList lines = log.take();
        QVERIFY(lines.contains(u"Republish skipped for "_s + contents.at(4) + u": no local track found."_s));
        QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& line) {
            return line.startsWith(u"Republish upload failed for "_s + contents.at(2));
        }));
        QCOMPARE(sync().state().status, SyncStatus::upToDate);
    }

    // A download the service asked to wait for: a wait that ends before the next tick does not make the
    // content miss that tick (a later one does), and the content becoming stored ends the wait at once, in
    // the same sync. (The tick is an hour here.)
    void downloadBackOffAgainstTheTick_data()
    {
        QTest::addColumn<int>("retryAfter");
        QTest::addColumn<QString>("stored");  // "", "uploaded_ready", "track_storage_ready"
        QTest::addColumn<bool>("wantedAtNextSync");
        QTest::addRow("ends before the next tick") << 20 << QString() << true;
        QTest::addRow("ends after the next tick") << 7200 << QString() << false;
        QTest::addRow("uploaded_ready ends it") << 7200 << u"uploaded_ready"_s << true;
        QTest::addRow("track_storage_ready ends it") << 7200 << u"track_storage_ready"_s << true;
    }

    void downloadBackOffAgainstTheTick()
    {
        QFETCH(int, retryAfter);
        QFETCH(QString, stored);
        QFETCH(bool, wantedAtNextSync);
        const QString content
            = QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
        const QString uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Json payload = {{"track_uid", toStd(uid)}, {"relative_path", toStd(uid + u".mp3"_s)},
            {"title", "Remote"}, {"format", "mp3"}, {"size_bytes", 1000}, {"content_sha256", toStd(content)}};
        await(library().applyTrackUpsertFromSync(payload));
        const auto wants = [&](const test::RecordedRequest& request) {
            const Json body = request.json();
            for (const Json& id : body["want_downloads"]) {
                if (id == toStd(content)) {
                    return true;
                }
            }
            return false;
        };
        Json waiting = cursorAnswer(0, 0);
        waiting["download_statuses"] = Json::array({{{"content_sha256", toStd(content)},
            {"status", "pending_upload"}, {"retry_after_seconds", retryAfter}}});
        m_server.script(
            "POST", syncPath(), {ScriptedAnswer::ok(waiting), ScriptedAnswer::ok(cursorAnswer(0, 0))});
        await(sync().syncSelectedStorage(true));
        QCOMPARE(syncRequests().size(), 1);
        QVERIFY(wants(syncRequests().at(0)));

        Json news = cursorAnswer(0, 0);
        if (stored == u"uploaded_ready"_s) {
            news["uploaded_ready"] = Json::array({toStd(content)});
        } else if (stored == u"track_storage_ready"_s) {
            news = cursorAnswer(1, 1);
            news["events"] = Json::array({{{"id", 1}, {"type", "track_storage_ready"},
                {"payload", {{"track_uid", toStd(uid)}, {"content_sha256", toStd(content)}}}}});
        }
        m_server.clearRequests();
        m_server.script(
            "POST", syncPath(), {ScriptedAnswer::ok(news), ScriptedAnswer::ok(cursorAnswer(0, 1))});
        await(sync().syncSelectedStorage(true));
        const QList<test::RecordedRequest> requests = syncRequests();
        QVERIFY(!requests.isEmpty());
        // The tick's first request, or, once the content is stored, the next pass.
        const bool wanted = stored.isEmpty()
            ? wants(requests.first())
            : requests.size() >= 2 && !wants(requests.first()) && wants(requests.at(1));
        QCOMPARE(wanted, wantedAtNextSync);
    }

    // A pass that fails after the pass before it applied its page: the next sync goes on from that page's
    // cursor, not from the beginning.
    void failedPassKeepsTheCursor()
    {
        Json page = cursorAnswer(4, 9, true);
        page["events"] = Json::array();
        for (int id = 1; id <= 4; ++id) {
            page["events"].push_back({{"id", id}, {"type", "playlist_delete"},
                {"payload", {{"playlist_uid", "gone-" + std::to_string(id)}}}});
        }
        m_server.script("POST", syncPath(),
            {ScriptedAnswer::ok(page), ScriptedAnswer::raw(500, "down"), ScriptedAnswer::raw(500, "down"),
                ScriptedAnswer::raw(500, "down"), ScriptedAnswer::raw(500, "down"),
                ScriptedAnswer::ok(cursorAnswer(9, 9))});
        await(sync().syncSelectedStorage(true));
        QCOMPARE(sync().state().status, SyncStatus::error);
        QCOMPARE(syncRequests().constLast().json()["cursor"].get<qint64>(), qint64(4));
        m_server.clearRequests();
        waitIdle();
        await(sync().syncSelectedStorage(true));
        QCOMPARE(sync().state().status, SyncStatus::upToDate);
        QCOMPARE(syncRequests().constFirst().json()["cursor"].get<qint64>(), qint64(4));
    }

    // 401 during the sync signs the account out and turns sync off. (Last: it ends the session.)
    void unauthorizedSignsOut()
    {
        m_server.script(
            "POST", syncPath(), ScriptedAnswer::json(401, {{"error", "expired"}, {"code", "TOKEN_INVALID"}}));
        await(sync().syncSelectedStorage(true));
        QVERIFY(QTest::qWaitFor([&] { return auth().state().status == AuthStatus::loggedOut; }, 5000));
        QCOMPARE(sync().state(), SyncState {});
    }

    void cleanupTestCase() { m_device.reset(); }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestSyncRun)
#include "test_sync_run.moc"
