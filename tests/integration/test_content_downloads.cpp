// Audio content from the service into the storage folder, against the project's sync service on loopback
// (accounts, keys, server storages, blobs) and a scripted blob server for exact failures: offered content
// lands under a readable path only after its blob opened, a failed download leaves nothing behind and is
// backed off (a 404 is queued for reporting), availability statuses back off or mark content
// unrecoverable, and a track of a linked storage without its file is fetched and played on one click.
#include "audio_fixtures.h"
#include "log_capture.h"
#include "scripted_http_server.h"
#include "sync_service_process.h"
#include "test_device.h"
#include "test_support.h"

#include "mpv_audio_player.h"
#include "qtkeychain_secure_key_store.h"
#include "services/corvan_audio_handler.h"
#include "services/download_failure_queue_store.h"
#include "services/e2ee_crypto_service.h"
#include "services/e2ee_formats.h"
#include "services/e2ee_primitives.h"
#include "services/vault_repository.h"
#include "state/content_downloads.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/playback_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"

#include <QBuffer>
#include <QDirIterator>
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

const QString kPassword = u"content-test-password"_s;
const QString kFakeVault = u"vault-for-queue"_s;

// How the blob URL answers (a data column, hence plain numbers).
namespace BlobAnswer {
constexpr int intact = 0;
constexpr int altered = 1;
constexpr int cutOff = 2;
constexpr int notFound = 3;
}  // namespace BlobAnswer

// Every file under a folder, relative to it, sorted.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(QDir(folder).relativeFilePath(it.next()));
    }
    files.sort();
    return files;
}

// The download and blob files of this test's contents left in the temporary folder.
QStringList tempFilesOf(const QString& contentId)
{
    QStringList files;
    QDirIterator it(QDir::tempPath(),
        {u"corvan_dl_"_s + contentId + u"*"_s, u".corvan_dl_"_s + contentId + u"*"_s},
        QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        files.append(it.next());
    }
    return files;
}

}  // namespace

class TestContentDownloads : public QObject {
    Q_OBJECT

private:
    test::SyncServiceProcess m_service;
    test::ScriptedHttpServer m_blobs;
    std::unique_ptr<QtKeychainSecureKeyStore> m_keyStore;
    std::unique_ptr<test::TestDevice> m_device;
    QString m_music;
    StorageInfo m_storage;

    CompositionRoot& root() { return m_device->root(); }
    LibraryController& library() { return root().libraryControllerProvider(); }
    E2eeController& e2ee() { return root().e2eeControllerProvider(); }
    StorageController& storages() { return root().storageControllerProvider(); }

    // A source file outside the storage, its content id and its sealed blob's bytes.
    struct Content {
        QString source;
        QString id;
        QByteArray blob;
    };
    Content sealedContent(const QString& name)
    {
        Content content;
        content.source
            = test::AudioFixtures::make(m_device->dirs().path(u"sources/"_s + name), test::AudioFormat::mp3);
        if (content.source.isEmpty()) {
            qFatal("no audio fixture");
        }
        // Fixtures of one format are the same bytes: a trailer makes each content its own.
        test::writeFile(content.source, test::readFile(content.source) + name.toUtf8());
        const QString source = content.source;
        content.id = await(e2ee().computeContentIdForFilePath(source)).value_or(QString());
        const QString id = content.id;
        const std::optional<QString> blob = await(e2ee().encryptFileForUpload(id, source)).path;
        if (content.id.isEmpty() || !blob) {
            qFatal("the content could not be sealed");
        }
        content.blob = test::readFile(*blob);
        QFile::remove(*blob);
        return content;
    }

    // A track known from another device: in the library without its file.
    Track remoteTrack(const Content& content, const QString& path)
    {
        Json payload = Json::object();
        const QString uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        payload["track_uid"] = toStd(uid);
        payload["relative_path"] = toStd(path);
        payload["title"] = "Title";
        payload["artist"] = "Artist";
        payload["format"] = "mp3";
        payload["size_bytes"] = content.blob.size();
        payload["content_sha256"] = toStd(content.id);
        await(library().applyTrackUpsertFromSync(payload));
        const std::optional<Track> track = library().findTrackByUid(uid);
        if (!track || track->hasLocalFile) {
            qFatal("the remote track was not recorded");
        }
        return *track;
    }

