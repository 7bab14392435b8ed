// Audio moving between two devices of one account through the project's sync service on loopback: the
// first device uploads its file when the service asks, the second is offered it, downloads, opens and
// files it under the same relative path and plays it with real mpv (null output), also while its window
// is not the active one; the first device is not asked again once the service has the content.
#include "audio_fixtures.h"
#include "log_capture.h"
#include "sync_service_process.h"
#include "test_device.h"
#include "test_support.h"

#include "mpv_audio_player.h"
#include "qtkeychain_secure_key_store.h"
#include "services/corvan_audio_handler.h"
#include "services/vault_repository.h"
#include "state/content_downloads.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/playback_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"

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

const QString kPassword = u"two-devices-password"_s;

// One installation: its own folders, key-store namespace and music folder.
struct Device {
    std::unique_ptr<QtKeychainSecureKeyStore> keyStore;
    std::unique_ptr<test::TestDevice> device;
    QString music;
    StorageInfo storage;

    CompositionRoot& root() { return device->root(); }
    LibraryController& library() { return root().libraryControllerProvider(); }
    SyncController& sync() { return root().syncControllerProvider(); }

    ~Device()
    {
        device.reset();
        if (keyStore) {
            test::removeProgramEntries(*keyStore);
        }
    }
};

std::unique_ptr<Device> signedInDevice(const QUrl& service, const QString& email)
{
    auto d = std::make_unique<Device>();
    d->keyStore = std::make_unique<QtKeychainSecureKeyStore>(
        u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s);
    d->device = std::make_unique<test::TestDevice>(service, *d->keyStore);
    d->root().e2eeControllerProvider();
    d->sync();
    if (!d->device->waitUntilRestored()) {
        qFatal("the account session was not restored");
    }
    d->device->signIn(email);
    if (!await(d->root().e2eeControllerProvider().unlockWithPassword(kPassword, false))) {
        qFatal("the encryption session did not unlock");
    }
    d->music = d->device->dirs().makeFolder(u"music"_s);
    d->storage = test::storage(QUuid::createUuid().toString(QUuid::WithoutBraces), d->music);
    StorageController& storages = d->root().storageControllerProvider();
    test::waitUntilLoaded(storages);
    await(storages.addStorage(d->storage));
    if (!QTest::qWaitFor(
            [&] { return d->library().isDatabaseOpen() && !d->library().state().isScanning; }, 10000)) {
        qFatal("the library did not open the storage");
    }
    return d;
}

std::optional<Track> trackAt(LibraryController& library, const QString& path)
{
    for (const Track& track : library.state().tracks) {
        if (track.path == path) {
            return track;
        }
    }
    return std::nullopt;
}

}  // namespace

class TestContentDevices : public QObject {
    Q_OBJECT

private:
    test::SyncServiceProcess m_service;
    QString m_email;
    QString m_vaultId;
    std::unique_ptr<Device> m_first;
    QByteArray m_audio;

private Q_SLOTS:
    // The first device links its folder with one song; its sync uploads the song when the service asks.
    void initTestCase()
    {
        QVERIFY(m_service.start());
        m_email = u"devices-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s;
        m_first = signedInDevice(m_service.baseUrl(), m_email);
        const QString song = test::AudioFixtures::make(
            m_first->music + u"/Band/song.mp3"_s, test::AudioFormat::mp3, {u"Song"_s, u"Band"_s, {}});
        CORVAN_VERIFY_FIXTURE(song);
        m_audio = test::readFile(song);
        await(m_first->library().scanIfNeeded(true));
        QTRY_VERIFY_WITH_TIMEOUT(trackAt(m_first->library(), u"Band/song.mp3"_s), 10000);

        VaultRepository& repository = m_first->root().vaultRepositoryProvider();
        m_vaultId = await(repository.createVault(u"Shared"_s)).id;
        QVERIFY(!m_vaultId.isEmpty());
        const StorageInfo storage = m_first->storage;
        const QString vaultId = m_vaultId;
        await(m_first->sync().linkStorageToVault(storage, vaultId));
        // Stored on the service once the sync confirmed the upload.
        QTRY_VERIFY_WITH_TIMEOUT(m_first->sync().state().status == SyncStatus::upToDate
                && trackAt(m_first->library(), u"Band/song.mp3"_s)->storageReady
                && trackAt(m_first->library(), u"Band/song.mp3"_s)->contentSha256,
            30000);
    }

    void cleanupTestCase() { m_first.reset(); }

    void trackMovesToTheSecondDeviceAndPlays_data()
    {
        QTest::addColumn<bool>("windowActive");
        QTest::newRow("window active") << true;
        QTest::newRow("window inactive") << false;
    }
    void trackMovesToTheSecondDeviceAndPlays()
    {
        QFETCH(bool, windowActive);
        auto second = signedInDevice(m_service.baseUrl(), m_email);
        SyncController& sync = second->sync();
        if (!windowActive) {
            sync.didChangeAppLifecycleState(AppLifecycleState::inactive);
        }
        const SyncState before = sync.state();
        const StorageInfo storage = second->storage;
        const QString vaultId = m_vaultId;
        await(sync.linkStorageToVault(storage, vaultId));
        if (!windowActive) {
            // The timer's downloads-only sync, without waiting for the timer.
            await(sync._syncDownloadsOnlyForSelectedStorage());
        }
        QTRY_VERIFY_WITH_TIMEOUT(trackAt(second->library(), u"Band/song.mp3"_s)
                && trackAt(second->library(), u"Band/song.mp3"_s)->hasLocalFile,
            20000);  // under the inactive window's tick
        QCOMPARE(test::readFile(second->music + u"/Band/song.mp3"_s), m_audio);
        const Track track = *trackAt(second->library(), u"Band/song.mp3"_s);
        QCOMPARE(track.title, trackAt(m_first->library(), u"Band/song.mp3"_s)->title);
        QVERIFY(track.storageReady);
        if (!windowActive) {
            // The downloads-only sync never shows itself.
            QCOMPARE(sync.state().status, before.status);
        }

        MpvAudioPlayer player {MpvAudioPlayer::silentOptions()};
        CorvanAudioHandler handler {player, nullptr};
        PlaybackController playback(second->library(), handler, second->root().contentDownloadsProvider());
        await(playback.playTrack(track, PlaybackScope::allTracks()));
        QVERIFY(playback.state().isPlaying);
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 200ms, 5000);
        playback.dispose();
    }

    // The service holds the content now: the first device's next sync is not asked to upload it again.
    void storedContentIsNotAskedForAgain()
    {
        test::LogCapture log;
        await(m_first->sync().syncSelectedStorage(true));
        const QStringList rounds = log.take().filter(u"Sync round="_s);
        QVERIFY(!rounds.isEmpty());
        for (const QString& line : rounds) {
            QVERIFY2(line.contains(u" republish=0 "_s), qPrintable(line));
        }
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestContentDevices)
#include "test_content_devices.moc"
