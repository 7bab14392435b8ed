// Live sync through the service's change feed, against the project's sync service on loopback with two
// players of one account: news on one device wakes the other at once (no tick runs in these players),
// also while its window is not active; without the feed, or while it fails, the tick does the work; polls
// stop when the account signs out or the storage is unlinked.
#include "sync_players.h"
#include "sync_service_process.h"

#include "state/auth_controller.h"
#include "state/sync_change_feed.h"
#include "state/vaults_controller.h"

#include <QRegularExpression>
#include <QUuid>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

namespace {

template <typename T>
T await(QCoro::Task<T> task)
{
    return test::waitOrThrow(std::move(task));
}

const QString kPassword = u"correct horse battery staple"_s;

// Timings of players that sync only when something wakes them: a local change (at once), the feed, or,
// when `tick` is given, their timer.
SyncTimings liveTimings(std::optional<std::chrono::milliseconds> tick = std::nullopt)
{
    SyncTimings timings = test::fastSyncTimings();
    timings.localChangeDelay = 50ms;
    timings.minimumGap = 200ms;
    timings.followChangeFeed = true;
    if (tick) {
        timings.pollInterval = *tick;
    }
    return timings;
}

// Change polls the service was asked for so far.
int changePolls(const test::SyncServiceProcess& service)
{
    static const QRegularExpression poll(u"GET /v1/vaults/[^ ]+/changes"_s);
    return int(service.log().count(poll));
}

// Sync exchanges the service was asked for so far.
int syncRequests(const test::SyncServiceProcess& service)
{
    static const QRegularExpression sync(u"POST /v1/vaults/[^ ]+/sync"_s);
    return int(service.log().count(sync));
}

}  // namespace

class TestSyncLive : public QObject {
    Q_OBJECT

private:
    test::SyncServiceProcess m_service {{u"--changes-wait"_s, u"2s"_s}};
    test::SyncPlayer m_a;
    test::SyncPlayer m_b;
    QString m_email;
    QString m_vaultId;

    void startBoth(test::SyncServiceProcess& service, const SyncTimings& timings)
    {
        m_email = u"live-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s;
        m_a.start(service.baseUrl(), m_email, u"a-music"_s, timings);
        m_b.start(service.baseUrl(), m_email, u"b-music"_s, timings);
        const auto created = await(m_a.root().vaultsControllerProvider().createVault(u"Live"_s));
        QVERIFY(created);
        m_vaultId = created->id;
        for (test::SyncPlayer* player : {&m_a, &m_b}) {
            player->openFolder(0);
            QVERIFY(player->unlock(kPassword));
            player->link(m_vaultId);
            QCOMPARE(player->syncNow().status, SyncStatus::upToDate);
        }
    }

    // A playlist made on A shows on B by itself within `within`.
    bool arrivesOnB(const QString& name, int within)
    {
        const QString uid = m_a.createPlaylist(name, {});
        return QTest::qWaitFor([&] { return m_b.playlist(uid).has_value(); }, within);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_service.start()); }

    void cleanup()
    {
        m_a.stop();
        m_b.stop();
    }

    // News wakes the other device at once, whether its window is active (a full sync) or not (the
    // downloads-only sync), and a file follows as its content.
    void wakesOnNews_data()
    {
        QTest::addColumn<bool>("inactive");
        QTest::newRow("window active") << false;
        QTest::newRow("window inactive") << true;
    }

    void wakesOnNews()
    {
        QFETCH(bool, inactive);
        startBoth(m_service, liveTimings());
        if (inactive) {
            m_b.sync().didChangeAppLifecycleState(AppLifecycleState::inactive);
        }
        QVERIFY(arrivesOnB(u"Made on A"_s, 4000));
        test::writeFile(m_a.folder + u"/live.mp3"_s, QByteArray(6000, 'l'));
        await(m_a.library().scanIfNeeded());
        QVERIFY(QTest::qWaitFor(
            [&] {
                const std::optional<Track> onB = m_b.trackAt(u"live.mp3"_s);
                return onB && onB->hasLocalFile;
            },
            6000));
        QCOMPARE(test::readFile(m_b.folder + u"/live.mp3"_s), QByteArray(6000, 'l'));
    }

    // Without the feed nothing is polled and the tick brings the news; with a feed that fails (the
    // service away for a while), the tick does too, and once it is back the feed wakes the device again.
    void fallsBackToTheTick()
    {
        test::SyncServiceProcess without {{u"--changes-feed"_s, u"off"_s}};
        QVERIFY(without.start());
        startBoth(without, liveTimings(1500ms));
        QVERIFY(arrivesOnB(u"By the tick"_s, 6000));
        QCOMPARE(changePolls(without), 0);
        cleanup();

        test::SyncServiceProcess flaky {{u"--changes-wait"_s, u"2s"_s}};
        QVERIFY(flaky.start());
        startBoth(flaky, liveTimings());
        QVERIFY(arrivesOnB(u"While up"_s, 4000));
        flaky.kill();
        QTest::qWait(1500);
        QVERIFY(flaky.start());
        // The feed comes back by itself (its retries back off from one second).
        QVERIFY(arrivesOnB(u"Back again"_s, 10000));
    }

    // Idle, with the feed answering, the tick makes no request of its own: one poll per wait is all.
    void tickRestsWhileTheFeedAnswers()
    {
        startBoth(m_service, liveTimings(300ms));
        QVERIFY(QTest::qWaitFor(
            [&] { return m_a.root().syncControllerProvider().state().status == SyncStatus::upToDate; },
            2000));
        const int polls = changePolls(m_service);
        QVERIFY(QTest::qWaitFor([&] { return changePolls(m_service) >= polls + 2; }, 6000));  // both answered
        const int syncs = syncRequests(m_service);
        QTest::qWait(3000);
        QCOMPARE(syncRequests(m_service), syncs);
    }

    // Polling ends with the link and with the session; a poll out then is answered and not repeated.
    void stopsOnUnlinkAndSignOut()
    {
        startBoth(m_service, liveTimings());
        QVERIFY(QTest::qWaitFor([&] { return changePolls(m_service) >= 2; }, 5000));
        const StorageInfo storage = *m_b.storages().state().selected;
        await(m_b.sync().unlinkStorageFromVault(storage));
        await(m_a.root().authControllerProvider().logout());
        QTest::qWait(2500);  // a poll out (2 s at most) is answered
        const int after = changePolls(m_service);
        QTest::qWait(3000);
        QCOMPARE(changePolls(m_service), after);
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestSyncLive)
#include "test_sync_live.moc"
