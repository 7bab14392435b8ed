// Two players of one account against the project's sync service on loopback (small event pages), each
// with its own application folders, key-store namespace and music folder, both linked to one server
// storage: every track and playlist change of one reaches the other through the encrypted exchange.
#include "log_capture.h"
#include "sync_players.h"
#include "sync_service_process.h"

#include "core/async.h"
#include "services/library_database.h"
#include "services/sync_json.h"
#include "state/auth_controller.h"
#include "state/vaults_controller.h"

#include <QDir>
#include <QFileInfo>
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

}  // namespace

class TestSyncEngine : public QObject {
    Q_OBJECT

private:
    test::SyncServiceProcess m_service {{u"--max-events-per-page"_s, u"4"_s}};
    test::SyncPlayer m_a;
    test::SyncPlayer m_b;
    QString m_email;
    QString m_vaultId;

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_service.start()); }

    void init()
    {
        m_email = u"engine-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s;
        m_a.start(m_service.baseUrl(), m_email, u"a-music"_s);
        m_b.start(m_service.baseUrl(), m_email, u"b-music"_s);
        const auto created = await(m_a.root().vaultsControllerProvider().createVault(u"Shared"_s));
        QVERIFY(created);
        m_vaultId = created->id;
    }

    void cleanup()
    {
        m_a.stop();
        m_b.stop();
    }

    // Tracks and playlists in both directions: created, renamed, filled, emptied and deleted on one are the
    // same on the other after one sync; a deleted track takes its file on the other device with it.
    void tracksAndPlaylistsTravelBothWays()
    {
        m_a.device->tagReader().tags.insert(
            u"song.mp3"_s, AudioTag {u"Song"_s, u"Singer"_s, std::nullopt, {}});
        test::writeFile(m_a.folder + u"/Singer/song.mp3"_s, QByteArray(5000, 'a'));
        test::writeFile(m_b.folder + u"/b-own.mp3"_s, QByteArray(7000, 'b'));
        m_a.openFolder(1);
        m_b.openFolder(1);
        QVERIFY(m_a.unlock(kPassword));
        QVERIFY(m_b.unlock(kPassword));
        m_a.link(m_vaultId);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        m_b.link(m_vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);

        // Each has the other's track (its file follows through the content transfer, tested on its own).
        const Track song = *m_a.trackAt(u"Singer/song.mp3"_s);
        const Track own = *m_b.trackAt(u"b-own.mp3"_s);
        const std::optional<Track> songOnB = m_b.track(song.trackUid);
        QVERIFY(songOnB);
        QCOMPARE(songOnB->path, u"Singer/song.mp3"_s);
        QCOMPARE(songOnB->title, u"Song"_s);
        QCOMPARE(songOnB->artist, std::optional<QString>(u"Singer"_s));
        QCOMPARE(songOnB->size, qint64(5000));
        QVERIFY(songOnB->contentSha256);
        QCOMPARE(songOnB->contentSha256, m_a.track(song.trackUid)->contentSha256);
        QVERIFY(m_a.track(own.trackUid));

        // A playlist made on A with both tracks, renamed; on B it has the same name and items.
        const QString mix = m_a.createPlaylist(u"Mix"_s, {song.id, m_a.track(own.trackUid)->id});
        await(m_a.library().renamePlaylist(m_a.playlist(mix)->id, u"Road mix"_s));
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        std::optional<Playlist> onB = m_b.playlist(mix);
        QVERIFY(onB);
        QCOMPARE(onB->name, u"Road mix"_s);
        QCOMPARE(onB->entries.size(), 2);
        QSet<qint64> ids;
        for (const PlaylistEntry& entry : onB->entries) {
            ids.insert(entry.trackId);
        }
        QCOMPARE(ids, (QSet<qint64> {songOnB->id, own.id}));

        // Emptied on B: A follows.
        await(m_b.library().removeTracksFromPlaylist(onB->id, {songOnB->id, own.id}));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QVERIFY(m_a.playlist(mix)->entries.isEmpty());

        // B's track deleted on A: on B the record, the file and the items go.
        await(m_a.library().addTracksToPlaylist(m_a.playlist(mix)->id, {m_a.track(own.trackUid)->id}));
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.playlist(mix)->entries.size(), 1);
        await(m_a.library().deleteTracks({m_a.track(own.trackUid)->id}));
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QVERIFY(!m_b.track(own.trackUid));
        QVERIFY(!QFileInfo::exists(m_b.folder + u"/b-own.mp3"_s));
        QVERIFY(m_b.playlist(mix)->entries.isEmpty());

        // Deleted on B: gone on A.
        await(m_b.library().deletePlaylists({m_b.playlist(mix)->id}));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QVERIFY(!m_a.playlist(mix));
        // A's own file is where it was: nothing of B's came back to it.
        QVERIFY(QFileInfo::exists(m_a.folder + u"/Singer/song.mp3"_s));
    }

    // An item that arrives before its track keeps the uid with track id -1 and resolves when the track
    // comes; many events arrive over several small pages in one sync; a change made while a sync runs is
    // sent by that sync; the next sync starts at the saved cursor.
    void pagesItemsBeforeTracksAndCursor()
    {
        m_a.openFolder(0);
        m_b.openFolder(0);
        QVERIFY(m_a.unlock(kPassword));
        QVERIFY(m_b.unlock(kPassword));
        m_a.link(m_vaultId);
        m_b.link(m_vaultId);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);

        const QString late = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Json item = Json::object();
        item["playlist_uid"] = "pl-late";
        item["track_uid"] = toStd(late);
        item["added_at"] = "2026-01-02T03:04:05.000Z";
        test::postOperations(m_a, m_vaultId, Json::array({test::operation("playlist_item_add", item)}));
        for (int i = 0; i < 9; ++i) {
            m_a.createPlaylist(u"List %1"_s.arg(i), {});
        }
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);

        // B's own change, made as its sync starts, goes out in that sync.
        QString madeDuringSync;
        const auto connection = connect(
            &m_b.sync(), &SyncController::stateChanged, this, [&](const SyncState&, const SyncState& next) {
                if (next.status == SyncStatus::syncing && madeDuringSync.isEmpty()) {
                    madeDuringSync = u"pending"_s;
                    runDetached(m_b.library().createPlaylist(u"During"_s, {}), u"test: "_s);
                }
            });
        test::LogCapture log;
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        disconnect(connection);
        const QStringList lines = log.take();
        QVERIFY(lines.filter(u"Sync round="_s).size() >= 3);  // 10 events, pages of 4
        for (int i = 0; i < 9; ++i) {
            bool found = false;
            for (const Playlist& playlist : m_b.library().state().playlists) {
                found = found || playlist.name == u"List %1"_s.arg(i);
            }
            QVERIFY2(found, qPrintable(u"List %1"_s.arg(i)));
        }
        const std::optional<Playlist> waiting = m_b.playlist(u"pl-late"_s);
        QVERIFY(waiting);
        QCOMPARE(waiting->name, u"Playlist"_s);
        QCOMPARE(waiting->entries.size(), 1);
        QCOMPARE(waiting->entries.first().trackId, -1);
        QCOMPARE(waiting->entries.first().trackUid, std::optional(late));
        const StorageInfo storageB = *m_b.storages().state().selected;
        QVERIFY(await(m_b.library().pendingOutbox(storageB.id, m_vaultId)).isEmpty());
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        bool duringOnA = false;
        for (const Playlist& playlist : m_a.library().state().playlists) {
            duringOnA = duringOnA || playlist.name == u"During"_s;
        }
        QVERIFY(duringOnA);

        // The track arrives: the waiting item points at it.
        Json upsert = Json::object();
        upsert["track_uid"] = toStd(late);
        upsert["relative_path"] = "Later/late.mp3";
        upsert["title"] = "Late";
        upsert["size_bytes"] = 1234;
        upsert["has_local_file"] = true;
        test::postOperations(m_a, m_vaultId, Json::array({test::operation("track_upsert", upsert)}));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        const std::optional<Track> arrived = m_b.track(late);
        QVERIFY(arrived);
        QCOMPARE(arrived->title, u"Late"_s);
        QCOMPARE(m_b.playlist(u"pl-late"_s)->entries.first().trackId, arrived->id);

        // The saved cursor is where the service's feed ends; the next sync starts there and gets nothing.
        const QString deviceB = m_b.root().authControllerProvider().state().deviceUid;
        const auto record = await(m_b.library().getSyncState(deviceB, storageB.id, m_vaultId));
        QVERIFY(record);
        QVERIFY(record->lastCursor >= 12);
        log.take();
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        const QStringList rounds = log.take().filter(u"Sync round="_s);
        QCOMPARE(rounds.size(), 1);
        QVERIFY2(rounds.first().contains(u" events=0 "_s), qPrintable(rounds.first()));
        QVERIFY(rounds.first().endsWith(u"cursor=%1"_s.arg(record->lastCursor)));
    }

    // A wrong master password typed on a device without a probe of its own is caught at the unlock, since
    // the account's server storage holds sealed data: no keys, no sync, nothing applied or lost; after the
    // right password the next sync applies everything.
    void wrongMasterPasswordIsCaughtAtUnlock()
    {
        m_a.device->tagReader().tags.insert(
            u"kept.mp3"_s, AudioTag {u"Kept"_s, std::nullopt, std::nullopt, {}});
        test::writeFile(m_a.folder + u"/kept.mp3"_s, QByteArray(3000, 'k'));
        m_a.openFolder(1);
        m_b.openFolder(0);
        QVERIFY(m_a.unlock(kPassword));
        m_a.link(m_vaultId);
        m_a.createPlaylist(u"Secret list"_s, {m_a.library().state().tracks.first().id});
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);

        QVERIFY(!m_b.unlock(u"not the password"_s));
        QCOMPARE(m_b.e2ee().state().errorMessage, std::optional(E2eeController::wrongPasswordMessage));
        QVERIFY(!m_b.e2ee().isUnlocked());
        m_b.link(m_vaultId);
        const SyncState locked = m_b.syncNow();
        QCOMPARE(locked.status, SyncStatus::error);
        QCOMPARE(locked.errorMessage, std::optional(u"Unlock encryption to sync."_s));
        QVERIFY(m_b.library().state().tracks.isEmpty());
        QVERIFY(m_b.library().state().playlists.isEmpty());

        QVERIFY(m_b.unlock(kPassword));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.library().state().tracks.size(), 1);
        QCOMPARE(m_b.library().state().tracks.first().title, u"Kept"_s);
        QCOMPARE(m_b.library().state().playlists.size(), 1);
        QCOMPARE(m_b.library().state().playlists.first().name, u"Secret list"_s);
    }

    // A folder that is away (an unplugged drive) takes no remote changes and does not let the cursor pass
    // them: the sync says so, and once the folder is back the next sync brings everything.
    void unpluggedFolderKeepsTheEventsForLater()
    {
        m_a.openFolder(0);
        m_b.openFolder(0);
        QVERIFY(m_a.unlock(kPassword));
        QVERIFY(m_b.unlock(kPassword));
        m_a.link(m_vaultId);
        m_b.link(m_vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        const QString list = m_a.createPlaylist(u"While away"_s, {});
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);

        const QString aside = m_b.folder + u".away"_s;
        QVERIFY(QDir().rename(m_b.folder, aside));
        const SyncState away = m_b.syncNow();
        QCOMPARE(away.status, SyncStatus::error);
        QCOMPARE(away.errorMessage,
            std::optional(u"The storage folder is not available. Sync resumes when it is back."_s));
        QVERIFY(!m_b.playlist(list));
        QVERIFY(!QFileInfo::exists(m_b.folder));

        QVERIFY(QDir().rename(aside, m_b.folder));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QVERIFY(m_b.playlist(list));
    }

    // A local change goes out by itself, at once, rather than with the next tick: an edit, a scan that found
    // a new file, a burst of edits (one sync, after the gap since the last one), an edit while a sync runs
    // (one more sync after it). While the window is not active, nothing is sent until it is again.
    void localChangesGoOutAtOnce()
    {
        m_a.stop();
        SyncTimings timings = test::fastSyncTimings();
        timings.localChangeDelay = 50ms;
        timings.minimumGap = 400ms;
        m_a.start(m_service.baseUrl(), m_email, u"a-music"_s, timings);
        m_a.openFolder(0);
        QVERIFY(m_a.unlock(kPassword));
        m_a.link(m_vaultId);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        const auto sentBySelf = [&](const char* what) {
            const bool sent = QTest::qWaitFor(
                [&] {
                    return m_a.pendingOutbox().isEmpty() && !m_a.sync().isSyncing()
                        && m_a.sync().state().status == SyncStatus::upToDate;
                },
                5000);
            if (!sent) {
                qWarning("not sent by itself: %s", what);
            }
            return sent;
        };

        const QString edited = m_a.createPlaylist(u"Edited"_s, {});
        QVERIFY(sentBySelf("an edit"));
        test::writeFile(m_a.folder + u"/new.mp3"_s, QByteArray(3000, 'n'));
        await(m_a.library().scanIfNeeded());
        QVERIFY(sentBySelf("a new file"));
        QStringList burst;
        for (int i = 0; i < 5; ++i) {
            burst.append(m_a.createPlaylist(u"Burst %1"_s.arg(i), {}));
        }
        QVERIFY(sentBySelf("a burst"));
        // While a sync runs: the edit may come after its last read of the outbox.
        runDetached(m_a.sync().syncSelectedStorage(true), u"test: "_s);
        const QString during = m_a.createPlaylist(u"During"_s, {});
        QVERIFY(sentBySelf("an edit during a sync"));

        m_a.sync().didChangeAppLifecycleState(AppLifecycleState::inactive);
        QVERIFY(QTest::qWaitFor([&] { return !m_a.sync().isSyncing(); }, 5000));
        const QString inactive = m_a.createPlaylist(u"Inactive"_s, {});
        QTest::qWait(800);
        QCOMPARE(m_a.pendingOutbox().size(), 1);
        m_a.sync().didChangeAppLifecycleState(AppLifecycleState::resumed);
        QVERIFY(sentBySelf("an edit made while inactive"));

        m_b.openFolder(0);
        QVERIFY(m_b.unlock(kPassword));
        m_b.link(m_vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        for (const QString& uid : QStringList {edited, during, inactive} + burst) {
            QVERIFY2(m_b.playlist(uid), qPrintable(uid));
        }
        QVERIFY(m_b.trackAt(u"new.mp3"_s));
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestSyncEngine)
#include "test_sync_engine.moc"
