// A first sync larger than one sync's time limit, against the project's sync service on loopback (small
// event pages) with two players of one account: what a sync did survives its end, the next one goes on
// from there by itself, and every track goes up once.
#include "sync_players.h"
#include "sync_service_process.h"

#include "services/sync_json.h"
#include "state/auth_controller.h"
#include "state/vaults_controller.h"

#include <QDir>
#include <QDirIterator>
#include <QThread>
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
constexpr auto kDeadline = 3000ms;

}  // namespace

class TestSyncProgress : public QObject {
    Q_OBJECT

private:
    test::SyncServiceProcess m_service {{u"--max-events-per-page"_s, u"4"_s}};
    test::SyncPlayer m_a;
    test::SyncPlayer m_b;

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_service.start()); }

    // A's folder is full before it is linked (each track is in the outbox from the scan already). Its first
    // sync meets its time limit after two passes: the cursor of the pages it applied is kept, the next sync
    // starts by itself and goes on from there, and the feed holds each track's upsert once. B gets every
    // file.
    void deadlineInTheMiddleOfAFirstSync()
    {
        const QString email
            = u"progress-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s;
        SyncTimings timings = test::fastSyncTimings();
        timings.deadline = kDeadline;
        timings.minimumGap = 2000ms;  // the sync after the limit waits this long: time to look at the cursor
        m_a.start(m_service.baseUrl(), email, u"a-music"_s, timings);
        m_b.start(m_service.baseUrl(), email, u"b-music"_s);
        for (int i = 0; i < 14; ++i) {
            test::writeFile(
                m_a.folder + u"/t%1.mp3"_s.arg(i), QByteArray("ID3") + QByteArray(900 + i, char('a' + i)));
        }
        const StorageInfo storage = m_a.openFolder(14);
        QVERIFY(m_a.unlock(kPassword));
        QVERIFY(m_b.unlock(kPassword));
        const auto created = await(m_a.root().vaultsControllerProvider().createVault(u"Big"_s));
        QVERIFY(created);
        const QString vaultId = created->id;

        // The clock passes the limit while the second pass is out.
        bool slept = false;
        m_a.sync()._afterStep = [&] {
            if (!slept && m_a.sync().lastRunStats().passes == 2) {
                slept = true;
                QThread::msleep(int((kDeadline + 100ms).count()));
            }
        };
        int deadlines = 0;
        const QObject listening;
        connect(&m_a.sync(), &SyncController::stateChanged, &listening,
            [&](const SyncState&, const SyncState& next) {
                deadlines
                    += next.errorMessage == std::optional(u"Sync exceeded time limit while catching up."_s);
            });
        m_a.link(vaultId);
        QTRY_VERIFY_WITH_TIMEOUT(slept && deadlines > 0, 20000);
        const QString deviceUid = m_a.root().authControllerProvider().state().deviceUid;
        const QString storageId = storage.id;
        const std::optional<SyncStateEntity> kept
            = await(m_a.library().getSyncState(deviceUid, storageId, vaultId));
        QVERIFY(kept && kept->lastCursor >= 8);
        // The next sync comes by itself and ends the work.
        QTRY_VERIFY_WITH_TIMEOUT(
            !m_a.sync().isSyncing() && m_a.sync().state().status == SyncStatus::upToDate, 20000);
        m_a.sync()._afterStep = nullptr;
        QVERIFY(deadlines >= 1);

        QHash<QString, int> upserts;
        for (const Json& event : test::allEvents(m_a, vaultId)) {
            if (event.value("type", std::string()) == "track_upsert") {
                ++upserts[jsonString(event.value("payload", Json::object()), "track_uid")
                              .value_or(QString())];
            }
        }
        QCOMPARE(upserts.size(), 14);
        for (auto it = upserts.cbegin(); it != upserts.cend(); ++it) {
            QVERIFY2(it.value() == 1, qPrintable(it.key()));
        }

        m_b.openFolder(0);
        m_b.link(vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        for (int i = 0; i < 14; ++i) {
            const QString name = u"/t%1.mp3"_s.arg(i);
            QCOMPARE(test::readFile(m_b.folder + name), test::readFile(m_a.folder + name));
        }
        m_a.stop();
        m_b.stop();
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestSyncProgress)
#include "test_sync_progress.moc"
