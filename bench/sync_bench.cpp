// The first sync of a large library, through the program's own composition roots, against
// corvan-sync-service on loopback and the session's key store (see bench/run_sync.sh, which provides
// both and the corpus):
//   sync_bench <service base URL> <corpus folder> [service data folder]
//   sync_bench live <service base URL> [runs]      (a playlist edit on A until shown on B, see liveEdits)
// The up half: device A opens the corpus (a first scan), links it to a new server storage and syncs until
// the service holds every track's blob (the whole library goes up as sealed operations, its files as
// sealed blobs). The down half: A is gone; device B, with an empty folder, links to the same server
// storage and syncs until every track is present with its file. For each half: wall time of the first sync
// and of all syncs until everything has moved, passes, requests, the time spent preparing (content ids and
// sealing), waiting on the service and applying (content transfer included), loopback bytes, peak resident
// memory of the process (only that half's device lives in it) and the event loop's longest stall. Then
// every file on B is compared with A's byte for byte, and, given the service's data folder, its feed is
// read for track upserts sent more than once. Prints "name: value" lines; ends with status 1 when
// anything is missing, different or repeated.
#include "stall_meter.h"
#include "wait_until.h"

#include "composition_root.h"
#include "qtkeychain_secure_key_store.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"
#include "state/vaults_controller.h"

#include "services/auth_session_store.h"
#include "services/e2ee_session_store.h"
#include "taglib_tag_reader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <QCryptographicHash>
#include <QFile>

#include "core/sqlite.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <malloc.h>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "sync_bench: %s\n", what);
    std::exit(1);
}

// Bytes received on the loopback interface (every byte between the devices and the service crosses it
// once).
long long loopbackBytes()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos
            || line.substr(0, colon).find_first_not_of(" lo") != std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        long long received = 0;
        fields >> received;
        return received;
    }
    return 0;
}

// The process's peak resident memory since the last reset, in MiB.
double peakResidentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return double(std::stoll(line.substr(6))) / 1024.0;
        }
    }
    return 0;
}

