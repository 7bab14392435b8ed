// What sync must never do, tried against the project's sync service on loopback (small event pages) with
// players of one account: write into a storage other than the one a run started on, send anything sealed
// under keys that are not the account's, let a received path reach the storage's meta folder, call itself
// up to date while content it holds is missing on the service, overwrite a file with another version
// unseen, keep one file as two tracks, or drop an operation that was never sent.
#include "log_capture.h"
#include "sync_players.h"
#include "sync_service_process.h"

#include "services/e2ee_crypto_service.h"
#include "services/sync_json.h"
#include "state/auth_controller.h"
#include "state/vaults_controller.h"

#include <QDir>
#include <QDirIterator>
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
const QString kOtherPassword = u"not the account's password"_s;

QString newUid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The files under a folder (its meta folder left out), relative to it, sorted.
QStringList musicFiles(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(folder).relativeFilePath(it.next());
        if (!relative.startsWith(u".corvan/"_s)) {
            files.append(relative);
        }
    }
    files.sort();
    return files;
}

QByteArray audioBytes(char fill, int size)
{
    return QByteArray("ID3") + QByteArray(size, fill);
}

int countEvents(const QList<Json>& events, const char* type, const char* member, const QString& value)
{
    int count = 0;
    for (const Json& event : events) {
        if (event.value("type", std::string()) == type
            && jsonString(event.value("payload", Json::object()), member) == value) {
            ++count;
        }
    }
    return count;
}

// How a track changes on the other device (and here) in remoteChangeOverLocalFile.
enum class Change { move, contentThere, bothSentHereFirst, bothNotSentHere };

}  // namespace

class TestSyncSafety : public QObject {
    Q_OBJECT

private:
    // Small event pages, and one upload request per answer: a sync's content goes over many passes.
    test::SyncServiceProcess m_service {
        {u"--max-events-per-page"_s, u"4"_s, u"--republish-tasks-per-sync"_s, u"1"_s}};
    test::SyncPlayer m_a;
    test::SyncPlayer m_b;
    QString m_email;
    QString m_vaultId;

    QString createVault(const QString& name)
    {
        const QString given = name;
        const auto created = await(m_a.root().vaultsControllerProvider().createVault(given));
        if (!created) {
            qFatal("no server storage");
        }
        return created->id;
    }

    // Both players with their folders open, unlocked and linked; A's library synced up first.
    void bothLinked(int tracksOfA, int tracksOfB)
    {
        m_a.openFolder(tracksOfA);
        m_b.openFolder(tracksOfB);
        QVERIFY(m_a.unlock(kPassword));
        QVERIFY(m_b.unlock(kPassword));
        m_a.link(m_vaultId);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        m_b.link(m_vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
    }

    // Syncs both, one after the other, until neither moves anything any more (at most a few rounds).
    void settle()
    {
        for (int round = 0; round < 4; ++round) {
            QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
            QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        }
    }

    // Sealed track metadata as a device with another master password would send it.
    Json trackSealedWithOtherPassword(test::SyncPlayer& player, const QString& uid, const QString& path)
    {
        const std::optional<QString> salt = player.e2ee().state().saltBase64;
        if (!salt) {
            qFatal("no salt");
        }
        E2eeCryptoService& crypto = player.root().e2eeCryptoServiceProvider();
        const QByteArray saltBytes = QByteArray::fromBase64(salt->toLatin1());
        const SecretBytes master = await(crypto.deriveMasterKey(kOtherPassword, saltBytes));
        const E2eeKeyMaterial keys = crypto.deriveKeyMaterial(master);
        E2eeMetadataPlain plain;
        plain.relativePath = path;
        plain.title = u"Foreign"_s;
        plain.format = u"mp3"_s;
        const E2eeEncryptedMetadata sealed = crypto.encryptTrackMetadata(keys.metaKey, plain, uid);
        Json payload = Json::object();
        payload["track_uid"] = toStd(uid);
        payload["has_local_file"] = true;
        payload["size_bytes"] = 1000;
        payload["format"] = "mp3";
        payload["content_sha256"] = std::string(64, 'f');
        payload["metadata_ciphertext"] = toStd(sealed.metadataCiphertext);
        payload["metadata_nonce"] = toStd(sealed.metadataNonce);
        return test::operation("track_upsert", payload);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_service.start()); }

