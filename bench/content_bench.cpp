// Audio content from one device to another through corvan-sync-service on loopback, through the
// program's own composition roots (see bench/run_content.sh, which provides the service, a session bus
// with a throwaway key store, and curl's figures for the same bytes):
//   content_bench <service base URL> [total MiB] [files]          (default 1024 MiB in 8 files)
// Device A holds generated files in its storage folder and links it to a new server storage: its sync
// computes the content ids, seals each file and uploads it when the service asks (one at a time), until
// every track is stored. Device B, another installation of the same account, links an empty folder to
// the same server storage: its sync applies the tracks, downloads each blob, opens it and writes the file.
// Prints "name: value" lines: both halves' time and throughput, the peak resident memory of each half
// above the process's level before it (flat: blobs are streamed, never held whole), and the event loop's
// longest stall during each half.
#include "stall_meter.h"
#include "wait_until.h"

#include "composition_root.h"
#include "platform/tag_reader.h"
#include "qtkeychain_secure_key_store.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "content_bench: %s\n", what);
    std::exit(1);
}

// Generated files carry no tags: every track reads as untagged audio.
class NoTags final : public TagReader {
public:
    std::optional<AudioTag> read(const QString&) const override { return std::nullopt; }
};

long statusKib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// Resets the peak resident size to the current one (Linux: "5" to clear_refs).
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Device {
    QTemporaryDir folders;
    std::unique_ptr<QtKeychainSecureKeyStore> keyStore;
    NoTags tags;
    std::unique_ptr<CompositionRoot> root;
    QString music;

    Device(const QUrl& service, const QString& email)
    {
        keyStore = std::make_unique<QtKeychainSecureKeyStore>(
            u"corvan-bench-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces));
        PlatformServices platform;
        platform.secureKeyStore = keyStore.get();
        platform.tagReader = &tags;
        CompositionOverrides overrides;
        overrides.apiBaseUrl = service;
        root = std::make_unique<CompositionRoot>(platform,
            AppSupportDirs {folders.filePath(u"corvan"_s), folders.filePath(u"legacy"_s)}, overrides);
        root->markFirstFramePainted();
        root->syncControllerProvider();
        AuthController& auth = root->authControllerProvider();
        if (!waitUntil([&] { return auth.state().status == AuthStatus::loggedOut; }, 30000)) {
            fail("the account session did not start");
        }
        QCoro::waitFor(auth.requestOtp(email));
        QCoro::waitFor(auth.verifyOtp(u"123456"_s, email));
        E2eeController& e2ee = root->e2eeControllerProvider();
        if (!QCoro::waitFor(e2ee.unlockWithPassword(u"a bench master password"_s, false))) {
            fail("the encryption session did not unlock");
        }
        music = folders.filePath(u"music"_s);
        QDir().mkpath(music);
    }

    ~Device()
    {
        AuthController& auth = root->authControllerProvider();
        QCoro::waitFor(auth.logout());
        root.reset();
        for (const QString& key : {u"sync.email"_s, u"sync.refresh_token"_s, u"sync.device_uid"_s}) {
            QCoro::waitFor(keyStore->remove(key));
        }
    }

    LibraryController& library() { return root->libraryControllerProvider(); }

    StorageInfo openStorage()
    {
        StorageController& storages = root->storageControllerProvider();
        waitUntil([&] { return !storages.state().isLoading; }, 10000);
        StorageInfo info;
        info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        info.path = music;
        info.name = u"music"_s;
        QCoro::waitFor(storages.addStorage(info));
        if (!waitUntil([&] { return library().isDatabaseOpen() && !library().state().isScanning; }, 60000)) {
            fail("the library did not open the storage");
        }
        return *storages.state().selected;
    }

    int count(bool (*done)(const Track&))
    {
        int n = 0;
        for (const Track& track : library().state().tracks) {
            n += done(track) ? 1 : 0;
        }
        return n;
    }
};

struct Half {
    double seconds = 0;
    double peakAboveMib = 0;
    double stallMs = 0;
};

Half measure(
    Device& device, const StorageInfo& storage, const QString& vaultId, int files, bool (*done)(const Track&))
{
    resetPeak();
    const long before = statusKib("VmRSS");
    StallMeter stalls;
    QElapsedTimer timer;
    timer.start();
    stalls.start();
    SyncController& sync = device.root->syncControllerProvider();
    QCoro::waitFor(sync.linkStorageToVault(storage, vaultId));
    if (!waitUntil([&] { return device.count(done) == files && sync.state().status != SyncStatus::syncing; },
            1800000)) {
        fail("the transfer did not finish");
    }
    Half half;
    half.seconds = double(timer.nsecsElapsed()) / 1e9;
    stalls.stop();
    half.stallMs = stalls.longestMs();
    half.peakAboveMib = double(statusKib("VmHWM") - before) / 1024.0;
    return half;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        fail("usage: content_bench <service base URL> [total MiB] [files]");
    }
    const QUrl service(QString::fromLocal8Bit(argv[1]));
    const qint64 totalMib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024;
    const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const QString email
        = u"bench-"_s + QUuid::createUuid().toString(QUuid::Id128).left(8) + u"@example.org"_s;

    Device first(service, email);
    Device second(service, email);
    const qint64 fileBytes = totalMib * 1048576 / files;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < files; ++i) {
        QFile file(first.music + u"/track-%1.mp3"_s.arg(i));
        if (!file.open(QIODevice::WriteOnly)) {
            fail("cannot write the generated files");
        }
        for (qint64 written = 0; written < fileBytes; written += chunk.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
            file.write(chunk.constData(), std::min<qint64>(chunk.size(), fileBytes - written));
        }
    }
    const StorageInfo firstStorage = first.openStorage();
    if (first.library().state().tracks.size() != files) {
        fail("the first device did not list the generated files");
    }
    const StorageInfo secondStorage = second.openStorage();
    VaultRepository& repository = first.root->vaultRepositoryProvider();
    const QString vaultId = QCoro::waitFor(repository.createVault(u"Bench"_s)).id;

    const Half upload = measure(first, firstStorage, vaultId, files,
        [](const Track& track) { return track.storageReady && track.contentSha256.has_value(); });
    const Half download = measure(
        second, secondStorage, vaultId, files, [](const Track& track) { return track.hasLocalFile; });

    const double mib = double(fileBytes) * files / 1048576.0;
    std::printf("content bytes MiB: %.0f in %d files\n", mib, files);
    std::printf("upload (content ids, sealing, upload) s: %.2f\n", upload.seconds);
    std::printf("upload MiB/s: %.1f\n", mib / upload.seconds);
    std::printf("upload peak RSS above start MiB: %.1f\n", upload.peakAboveMib);
    std::printf("upload longest event-loop stall ms: %.1f\n", upload.stallMs);
    std::printf("download (download, opening, writing) s: %.2f\n", download.seconds);
    std::printf("download MiB/s: %.1f\n", mib / download.seconds);
    std::printf("download peak RSS above start MiB: %.1f\n", download.peakAboveMib);
    std::printf("download longest event-loop stall ms: %.1f\n", download.stallMs);
    return 0;
}