    Track libraryTrack(const QString& uid) { return library().findTrackByUid(uid).value_or(Track {}); }

    ContentDownloadUrl offerFor(const Content& content, const QString& urlPath)
    {
        ContentDownloadUrl offer;
        offer.contentSha256 = content.id.toUpper();
        offer.status = u"ready"_s;
        offer.downloadUrl = m_blobs.baseUrl().toString() + urlPath;
        offer.relativePath = u"encrypted/"_s + content.id;
        return offer;
    }

    // The storage as the sync passes see it, linked to a server storage only in name (the queue's key):
    // the selected storage stays unlinked, so no sync of its own runs meanwhile.
    StorageInfo linkedInName() const
    {
        StorageInfo storage = m_storage;
        storage.linkedVaultId = kFakeVault;
        return storage;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_service.start()); }

    void init()
    {
        m_keyStore = std::make_unique<QtKeychainSecureKeyStore>(
            u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s);
        m_device = std::make_unique<test::TestDevice>(m_service.baseUrl(), *m_keyStore);
        QVERIFY(m_device->waitUntilRestored());
        m_device->signIn(
            u"content-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s);
        QVERIFY(await(e2ee().unlockWithPassword(kPassword, false)));

        m_music = m_device->dirs().makeFolder(u"music"_s);
        m_storage = test::storage(QUuid::createUuid().toString(QUuid::WithoutBraces), m_music);
        test::waitUntilLoaded(storages());
        await(storages().addStorage(m_storage));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return library().isDatabaseOpen() && library().state().storage
                    && !library().state().isScanning;
            },
            10000));
    }

    void cleanup()
    {
        m_device.reset();
        test::removeProgramEntries(*m_keyStore);
        m_blobs.clearRequests();
    }

    void inventoryHoldsWhatIsStored_data()
    {
        QTest::addColumn<bool>("echo");
        QTest::newRow("a content id just computed") << false;
        QTest::newRow("this device's own upsert came back") << true;
    }

    // The inventory is what the database holds (and what is about to be written), not what the library
    // state has published yet: a content id computed while preparing, and the device's own upsert applied
    // when it comes back as an event, are in it at once.
    void inventoryHoldsWhatIsStored()
    {
        QFETCH(bool, echo);
        const Content content = sealedContent(u"held.mp3"_s);
        QVERIFY(QFile::copy(content.source, m_music + u"/held.mp3"_s));
        await(library().scanIfNeeded(true));
        const std::optional<Track> scanned
            = library().findTrackByUid(library().state().tracks.value(0).trackUid);
        QVERIFY(scanned && scanned->hasLocalFile && !scanned->contentSha256);
        const QString id = content.id;
        const QString uid = scanned->trackUid;
        await(library().setTrackContentHash(id, uid));
        if (echo) {
            Json payload = Json::object();
            payload["track_uid"] = toStd(uid);
            payload["relative_path"] = "held.mp3";
            payload["format"] = "mp3";
            payload["size_bytes"] = scanned->size;
            payload["content_sha256"] = toStd(id);
            await(library().applyTrackUpsertFromSync(payload));
        }
        SyncController& sync = root().syncControllerProvider();
        QCOMPARE(await(sync.buildInventoryPrefixes()), QStringList {id.left(12)});
    }

    // One offer, four answers of the blob URL.
    void offeredContentLandsOrLeavesNothing_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("opaqueTrackPath");  // the track arrived under the service's object name
        QTest::newRow("intact, own path") << BlobAnswer::intact << false;
        QTest::newRow("intact, object name becomes readable") << BlobAnswer::intact << true;
        QTest::newRow("altered blob") << BlobAnswer::altered << false;
        QTest::newRow("cut off half-way") << BlobAnswer::cutOff << false;
        QTest::newRow("not found") << BlobAnswer::notFound << false;
    }
    void offeredContentLandsOrLeavesNothing()
    {
        QFETCH(int, answer);
        QFETCH(bool, opaqueTrackPath);
        const Content content = sealedContent(u"song.mp3"_s);
        const Track track
            = remoteTrack(content, opaqueTrackPath ? u"encrypted/"_s + content.id : u"Artist/song.mp3"_s);
        const QString urlPath = u"/blob/"_s + content.id;
        QByteArray altered = content.blob;
        altered[altered.size() / 2] = char(altered[altered.size() / 2] ^ 0x40);
        switch (answer) {
        case BlobAnswer::intact:
            m_blobs.script(
                "GET", urlPath, test::ScriptedAnswer::raw(200, content.blob, "application/octet-stream"));
            break;
        case BlobAnswer::altered:
            m_blobs.script(
                "GET", urlPath, test::ScriptedAnswer::raw(200, altered, "application/octet-stream"));
            break;
        case BlobAnswer::cutOff:
            m_blobs.script(
                "GET", urlPath, test::ScriptedAnswer::cutOff(content.blob, content.blob.size() / 2));
            break;
        case BlobAnswer::notFound:
            m_blobs.script("GET", urlPath, test::ScriptedAnswer::raw(404, "gone"));
            break;
        }
        const QStringList before = filesUnder(m_music);
        SyncController& sync = root().syncControllerProvider();
        QCOMPARE(await(sync._buildWantDownloadHashes()), QStringList {content.id});

        test::LogCapture log;
        const QList<DownloadAvailabilityStatus> noStatuses;
        const QList<ContentDownloadUrl> offers {offerFor(content, urlPath)};
        const QStringList wanted {content.id};
        const StorageInfo storage = linkedInName();
        const bool progress = await(sync._processDownloadUrls(noStatuses, offers, wanted, storage));
        const QStringList lines = log.take();
        QCOMPARE(tempFilesOf(content.id), QStringList {});
        DownloadFailureQueueStore& queue = root().downloadFailureQueueStoreProvider();
        const QList<DownloadFailureQueueItem> queued = await(queue.takeDue(kFakeVault));

        if (answer == BlobAnswer::intact) {
            QVERIFY(progress);
            const QString relative = opaqueTrackPath
                ? u"tracks/Artist - Title-"_s + track.trackUid.left(8) + u".mp3"_s
                : u"Artist/song.mp3"_s;
            QCOMPARE(test::readFile(m_music + u'/' + relative), test::readFile(content.source));
            const Track stored = libraryTrack(track.trackUid);
            QCOMPARE(stored.path, relative);
            QVERIFY(stored.hasLocalFile && stored.storageReady);
            QCOMPARE(stored.size, QFileInfo(content.source).size());
            // The home screen's rows see it at once.
            const auto published
                = std::find_if(library().state().tracks.cbegin(), library().state().tracks.cend(),
                    [&](const Track& t) { return t.trackUid == track.trackUid; });
            QVERIFY(published != library().state().tracks.cend() && published->hasLocalFile);
            QVERIFY(queued.isEmpty());
            // Present now: neither wanted nor offered again; held in the inventory.
            QCOMPARE(await(sync._buildWantDownloadHashes()), QStringList {});
            QCOMPARE(await(sync.buildInventoryPrefixes()), QStringList {content.id.left(12)});
            return;
        }
        QVERIFY(!progress);
        QCOMPARE(filesUnder(m_music), before);
        QVERIFY(!libraryTrack(track.trackUid).hasLocalFile);
        const QString failed = u"Download failed for "_s + content.id + u": "_s;
        const auto failure = std::find_if(
            lines.cbegin(), lines.cend(), [&](const QString& l) { return l.contains(failed); });
        QVERIFY2(failure != lines.cend(), qPrintable(lines.join(u'\n')));
        if (answer == BlobAnswer::altered) {
            QVERIFY2(
                failure->endsWith(failed + u"Unable to decrypt downloaded track."_s), qPrintable(*failure));
        }
        // Queued for the next exchange only when the blob was not found.
        QCOMPARE(queued.size(), answer == BlobAnswer::notFound ? 1 : 0);
        if (answer == BlobAnswer::notFound) {
            QCOMPARE(queued.constFirst().contentSha256, content.id);
            QCOMPARE(await(sync._buildDownloadFailures(kFakeVault)), QStringList {content.id});
            const QStringList reported {content.id};
            await(sync._removeReportedDownloadFailures(reported, kFakeVault));
            QCOMPARE(await(sync._buildDownloadFailures(kFakeVault)), QStringList {});
        }
        // Backed off: not asked for again, and an offer meanwhile is not taken.
        QCOMPARE(await(sync._buildWantDownloadHashes()), QStringList {});
        m_blobs.clearRequests();
        QVERIFY(!await(sync._processDownloadUrls(noStatuses, offers, wanted, storage)));
        QCOMPARE(m_blobs.count("GET", urlPath), 0);
    }

    // What is at the content's place decides where it lands, never by overwriting: a file of other bytes
    // there before, or one that appears while the blob is on its way, stays as it is and the content lands
    // beside it; the same content there already is taken without a download; a blob that opens but holds
    // other content than asked for writes nothing.
    void whatIsAtThePlace_data()
    {
        QTest::addColumn<QString>("there");  // "": nothing; "other": other bytes; "same": the content
        QTest::addColumn<bool>("appearsDuringDownload");
        QTest::addColumn<bool>("blobOfOtherContent");
        QTest::addColumn<QString>("landsAt");  // empty: nothing lands
        QTest::newRow("other bytes there") << u"other"_s << false << false << u"Artist/song (2).mp3"_s;
        QTest::newRow("other bytes appear meanwhile")
            << u"other"_s << true << false << u"Artist/song (2).mp3"_s;
        QTest::newRow("the same content there") << u"same"_s << false << false << u"Artist/song.mp3"_s;
        QTest::newRow("blob of other content") << QString() << false << true << QString();
    }
    void whatIsAtThePlace()
    {
        QFETCH(QString, there);
        QFETCH(bool, appearsDuringDownload);
        QFETCH(bool, blobOfOtherContent);
        QFETCH(QString, landsAt);
        const Content content = sealedContent(u"song.mp3"_s);
        const Content other = sealedContent(u"other.mp3"_s);
        const Track track = remoteTrack(content, u"Artist/song.mp3"_s);
        const QString place = m_music + u"/Artist/song.mp3"_s;
        const QByteArray otherBytes = "not this content";
        const QString urlPath = u"/blob/"_s + content.id;
        auto gate = std::make_shared<std::atomic<bool>>(!appearsDuringDownload);
        // A blob that opens under the content's key but holds the other content's bytes (as a device with a
        // file that changed under its content id would have sent it before such uploads were refused).
        const QByteArray blob = blobOfOtherContent ? [&] {
            E2eeCryptoService& crypto = root().e2eeCryptoServiceProvider();
            const QByteArray salt = QByteArray::fromBase64(e2ee().state().saltBase64.value_or(QString()).toLatin1());
            const E2eeKeyMaterial keys = crypto.deriveKeyMaterial(await(crypto.deriveMasterKey(kPassword, salt)));
            const SecretBytes key = crypto::hkdfSha256(
                keys.fileKey.view(), {}, (u"file:"_s + content.id).toUtf8(), 32);
            QFile plain(other.source);
            QBuffer sealed;
            if (!plain.open(QIODevice::ReadOnly) || !sealed.open(QIODevice::WriteOnly)) {
                qFatal("cannot seal");
            }
            e2ee::sealBlobStream(plain, sealed, key, crypto::randomBytes(crypto::kGcmNonceLength));
            return sealed.data();
        }() : content.blob;
        m_blobs.script(
            "GET", urlPath, test::ScriptedAnswer::raw(200, blob, "application/octet-stream").heldUntil(gate));
        if (there == u"other"_s && !appearsDuringDownload) {
            test::writeFile(place, otherBytes);
        } else if (there == u"same"_s) {
            test::writeFile(place, test::readFile(content.source));
        }

        SyncController& sync = root().syncControllerProvider();
        const QList<DownloadAvailabilityStatus> noStatuses;
        const QList<ContentDownloadUrl> offers {offerFor(content, urlPath)};
        const QStringList wanted {content.id};
        const StorageInfo storage = linkedInName();
        auto done = std::make_shared<bool>(false);
        QCoro::connect(sync._processDownloadUrls(noStatuses, offers, wanted, storage), this,
            [done](bool) { *done = true; });
        if (appearsDuringDownload) {
            QVERIFY(QTest::qWaitFor([&] { return m_blobs.count("GET", urlPath) == 1; }, 10000));
            test::writeFile(place, otherBytes);
            gate->store(true);
        }
        QVERIFY(QTest::qWaitFor([&] { return *done; }, 20000));
        QCOMPARE(m_blobs.count("GET", urlPath), there == u"same"_s ? 0 : 1);
        if (there == u"other"_s) {
            QCOMPARE(test::readFile(place), otherBytes);
        }
        const Track stored = libraryTrack(track.trackUid);
        if (landsAt.isEmpty()) {
            QCOMPARE(filesUnder(m_music).filter(u"Artist"_s), QStringList {});
            QVERIFY(!stored.hasLocalFile);
            return;
        }
        QCOMPARE(test::readFile(m_music + u'/' + landsAt), test::readFile(content.source));
        QCOMPARE(stored.path, landsAt);
        QVERIFY(stored.hasLocalFile);
    }

    // Statuses back wanted content off for the service's time or the status's own, mark it unrecoverable
    // (which also drops it from the failed-download queue), and any other status clears that again.
    void statusesBackOffAndMarkUnrecoverable()
    {
        const Content pending = sealedContent(u"pending.mp3"_s);
        const Content lost = sealedContent(u"lost.mp3"_s);
        const Content silent = sealedContent(u"silent.mp3"_s);
        remoteTrack(pending, u"p.mp3"_s);
        remoteTrack(lost, u"l.mp3"_s);
        remoteTrack(silent, u"s.mp3"_s);
        SyncController& sync = root().syncControllerProvider();
        DownloadFailureQueueStore& queue = root().downloadFailureQueueStoreProvider();
        const QString lostId = lost.id;
        const Timestamp seen = nowTimestamp();
        await(queue.upsert404(lostId, seen, kFakeVault));

        QStringList wanted = await(sync._buildWantDownloadHashes());
        wanted.sort();
        QStringList all {pending.id, lost.id, silent.id};
        all.sort();
        QCOMPARE(wanted, all);

        test::LogCapture log;
        const QList<DownloadAvailabilityStatus> statuses {
            {pending.id, u"pending_upload"_s, std::nullopt}, {lost.id.toUpper(), u"unrecoverable"_s, 3600}};
        const QList<ContentDownloadUrl> noOffers;
        const StorageInfo storage = linkedInName();
        QVERIFY(!await(sync._processDownloadUrls(statuses, noOffers, wanted, storage)));
        // The unrecoverable content is not backed off (it is asked about again), the others are.
        QCOMPARE(await(sync._buildWantDownloadHashes()), QStringList {lost.id});
        QCOMPARE(sync.state().unrecoverableContentHashes, QSet<QString> {lost.id});
        QVERIFY(await(queue.takeDue(kFakeVault)).isEmpty());
        QVERIFY(log.take().filter(u"Download wait:"_s).isEmpty());

        const QList<DownloadAvailabilityStatus> ready {{lost.id, u"pending_upload"_s, 7}};
        const QStringList lostOnly {lost.id};
        QVERIFY(!await(sync._processDownloadUrls(ready, noOffers, lostOnly, storage)));
        QVERIFY(sync.state().unrecoverableContentHashes.isEmpty());

        // Nothing at all for a wanted content: the wait is logged with samples.
        const QList<DownloadAvailabilityStatus> none;
        const QStringList silentOnly {silent.id};
        QVERIFY(!await(sync._processDownloadUrls(none, noOffers, silentOnly, storage)));
        QCOMPARE(log.take()
                     .filter(u"Download wait: requested=1 returned=0 requestedSample=["_s + silent.id
                         + u"] returnedSample=[]"_s)
                     .size(),
            1);
    }

    // A track of a linked storage whose file is not here plays after one click: its blob is fetched from
    // the service, opened and written under a readable path, the player card shows it loading meanwhile,
    // and real mpv plays the file. A track whose path leads outside the storage plays nothing and writes
    // nothing.
    void clickedTrackIsFetchedAndPlays()
    {
        VaultRepository& repository = root().vaultRepositoryProvider();
        const VaultInfo vault = await(repository.createVault(u"Music"_s));
        const QString vaultId = vault.id;
        await(storages().linkStorageToVault(m_storage.id, vaultId));
        QTRY_VERIFY_WITH_TIMEOUT(
            library().state().storage && library().state().storage->linkedVaultId == vaultId, 10000);

        // Another device's track and its blob on the service.
        const Content content = sealedContent(u"remote.mp3"_s);
        const Track track = remoteTrack(content, u"encrypted/"_s + content.id);
        // A second track of the same content whose path leads out of the storage through a linked folder
        // (the link appears after the track was recorded).
        const Track escaping = remoteTrack(content, u"away/escape.mp3"_s);
        const QString outside = m_device->dirs().makeFolder(u"outside"_s);
        QVERIFY(QFile::link(outside, m_music + u"/away"_s));
        SyncRequest request;
        for (const Track& known : {track, escaping}) {
            request.operations.append(
                {SyncOperationType::trackUpsert, LibraryController::_trackUpsertPayload(known)});
        }
        request.inventoryPrefixes = {content.id.left(12)};
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const SyncResult answer = await(repository.sync(vaultId, request, key));
        QCOMPARE(answer.republishTasks.size(), 1);
        const QString blobPath = m_device->dirs().path(u"upload.bin"_s);
        test::writeFile(blobPath, content.blob);
        const UploadIntent intent = answer.republishTasks.constFirst().uploadIntent;
        await(repository.uploadFile(blobPath, intent));

        MpvAudioPlayer player {MpvAudioPlayer::silentOptions()};
        CorvanAudioHandler handler {player, nullptr};
        PlaybackController playback(library(), handler, root().contentDownloadsProvider());
        QList<PlaybackViewState> states;
        connect(&playback, &PlaybackController::stateChanged, this,
            [&](const PlaybackViewState&, const PlaybackViewState& next) { states.append(next); });

        await(playback.playTrack(track, PlaybackScope::allTracks()));
        const QString readable = u"tracks/Artist - Title-"_s + track.trackUid.left(8) + u".mp3"_s;
        QCOMPARE(test::readFile(m_music + u'/' + readable), test::readFile(content.source));
        QCOMPARE(libraryTrack(track.trackUid).path, readable);
        QVERIFY(std::any_of(states.cbegin(), states.cend(), [&](const PlaybackViewState& s) {
            return s.loadingTrack && s.loadingTrack->trackUid == track.trackUid;
        }));
        QVERIFY(!playback.state().loadingTrack);
        QVERIFY(playback.state().isPlaying);
        QCOMPARE(playback.state().currentTrack->trackUid, track.trackUid);
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 200ms, 5000);
        QCOMPARE(tempFilesOf(content.id), QStringList {});

        test::LogCapture log;
        await(playback.playTrack(escaping, PlaybackScope::allTracks()));
        QCOMPARE(filesUnder(outside), QStringList {});
        QCOMPARE(playback.state().currentTrack->trackUid, track.trackUid);
        QVERIFY(!playback.state().loadingTrack);
        QCOMPARE(log.take().filter(u"Download before play refused for "_s + escaping.trackUid).size(), 1);
        playback.dispose();
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestContentDownloads)
#include "test_content_downloads.moc"