    void init()
    {
        m_email = u"safety-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s;
        m_a.start(m_service.baseUrl(), m_email, u"a-music"_s);
        m_b.start(m_service.baseUrl(), m_email, u"b-music"_s);
        m_vaultId = createVault(u"Shared"_s);
    }

    void cleanup()
    {
        m_a.stop();
        m_b.stop();
    }

    // ---- Paths into the meta folder -----------------------------------------------------------------------

    void metaFolderPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("linkage file") << u".corvan/linkage.json"_s;
        QTest::newRow("library database") << u".corvan/db/library.sqlite"_s;
        QTest::newRow("context, other case") << u".Corvan/context.json"_s;
        QTest::newRow("the other meta name") << u"_corvan/db/library.sqlite"_s;
        QTest::newRow("after a dot") << u"./.corvan/linkage.json"_s;
        QTest::newRow("of a storage inside this one") << u"Album/.corvan/linkage.json"_s;
    }

    // Plain events need no key, so the service alone can send these: an upsert naming a file of the meta
    // folder, then its deletion. Nothing of the folder is touched, the library keeps working.
    void metaFolderPaths()
    {
        QFETCH(QString, path);
        bothLinked(0, 0);
        const QString playlist = m_b.createPlaylist(u"Mine"_s, {});
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        const QString meta = m_b.folder + u"/.corvan"_s;
        const QByteArray linkage = test::readFile(meta + u"/linkage.json"_s);
        // Whatever is named there (a meta file of this storage, of another storage inside it, or one made
        // here for the test) stays as it is.
        const QString named = m_b.folder + u'/' + path;
        if (!QFileInfo::exists(named)) {
            test::writeFile(named, "meta data");
        }
        const QByteArray namedBefore = test::readFile(named);
        const QString uid = newUid();
        Json upsert = Json::object();
        upsert["track_uid"] = toStd(uid);
        upsert["relative_path"] = toStd(path);
        upsert["size_bytes"] = 10;
        upsert["has_local_file"] = true;
        test::postOperations(m_a, m_vaultId,
            Json::array({test::operation("track_upsert", upsert),
                test::operation("track_delete", Json {{"track_uid", toStd(uid)}})}));

        test::LogCapture log;
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QVERIFY(!log.take().filter(u"inside its meta folder"_s).isEmpty());
        QVERIFY(!m_b.track(uid));
        QCOMPARE(test::readFile(meta + u"/linkage.json"_s), linkage);
        QCOMPARE(test::readFile(named), namedBefore);
        QVERIFY(QFileInfo::exists(meta + u"/db/library.sqlite"_s));
        m_b.restart();
        QVERIFY(m_b.playlist(playlist));
        QVERIFY(m_b.unlock(kPassword));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
    }

    // ---- A storage switched while a run waits ------------------------------------------------------------

    // At every step of a run the player switches to its other storage, as a user could while the step
    // waited: a first sync (scan, snapshot, key confirmation) and a later one (an operation of its own and
    // a remote event). The run stops: nothing of the first storage's server storage reaches the second
    // storage, the second one's operations go to its own server storage once or are still pending, and an
    // operation of the first one reaches its server storage exactly once when it syncs again.
    void storageSwitchAtEveryStep()
    {
        QVERIFY(m_a.unlock(kPassword));
        const StorageInfo second = m_a.openFolder(m_a.device->dirs().makeFolder(u"second"_s), 0);
        const QString secondVault = createVault(u"Second"_s);
        m_a.link(secondVault);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QStringList secondLists;

        // One run of the first storage with a switch after step `stopAt`: whether the switch came.
        const auto runSwitchingAt = [&](int stopAt) {
            int steps = 0;
            bool switched = false;
            m_a.sync()._afterStep = [&] {
                if (++steps == stopAt && !switched) {
                    switched = true;
                    runDetached(m_a.storages().selectStorage(m_a.current(second)), u"test: "_s);
                    QVERIFY(QTest::qWaitFor(
                        [&] {
                            return m_a.library().isSettled()
                                && m_a.library().state().storage->id == second.id;
                        },
                        10000));
                }
            };
            const SyncState state = m_a.syncNow();
            m_a.sync()._afterStep = nullptr;
            if (!switched) {
                [&] { QCOMPARE(state.status, SyncStatus::upToDate); }();
            }
            return switched;
        };
        // What the second storage must look like after a switch to it.
        const auto checkSecond = [&](int stopAt) {
            QTest::qWait(50);  // its own sync follows the switch
            QVERIFY(QTest::qWaitFor([&] { return !m_a.sync().isSyncing(); }, 10000));
            QCOMPARE(m_a.library().state().storage->id, second.id);
            QVERIFY2(m_a.library().state().tracks.isEmpty(), "a track of another server storage arrived");
            for (const Playlist& playlist : m_a.library().state().playlists) {
                QVERIFY2(playlist.name.startsWith(u"Second "_s), qPrintable(playlist.name));
            }
            const QList<Json> onSecond = test::allEvents(m_b, secondVault);
            const QList<OutboxEntry> pending = m_a.pendingOutbox();
            for (const QString& uid : std::as_const(secondLists)) {
                int stillPending = 0;
                for (const OutboxEntry& entry : pending) {
                    stillPending += entry.payloadJson.contains(uid) ? 1 : 0;
                }
                const int sent = countEvents(onSecond, "playlist_upsert", "playlist_uid", uid);
                QVERIFY2(sent + stillPending == 1,
                    qPrintable(u"step %1: %2 sent, %3 pending"_s.arg(stopAt).arg(sent).arg(stillPending)));
            }
        };

        int firstSyncSteps = 0;
        int laterSyncSteps = 0;
        for (const bool later : {false, true}) {
            for (int stopAt = 1; stopAt < 400; ++stopAt) {
                secondLists.append(m_a.createPlaylist(u"Second %1 %2"_s.arg(later).arg(stopAt), {}));
                const QString vault = createVault(u"First"_s);
                const QString folder = m_a.device->dirs().makeFolder(u"first-%1-%2"_s.arg(later).arg(stopAt));
                test::writeFile(folder + u"/song.mp3"_s, audioBytes('s', 2000 + stopAt));
                const StorageInfo first = m_a.openFolder(folder, 1);
                m_a.link(vault);
                QString list;
                if (later) {
                    QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
                    list = m_a.createPlaylist(u"Made on first"_s, {m_a.library().state().tracks.first().id});
                    Json remote = Json {{"playlist_uid", toStd(newUid())}, {"name", "From elsewhere"}};
                    test::postOperations(
                        m_b, vault, Json::array({test::operation("playlist_upsert", remote)}));
                }
                if (!runSwitchingAt(stopAt)) {
                    (later ? laterSyncSteps : firstSyncSteps) = stopAt - 1;
                    m_a.select(second);
                    break;
                }
                checkSecond(stopAt);
                if (QTest::currentTestFailed()) {
                    return;
                }
                m_a.select(first);
                QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
                QVERIFY(m_a.pendingOutbox().isEmpty());
                QCOMPARE(m_a.library().state().tracks.size(), 1);
                if (later) {
                    QCOMPARE(
                        countEvents(test::allEvents(m_b, vault), "playlist_upsert", "playlist_uid", list), 1);
                    QCOMPARE(m_a.library().state().playlists.size(), 2);
                }
                m_a.select(second);
            }
        }
        qInfo("steps of a first sync: %d, of a later sync: %d", firstSyncSteps, laterSyncSteps);
        QVERIFY2(firstSyncSteps > 10 && laterSyncSteps > 10,
            qPrintable(u"steps: first sync %1, later sync %2"_s.arg(firstSyncSteps).arg(laterSyncSteps)));
    }

    // ---- Key confirmation ---------------------------------------------------------------------------------

    // The first device to write to an empty server storage confirms its key by writing; the confirmation
    // outlives a restart (no second reading of the feed), and a second device with the right password is
    // confirmed at its unlock.
    void keyConfirmedByFirstWriterAndRightPassword()
    {
        test::writeFile(m_a.folder + u"/a.mp3"_s, audioBytes('a', 3000));
        m_a.openFolder(1);
        QVERIFY(m_a.unlock(kPassword, true));
        m_a.link(m_vaultId);
        test::LogCapture log;
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QVERIFY(!log.take().filter(u"nothing in the server storage is sealed yet"_s).isEmpty());
        QVERIFY(m_a.e2ee().isKeyConfirmedFor(m_vaultId));

        m_a.restart();
        QVERIFY(QTest::qWaitFor([&] { return m_a.e2ee().isKeyConfirmedFor(m_vaultId); }, 20000));
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);

        m_b.openFolder(0);
        QVERIFY(m_b.unlock(kPassword));
        QVERIFY(m_b.e2ee().isKeyConfirmedFor(m_vaultId));
        m_b.link(m_vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.library().state().tracks.size(), 1);
    }

    // A wrong password taken while the account had nothing sealed (so nothing could tell it was wrong):
    // that device's sync finds the sealed items another device wrote since, sends nothing and applies
    // nothing; its own changes wait, and go out once the right password is in.
    void wrongPasswordSendsNothing()
    {
        m_b.openFolder(0);
        QVERIFY(m_b.unlock(kOtherPassword));  // nothing sealed anywhere yet: taken
        test::writeFile(m_a.folder + u"/a.mp3"_s, audioBytes('a', 3000));
        m_a.openFolder(1);
        QVERIFY(m_a.unlock(kPassword));
        m_a.link(m_vaultId);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        const qsizetype eventsBefore = test::allEvents(m_a, m_vaultId).size();

        m_b.link(m_vaultId);
        const QString mine = m_b.createPlaylist(u"Made with the wrong password"_s, {});
        const SyncState refused = m_b.syncNow();
        QCOMPARE(refused.status, SyncStatus::error);
        QCOMPARE(refused.errorMessage, std::optional(SyncController::undecryptableMetadataMessage));
        QCOMPARE(test::allEvents(m_a, m_vaultId).size(), eventsBefore);
        QVERIFY(m_b.library().state().tracks.isEmpty());
        const QList<OutboxEntry> waiting = m_b.pendingOutbox();
        QVERIFY(std::any_of(waiting.cbegin(), waiting.cend(),
            [&](const OutboxEntry& entry) { return entry.payloadJson.contains(mine); }));
        // Another attempt queues nothing more.
        QCOMPARE(m_b.syncNow().status, SyncStatus::error);
        QCOMPARE(m_b.pendingOutbox(), waiting);

        await(m_b.e2ee().forgetPassword());
        QVERIFY(m_b.unlock(kPassword));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.library().state().tracks.size(), 1);
        QVERIFY(m_b.pendingOutbox().isEmpty());
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_a.playlist(mine)->name, u"Made with the wrong password"_s);
    }

    void passwordTakenBeforeAnythingWasSealed_data()
    {
        QTest::addColumn<bool>("restartFirst");
        QTest::newRow("the right one typed over the remembered one") << false;
        QTest::newRow("the remembered one at the next start") << true;
    }

    // A wrong password remembered while the account had nothing sealed is guarded by its own probe, but
    // the account's sealed data has the last word: at the next start it is caught ("Wrong master
    // password.") and forgotten, and the right password typed over it is taken although the probe refuses
    // it. Either way the right one then syncs.
    void passwordTakenBeforeAnythingWasSealed()
    {
        QFETCH(bool, restartFirst);
        m_b.openFolder(0);
        QVERIFY(m_b.unlock(kOtherPassword, true));  // nothing sealed anywhere yet: taken and remembered
        test::writeFile(m_a.folder + u"/a.mp3"_s, audioBytes('a', 3000));
        m_a.openFolder(1);
        QVERIFY(m_a.unlock(kPassword));
        m_a.link(m_vaultId);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);

        if (restartFirst) {
            m_b.restart();
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return m_b.e2ee().state().status == E2eeStatus::locked && m_b.e2ee().state().errorMessage;
                },
                20000));
            QCOMPARE(m_b.e2ee().state().errorMessage, std::optional(E2eeController::wrongPasswordMessage));
            QVERIFY(!m_b.e2ee().state().hasStoredPassword);
            QVERIFY(!m_b.e2ee().isUnlocked());
        }
        QVERIFY(m_b.unlock(kPassword, true));
        QVERIFY(m_b.e2ee().isKeyConfirmedFor(m_vaultId));
        m_b.link(m_vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.library().state().tracks.size(), 1);
        // The right one is the one remembered now.
        m_b.restart();
        QVERIFY(QTest::qWaitFor([&] { return m_b.e2ee().isKeyConfirmedFor(m_vaultId); }, 20000));
    }

    // While a sync runs the password is forgotten and another one taken (the service could not be asked
    // at that unlock), at each step of the run in turn: nothing sealed under the new keys goes out; the
    // operations wait and go out once the right password is back, readable by the other device.
    void keysReplacedDuringASync()
    {
        m_a.openFolder(0);
        QVERIFY(m_a.unlock(kPassword));
        m_a.link(m_vaultId);
        QStringList names {u"Sealed first"_s};
        m_a.createPlaylist(names.last(), {});
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        const auto unreachable
            = []() -> QCoro::Task<QList<VaultSealedSamples>> { co_return QList<VaultSealedSamples> {}; };
        int stopAt = 1;
        for (; stopAt < 12; ++stopAt) {
            names.append(u"Made at step %1"_s.arg(stopAt));
            m_a.createPlaylist(names.last(), {});
            int steps = 0;
            bool replaced = false;
            m_a.sync()._afterStep = [&] {
                if (++steps == stopAt && !replaced) {
                    replaced = true;
                    await(m_a.e2ee().forgetPassword());
                    m_a.e2ee().setSealedSampleSource(unreachable);
                    [&] { QVERIFY(m_a.unlock(kOtherPassword)); }();
                }
            };
            const SyncState state = m_a.syncNow();
            m_a.sync()._afterStep = nullptr;
            if (!replaced) {
                QCOMPARE(state.status, SyncStatus::upToDate);
                break;
            }
            await(m_a.e2ee().forgetPassword());
            QVERIFY(m_a.unlock(kPassword));
            QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
            QVERIFY(m_a.pendingOutbox().isEmpty());
        }
        QVERIFY2(stopAt > 4, qPrintable(u"steps: %1"_s.arg(stopAt)));
        m_b.openFolder(0);
        QVERIFY(m_b.unlock(kPassword));
        m_b.link(m_vaultId);
        test::LogCapture log;
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        const QStringList unreadable = log.take().filter(u"Skip malformed sync event"_s);
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(u'\n')));
        QStringList arrived;
        for (const Playlist& playlist : m_b.library().state().playlists) {
            arrived.append(playlist.name);
        }
        arrived.sort();
        names.sort();
        QCOMPARE(arrived, names);
    }

    void confirmedDevicePassesOverForeignItems_data()
    {
        QTest::addColumn<bool>("readWhileInactive");
        QTest::newRow("read by the sync of a start") << false;
        QTest::newRow("read while the window is inactive") << true;
    }

    // Items sealed by a device with another password (as devices did before the check) no longer stop a
    // confirmed device, also after a restart: passed over, counted and told once (the downloads-only sync
    // shows nothing, so the next full sync tells); what follows them arrives.
    void confirmedDevicePassesOverForeignItems()
    {
        QFETCH(bool, readWhileInactive);
        test::writeFile(m_a.folder + u"/a.mp3"_s, audioBytes('a', 3000));
        bothLinked(1, 0);
        QVERIFY(m_b.unlock(kPassword, true));  // remembered, with its confirmation
        QVERIFY(m_b.e2ee().isKeyConfirmedFor(m_vaultId));
        const auto restartB = [&] {
            m_b.restart();
            QVERIFY(QTest::qWaitFor([&] { return m_b.e2ee().isKeyConfirmedFor(m_vaultId); }, 20000));
            // The sync the start makes.
            QVERIFY(QTest::qWaitFor(
                [&] { return !m_b.sync().isSyncing() && m_b.sync().state().status == SyncStatus::upToDate; },
                20000));
        };
        if (readWhileInactive) {
            restartB();
        }
        Json foreign = Json::array();
        for (int i = 0; i < 6; ++i) {
            foreign.push_back(trackSealedWithOtherPassword(m_a, newUid(), u"foreign-%1.mp3"_s.arg(i)));
        }
        test::postOperations(m_a, m_vaultId, foreign);
        const QString after = m_a.createPlaylist(u"After them"_s, {});
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);

        SyncState passed;
        if (readWhileInactive) {
            m_b.sync().didChangeAppLifecycleState(AppLifecycleState::inactive);
            await(m_b.sync()._syncDownloadsOnlyForSelectedStorage());
            QVERIFY(m_b.playlist(after));
            QCOMPARE(m_b.sync().state().errorMessage, std::nullopt);
            m_b.sync().didChangeAppLifecycleState(AppLifecycleState::resumed);  // a forced sync
            QVERIFY(QTest::qWaitFor([&] { return !m_b.sync().isSyncing(); }, 20000));
        } else {
            restartB();
        }
        passed = m_b.sync().state();
        QCOMPARE(passed.status, SyncStatus::upToDate);
        QCOMPARE(passed.errorMessage, std::optional(SyncController::_unreadableItemsNotice(6)));
        QVERIFY(m_b.playlist(after));
        QCOMPARE(m_b.library().state().tracks.size(), 1);  // A's own, none of the foreign ones
        const SyncState next = m_b.syncNow();
        QCOMPARE(next.status, SyncStatus::upToDate);
        QCOMPARE(next.errorMessage, std::nullopt);
    }

    // ---- Up to date only when the service has what this device holds ---------------------------------

    void upToDateMeansEveryContentIsStored_data()
    {
        QTest::addColumn<bool>("queuedBehindAFullBatch");
        QTest::newRow("a library larger than an event page") << false;
        QTest::newRow("new files queued behind a full batch of operations") << true;
    }

    // Every content is stored on the service once the sync says up to date (the service asks for one
    // upload per answer here), so the other device gets every file: its own tracks coming back never take
    // their content out of the inventory, nor do later passes drop what an earlier pass of the same sync
    // sent; a file added later travels with the sync that sends it.
    void upToDateMeansEveryContentIsStored()
    {
        QFETCH(bool, queuedBehindAFullBatch);
        const int first = queuedBehindAFullBatch ? 1 : 9;
        for (int i = 0; i < first; ++i) {
            test::writeFile(m_a.folder + u"/t%1.mp3"_s.arg(i), audioBytes(char('a' + i), 1000 + i));
        }
        m_a.openFolder(first);
        QVERIFY(m_a.unlock(kPassword));
        QVERIFY(m_b.unlock(kPassword));
        m_a.link(m_vaultId);
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        m_b.openFolder(0);
        m_b.link(m_vaultId);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        if (queuedBehindAFullBatch) {
            // A whole batch of other operations first: the new files' upserts go in a later pass than the
            // one whose inventory was read from the database.
            QList<PendingOutboxOp> batch;
            for (int i = 0; i < LibraryController::pendingOutboxLimit; ++i) {
                batch.append({u"playlist_item_remove"_s,
                    Json {{"playlist_uid", toStd(newUid())}, {"track_uid", toStd(newUid())}}});
            }
            const StorageInfo storage = *m_a.storages().state().selected;
            await(m_a.library()._enqueueOutboxOps(storage, batch));
            for (int i = 0; i < 3; ++i) {
                test::writeFile(m_a.folder + u"/new%1.mp3"_s.arg(i), audioBytes(char('n' + i), 2000 + i));
            }
            await(m_a.library().scanIfNeeded(true));
            test::LogCapture log;
            QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
            QVERIFY(m_a.pendingOutbox().isEmpty());
            // Each upload asked for in the answer to the request that named it is served there.
            const QStringList skipped = log.take().filter(u"Republish skipped"_s);
            QVERIFY2(skipped.isEmpty(), qPrintable(skipped.join(u'\n')));
            QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        }
        QCOMPARE(musicFiles(m_b.folder), musicFiles(m_a.folder));
        for (const QString& file : musicFiles(m_a.folder)) {
            QCOMPARE(test::readFile(m_b.folder + u'/' + file), test::readFile(m_a.folder + u'/' + file));
        }

        test::writeFile(m_a.folder + u"/late.mp3"_s, audioBytes('z', 1500));
        await(m_a.library().scanIfNeeded(true));
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        QCOMPARE(test::readFile(m_b.folder + u"/late.mp3"_s), audioBytes('z', 1500));
    }

    // ---- A track changed elsewhere over its file here -----------------------------------------------------

    void remoteChangeOverLocalFile_data()
    {
        QTest::addColumn<int>("change");
        QTest::newRow("moved there, same content") << int(Change::move);
        QTest::newRow("content changed there") << int(Change::contentThere);
        QTest::newRow("changed on both, this change sent first") << int(Change::bothSentHereFirst);
        QTest::newRow("changed on both, this change not sent yet") << int(Change::bothNotSentHere);
    }

    // The file here is replaced only by the version it makes way for, when it is the version last synced;
    // when it changed here too both versions are kept, as two tracks on both devices.
    void remoteChangeOverLocalFile()
    {
        QFETCH(int, change);
        const QByteArray original = audioBytes('o', 4000);
        const QByteArray theirs = audioBytes('t', 4100);
        const QByteArray ours = audioBytes('m', 4200);
        test::writeFile(m_a.folder + u"/song.mp3"_s, original);
        bothLinked(1, 0);
        settle();
        QCOMPARE(test::readFile(m_b.folder + u"/song.mp3"_s), original);
        const QString uid = m_a.library().state().tracks.first().trackUid;

        if (change == int(Change::move)) {
            QVERIFY(QDir().mkpath(m_b.folder + u"/Album"_s));
            QVERIFY(QFile::rename(m_b.folder + u"/song.mp3"_s, m_b.folder + u"/Album/song.mp3"_s));
            await(m_b.library().scanIfNeeded(true));
            QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
            QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
            QCOMPARE(musicFiles(m_a.folder), QStringList {u"Album/song.mp3"_s});
            QCOMPARE(m_a.track(uid)->path, u"Album/song.mp3"_s);
            return;
        }
        test::writeFile(m_b.folder + u"/song.mp3"_s, theirs);
        await(m_b.library().scanIfNeeded(true));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        if (change == int(Change::contentThere)) {
            QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
            QCOMPARE(musicFiles(m_a.folder), QStringList {u"song.mp3"_s});
            QCOMPARE(test::readFile(m_a.folder + u"/song.mp3"_s), theirs);
            QCOMPARE(m_a.library().state().tracks.size(), 1);
            QVERIFY(m_a.track(uid)->hasLocalFile);
            settle();
            QVERIFY(musicFiles(m_a.folder + u"/.corvan/set-aside"_s).isEmpty());
            return;
        }
        test::writeFile(m_a.folder + u"/song.mp3"_s, ours);
        await(m_a.library().scanIfNeeded(true));
        test::LogCapture log;
        if (change == int(Change::bothNotSentHere)) {
            // While the window is inactive only remote changes come in: this device's change waits.
            m_a.sync().didChangeAppLifecycleState(AppLifecycleState::inactive);
            await(m_a.sync()._syncDownloadsOnlyForSelectedStorage());
            m_a.sync().didChangeAppLifecycleState(AppLifecycleState::resumed);
        }
        settle();
        QVERIFY2(!log.take().filter(u"changed here and on another device"_s).isEmpty(), "named in the log");
        // Both versions on both devices, each file one track; the later one keeps the track's place.
        for (test::SyncPlayer* player : {&m_a, &m_b}) {
            const QStringList files = musicFiles(player->folder);
            QCOMPARE(files.size(), 2);
            QCOMPARE(player->library().state().tracks.size(), 2);
            QSet<QByteArray> contents;
            for (const QString& file : files) {
                contents.insert(test::readFile(player->folder + u'/' + file));
            }
            QCOMPARE(contents, (QSet<QByteArray> {theirs, ours}));
        }
        const QByteArray kept = change == int(Change::bothSentHereFirst) ? ours : theirs;
        QCOMPARE(test::readFile(m_a.folder + u"/song.mp3"_s), kept);
        QCOMPARE(test::readFile(m_b.folder + u"/song.mp3"_s), kept);
    }

    void remoteDeleteOverLocalChange_data()
    {
        QTest::addColumn<int>("here");
        QTest::newRow("unchanged here: the file goes") << 0;
        QTest::newRow("changed here, not scanned yet") << 1;
        QTest::newRow("changed and scanned here, sent in the same pass") << 2;
    }

    // A track deleted on one device while its file changed on the other: the changed bytes are never
    // deleted unseen. Either this device's change reaches the service after the deletion (the track lives
    // on, everywhere), or the bytes become a track of their own; a file unchanged since the sync goes.
    void remoteDeleteOverLocalChange()
    {
        QFETCH(int, here);
        const QByteArray original = audioBytes('o', 4000);
        const QByteArray ours = audioBytes('m', 4200);
        test::writeFile(m_a.folder + u"/song.mp3"_s, original);
        bothLinked(1, 0);
        settle();
        const QString uid = m_a.library().state().tracks.first().trackUid;
        const std::optional<Track> onB = m_b.track(uid);
        QVERIFY(onB);
        await(m_b.library().deleteTracks({onB->id}));
        QCOMPARE(m_b.syncNow().status, SyncStatus::upToDate);
        if (here > 0) {
            test::writeFile(m_a.folder + u"/song.mp3"_s, ours);
        }
        if (here == 2) {
            await(m_a.library().scanIfNeeded(true));
        }
        test::LogCapture log;
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        if (here == 0) {
            QVERIFY(musicFiles(m_a.folder).isEmpty());
            QVERIFY(m_a.library().state().tracks.isEmpty());
            return;
        }
        QVERIFY2(!log.take().filter(u"stays"_s).isEmpty(), "named in the log");
        await(m_a.library().scanIfNeeded(true));
        settle();
        for (test::SyncPlayer* player : {&m_a, &m_b}) {
            QCOMPARE(musicFiles(player->folder), QStringList {u"song.mp3"_s});
            QCOMPARE(test::readFile(player->folder + u"/song.mp3"_s), ours);
            QCOMPARE(player->library().state().tracks.size(), 1);
        }
        const QString kept = m_a.library().state().tracks.first().trackUid;
        QCOMPARE(m_b.library().state().tracks.first().trackUid, kept);
        // Sent in the same pass as the deletion came in: the track itself lives on.
        if (here == 2) {
            QCOMPARE(kept, uid);
        }
    }

    // ---- One file, one track --------------------------------------------------------------------------

    // Two folders that already hold the same file (a copy on each computer), both linked: one track with
    // one uid on both, its playlist entries following it; deleting it deletes it on both, and a deletion of
    // the uid that was dropped never takes the file with it.
    void prepopulatedFoldersMerge()
    {
        const QByteArray shared = audioBytes('s', 5000);
        test::writeFile(m_a.folder + u"/shared.mp3"_s, shared);
        test::writeFile(m_a.folder + u"/only-a.mp3"_s, audioBytes('a', 3000));
        test::writeFile(m_b.folder + u"/shared.mp3"_s, shared);
        test::writeFile(m_b.folder + u"/only-b.mp3"_s, audioBytes('b', 3100));
        m_a.openFolder(2);
        m_b.openFolder(2);
        const QString uidA = m_a.trackAt(u"shared.mp3"_s)->trackUid;
        const QString uidB = m_b.trackAt(u"shared.mp3"_s)->trackUid;
        const QString list = m_b.createPlaylist(u"Has it"_s, {m_b.trackAt(u"shared.mp3"_s)->id});
        QVERIFY(m_a.unlock(kPassword));
        QVERIFY(m_b.unlock(kPassword));
        m_a.link(m_vaultId);
        m_b.link(m_vaultId);
        settle();

        const QString kept = std::min(uidA, uidB);
        for (test::SyncPlayer* player : {&m_a, &m_b}) {
            QCOMPARE(player->library().state().tracks.size(), 3);
            QCOMPARE(player->trackAt(u"shared.mp3"_s)->trackUid, kept);
            QCOMPARE(player->playlist(list)->entries.size(), 1);
            QCOMPARE(player->playlist(list)->entries.first().trackUid, std::optional(kept));
            QCOMPARE(test::readFile(player->folder + u"/shared.mp3"_s), shared);
        }
        const QString dropped = std::max(uidA, uidB);
        test::postOperations(m_a, m_vaultId,
            Json::array({test::operation("track_delete", Json {{"track_uid", toStd(dropped)}})}));
        settle();
        QVERIFY(QFileInfo::exists(m_a.folder + u"/shared.mp3"_s));
        QVERIFY(QFileInfo::exists(m_b.folder + u"/shared.mp3"_s));

        await(m_a.library().deleteTracks({m_a.trackAt(u"shared.mp3"_s)->id}));
        settle();
        QVERIFY(!QFileInfo::exists(m_b.folder + u"/shared.mp3"_s));
        QCOMPARE(m_b.library().state().tracks.size(), 2);
    }

    // ---- Pending operations are sent once or stay -----------------------------------------------------

    // A change made while signed out waits through a wrong one-time code and goes out once signed in again.
    void pendingOperationSurvivesWrongCode()
    {
        bothLinked(0, 0);
        await(m_a.root().authControllerProvider().logout());
        const QString list = m_a.createPlaylist(u"Made signed out"_s, {});
        QCOMPARE(m_a.pendingOutbox().size(), 1);
        AuthController& auth = m_a.root().authControllerProvider();
        await(auth.requestOtp(m_email));
        bool refused = false;
        try {
            await(auth.verifyOtp(u"000000"_s, m_email));
        } catch (const std::exception&) {
            refused = true;
        }
        QVERIFY(refused);
        QCOMPARE(m_a.pendingOutbox().size(), 1);
        await(auth.verifyOtp(test::SyncServiceProcess::fixedCode, m_email));
        QVERIFY(QTest::qWaitFor([&] { return m_a.e2ee().isUnlocked() || !m_a.sync().isSyncing(); }, 10000));
        QVERIFY(m_a.unlock(kPassword));
        QCOMPARE(m_a.syncNow().status, SyncStatus::upToDate);
        QVERIFY(m_a.pendingOutbox().isEmpty());
        QCOMPARE(countEvents(test::allEvents(m_b, m_vaultId), "playlist_upsert", "playlist_uid", list), 1);
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestSyncSafety)
#include "test_sync_safety.moc"