// Gives freed memory back to the system and starts a new peak from what is resident now: the second
// device's peak is its own, as in a process of its own. Under jemalloc (the player's allocator) the pages
// the first device freed are purged at once rather than within its decay time.
void resetPeakResident()
{
    using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
    if (const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"))) {
        // 4096: MALLCTL_ARENAS_ALL, every arena.
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    }
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

struct Device {
    QTemporaryDir folders;
    std::unique_ptr<QtKeychainSecureKeyStore> keyStore;
    std::unique_ptr<CompositionRoot> root;

    // `productTimings`: the product's own timers (the tick, local changes, the change feed) instead of
    // syncs made only by the benchmark.
    Device(const QUrl& serviceUrl, TagReader& tagReader, bool productTimings = false)
    {
        keyStore = std::make_unique<QtKeychainSecureKeyStore>(
            u"corvan-bench-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces));
        PlatformServices platform;
        platform.secureKeyStore = keyStore.get();
        platform.tagReader = &tagReader;
        CompositionOverrides overrides;
        overrides.apiBaseUrl = serviceUrl;
        SyncTimings timings;
        timings.pollInterval = std::chrono::hours(1);  // only the measured syncs run
        timings.localChangeDelay = std::chrono::hours(1);
        timings.followChangeFeed = false;
        if (!productTimings) {
            overrides.syncTimings = timings;
        }
        root = std::make_unique<CompositionRoot>(platform,
            AppSupportDirs {folders.filePath(u"corvan"_s), folders.filePath(u"legacy"_s)}, overrides);
        root->markFirstFramePainted();
    }

    ~Device()
    {
        root.reset();
        for (const QString& key :
            {AuthSessionStore::emailKey, AuthSessionStore::refreshTokenKey, AuthSessionStore::deviceUidKey,
                E2eeSessionStore::emailKey, E2eeSessionStore::masterPasswordKey,
                E2eeSessionStore::probeNonceKey, E2eeSessionStore::probeCiphertextKey}) {
            QCoro::waitFor(keyStore->remove(key));
        }
    }

    void signInAndUnlock(const QString& email)
    {
        AuthController& auth = root->authControllerProvider();
        root->syncControllerProvider();
        if (!waitUntil([&] { return auth.state().status == AuthStatus::loggedOut; }, 30000)) {
            fail("the account session did not start");
        }
        QCoro::waitFor(auth.requestOtp(email));
        QCoro::waitFor(auth.verifyOtp(u"123456"_s, email));
        E2eeController& session = root->e2eeControllerProvider();
        if (!waitUntil([&] { return session.state().status == E2eeStatus::locked; }, 30000)) {
            fail("the encryption session did not fetch the salt");
        }
        if (!QCoro::waitFor(session.unlockWithPassword(u"a bench master password"_s, false))) {
            fail("the unlock failed");
        }
    }

    void open(const QString& folder, int expectedTracks)
    {
        StorageController& storages = root->storageControllerProvider();
        LibraryController& library = root->libraryControllerProvider();
        if (!waitUntil([&] { return !storages.state().isLoading; }, 10000)) {
            fail("the storage list did not load");
        }
        StorageInfo info;
        info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        info.path = folder;
        info.name = QDir(folder).dirName();
        QCoro::waitFor(storages.addStorage(info));
        if (!waitUntil(
                [&] {
                    return library.isDatabaseOpen() && !library.state().isScanning
                        && library.state().tracks.size() >= expectedTracks;
                },
                600000)) {
            fail("the library did not open the folder");
        }
    }

    void settle(SyncController& sync)
    {
        if (!waitUntil(
                [&] {
                    return !sync.isSyncing() && sync.state().status != SyncStatus::disabled
                        && sync.state().status != SyncStatus::syncing;
                },
                900000)) {
            fail("the sync did not end");
        }
    }

    qsizetype tracksWithFiles()
    {
        qsizetype count = 0;
        for (const Track& track : root->libraryControllerProvider().state().tracks) {
            count += track.hasLocalFile ? 1 : 0;
        }
        return count;
    }

    // Links and syncs until everything has moved. The link starts the first sync, which carries the
    // metadata (and content while its deadline lasts); the content of a large library goes on in the
    // syncs after it, each taking up where the one before stopped. Prints the first sync's figures under
    // `name` and the whole under `name`_complete.
    void linkAndSync(const QString& vaultId, const char* name, qsizetype wantedFiles)
    {
        SyncController& sync = root->syncControllerProvider();
        StorageController& storages = root->storageControllerProvider();
        if (!waitUntil([&] { return !sync.isSyncing(); }, 60000)) {
            fail("a sync did not end");
        }
        const StorageInfo storage = *storages.state().selected;
        StallMeter stalls;
        const long long bytesBefore = loopbackBytes();
        QElapsedTimer timer;
        timer.start();
        stalls.start();
        QCoro::waitFor(sync.linkStorageToVault(storage, vaultId));
        settle(sync);
        const double firstMs = double(timer.nsecsElapsed()) / 1e6;
        SyncRunStats total = sync.lastRunStats();
        const SyncRunStats first = total;
        const qsizetype tracksAfterFirst = root->libraryControllerProvider().state().tracks.size();
        int syncs = 1;
        for (;;) {
            const SyncState state = sync.state();
            const bool done = state.status == SyncStatus::upToDate && tracksWithFiles() >= wantedFiles;
            if (done) {
                break;
            }
            if (state.status != SyncStatus::upToDate
                && state.errorMessage != std::optional(u"Sync exceeded time limit while catching up."_s)) {
                std::fprintf(stderr, "sync_bench: %s\n", qPrintable(describe(state)));
                fail("a sync failed");
            }
            if (syncs >= 60) {
                fail("not everything moved within 60 syncs");
            }
            std::fprintf(stderr, "sync_bench: %s: sync %d ended, %lld of %lld files here\n", name, syncs,
                static_cast<long long>(tracksWithFiles()), static_cast<long long>(wantedFiles));
            QCoro::waitFor(sync.syncSelectedStorage(true));
            settle(sync);
            ++syncs;
            const SyncRunStats& run = sync.lastRunStats();
            total.passes += run.passes;
            total.requests += run.requests;
            total.preparingMs += run.preparingMs;
            total.exchangingMs += run.exchangingMs;
            total.applyingMs += run.applyingMs;
            total.eventsMs += run.eventsMs;
            total.uploadingMs += run.uploadingMs;
            total.downloadingMs += run.downloadingMs;
        }
        const double wallMs = double(timer.nsecsElapsed()) / 1e6;
        stalls.stop();
        const auto print = [](const char* prefix, const char* suffix, double wall,
                               const SyncRunStats& stats) {
            std::printf("%s%s_wall_ms: %.0f\n", prefix, suffix, wall);
            std::printf("%s%s_passes: %d\n", prefix, suffix, stats.passes);
            std::printf("%s%s_requests: %d\n", prefix, suffix, stats.requests);
            std::printf(
                "%s%s_preparing_ms: %lld\n", prefix, suffix, static_cast<long long>(stats.preparingMs));
            std::printf("%s%s_waiting_on_service_ms: %lld\n", prefix, suffix,
                static_cast<long long>(stats.exchangingMs));
            std::printf("%s%s_applying_ms: %lld (events %lld, uploads %lld, downloads %lld)\n", prefix,
                suffix, static_cast<long long>(stats.applyingMs), static_cast<long long>(stats.eventsMs),
                static_cast<long long>(stats.uploadingMs), static_cast<long long>(stats.downloadingMs));
        };
        print(name, "", firstMs, first);
        std::printf("%s_loopback_bytes: %lld\n", name, loopbackBytes() - bytesBefore);
        std::printf("%s_peak_rss_mb: %.0f\n", name, peakResidentMiB());
        std::printf("%s_tracks_after_first_sync: %lld\n", name, static_cast<long long>(tracksAfterFirst));
        print(name, "_complete", wallMs, total);
        std::printf("%s_complete_syncs: %d\n", name, syncs);
        std::printf("%s_longest_event_loop_stall_ms: %.1f (thread CPU %.1f)\n", name, stalls.longestMs(),
            stalls.longestCpuMs());
        std::fflush(stdout);
    }
};

}  // namespace

// A playlist made on A until B's library shows it, with the product's timers (the change feed where the
// service has it, else the 20 s tick), both devices in this process: `runs` times at random moments.
int liveEdits(const QUrl& serviceUrl, int runs)
{
    TagLibTagReader tagReader;
    const QString email = u"live-"_s + QUuid::createUuid().toString(QUuid::Id128).left(8) + u"@example.org"_s;
    Device a(serviceUrl, tagReader, true);
    Device b(serviceUrl, tagReader, true);
    a.signInAndUnlock(email);
    b.signInAndUnlock(email);
    QTemporaryDir folderA;
    QTemporaryDir folderB;
    a.open(folderA.path(), 0);
    b.open(folderB.path(), 0);
    const auto vault = QCoro::waitFor(a.root->vaultsControllerProvider().createVault(u"Live"_s));
    if (!vault) {
        fail("no server storage");
    }
    for (Device* device : {&a, &b}) {
        SyncController& sync = device->root->syncControllerProvider();
        QCoro::waitFor(
            sync.linkStorageToVault(*device->root->storageControllerProvider().state().selected, vault->id));
        device->settle(sync);
    }
    LibraryController& onA = a.root->libraryControllerProvider();
    LibraryController& onB = b.root->libraryControllerProvider();
    std::vector<double> took;
    StallMeter stalls;
    stalls.start();
    std::srand(unsigned(runs));
    for (int run = 0; run < runs; ++run) {
        // A random moment against the ticks (they matter only without the feed).
        waitUntil([] { return false; }, 1000 + std::rand() % 19000);
        const QString name = u"Live edit %1"_s.arg(run);
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(onA.createPlaylist(name, {}));
        const auto shown = [&] {
            for (const Playlist& playlist : onB.state().playlists) {
                if (playlist.name == name) {
                    return true;
                }
            }
            return false;
        };
        if (!waitUntil(shown, 120000)) {
            fail("the playlist did not reach B");
        }
        took.push_back(double(timer.nsecsElapsed()) / 1e9);
        std::fprintf(stderr, "sync_bench: live edit %d on B after %.2f s\n", run + 1, took.back());
    }
    stalls.stop();
    std::sort(took.begin(), took.end());
    const double median
        = took.size() % 2 ? took[took.size() / 2] : (took[took.size() / 2 - 1] + took[took.size() / 2]) / 2;
    std::printf("live_playlist_edit_runs: %d\n", runs);
    std::printf("live_playlist_edit_median_s: %.3f\n", median);
    std::printf("live_playlist_edit_max_s: %.3f\n", took.back());
    std::printf("live_longest_event_loop_stall_ms: %.1f\n", stalls.longestMs());
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 3 && qstrcmp(argv[1], "live") == 0) {
        qputenv("QT_LOGGING_RULES", "*.debug=false");
        return liveEdits(QUrl(QString::fromLocal8Bit(argv[2])), argc > 3 ? std::atoi(argv[3]) : 20);
    }
    if (argc < 3) {
        fail("usage: sync_bench <service base URL> <corpus folder> [service data folder]");
    }
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    const QUrl serviceUrl(QString::fromLocal8Bit(argv[1]));
    const QString corpus = QString::fromLocal8Bit(argv[2]);
    const QString serviceData = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    TagLibTagReader tagReader;
    const QString email
        = u"bench-"_s + QUuid::createUuid().toString(QUuid::Id128).left(8) + u"@example.org"_s;
    std::printf("event_loop_idle_floor_ms: %.1f\n", StallMeter::idleFloorMs());

    // The up half.
    QHash<QString, QString> pathsByUid;
    qsizetype tracks = 0;
    QString vaultId;
    {
        Device a(serviceUrl, tagReader);
        a.signInAndUnlock(email);
        QElapsedTimer scan;
        scan.start();
        a.open(corpus, 1);
        const QList<Track> scanned = a.root->libraryControllerProvider().state().tracks;
        tracks = scanned.size();
        for (const Track& track : scanned) {
            pathsByUid.insert(track.trackUid, track.path);
        }
        std::printf("tracks: %lld\n", static_cast<long long>(tracks));
        std::printf("first_scan_ms: %lld\n", static_cast<long long>(scan.elapsed()));
        const auto vault = QCoro::waitFor(a.root->vaultsControllerProvider().createVault(u"Bench"_s));
        if (!vault) {
            fail("no server storage");
        }
        vaultId = vault->id;
        resetPeakResident();
        a.linkAndSync(vaultId, "upload_initial_merge", tracks);
    }

    // The down half, with A gone.
    resetPeakResident();
    Device b(serviceUrl, tagReader);
    b.signInAndUnlock(email);
    QTemporaryDir empty;
    b.open(empty.path(), 0);
    b.linkAndSync(vaultId, "download_initial_merge", tracks);
    const QList<Track> received = b.root->libraryControllerProvider().state().tracks;
    std::printf("tracks_on_second_device: %lld\n", static_cast<long long>(received.size()));
    if (received.size() != tracks) {
        fail("the second device did not receive every track");
    }
    qsizetype different = 0;
    for (const Track& track : received) {
        const QString source = pathsByUid.value(track.trackUid);
        const QByteArray there = fileDigest(empty.filePath(track.path));
        if (source.isEmpty() || there.isEmpty() || there != fileDigest(corpus + u'/' + source)) {
            if (++different <= 5) {
                std::fprintf(stderr, "sync_bench: %s differs from the first device's %s\n",
                    qPrintable(track.path), qPrintable(source));
            }
        }
    }
    std::printf("files_different_on_second_device: %lld\n", static_cast<long long>(different));
    if (different > 0) {
        fail("files on the second device differ from the first device's");
    }
    if (!serviceData.isEmpty()) {
        SqliteDatabase db = SqliteDatabase::open(serviceData + u"/sync.db"_s);
        SqliteStatement feed = db.prepare("SELECT count(*), count(DISTINCT json_extract(payload, "
                                          "'$.track_uid')) FROM events WHERE vault_id "
                                          "= ?1 AND type = 'track_upsert'");
        feed.bind(1, vaultId);
        feed.step();
        const qint64 upserts = feed.integer(0);
        const qint64 distinct = feed.integer(1);
        std::printf("feed_track_upserts: %lld\n", static_cast<long long>(upserts));
        std::printf("feed_tracks: %lld\n", static_cast<long long>(distinct));
        if (upserts != distinct || distinct != tracks) {
            fail("the feed does not hold each track's upsert once");
        }
    }
    return 0;
}
