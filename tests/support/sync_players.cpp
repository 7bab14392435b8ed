#include "sync_players.h"

#include "services/sync_api_client.h"
#include "state/auth_controller.h"

#include <QFileInfo>
#include <QUuid>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan::test {

SyncTimings fastSyncTimings()
{
    SyncTimings timings;
    timings.pollInterval = std::chrono::hours(1);
    timings.localChangeDelay = std::chrono::hours(1);  // syncs run when a test makes them
    timings.followChangeFeed = false;
    timings.minimumGap = 0ms;
    timings.stallWait = 10ms;
    timings.retrySleep = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
    return timings;
}

void SyncPlayer::start(
    const QUrl& service, const QString& email, const QString& folderName, std::optional<SyncTimings> timings)
{
    keyStore = std::make_unique<QtKeychainSecureKeyStore>(
        u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s);
    device = std::make_unique<TestDevice>(service, *keyStore, timings.value_or(fastSyncTimings()));
    sync();
    if (!device->waitUntilRestored()) {
        qFatal("the session was not restored");
    }
    device->signIn(email);
    folder = device->dirs().makeFolder(folderName);
}

void SyncPlayer::stop()
{
    device.reset();
    if (keyStore) {
        removeProgramEntries(*keyStore);
    }
    keyStore.reset();
}

void SyncPlayer::restart()
{
    device->restart();
    AuthController& auth = root().authControllerProvider();
    if (!QTest::qWaitFor([&] { return auth.state().isLoggedIn(); }, 20000)
        || !QTest::qWaitFor([&] { return library().isSettled(); }, 10000)) {
        qFatal("the player did not come back signed in");
    }
    sync();
}

StorageInfo SyncPlayer::openFolder(const QString& path, int expectedTracks)
{
    StorageInfo info;
    info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    info.path = path;
    info.name = QFileInfo(path).fileName();
    waitUntilLoaded(storages());
    waitOrThrow(storages().addStorage(info));
    if (!QTest::qWaitFor(
            [&] {
                const auto& open = library().state().storage;
                return library().isSettled() && open && open->id == info.id
                    && library().state().tracks.size() == expectedTracks;
            },
            10000)) {
        qFatal("the library did not open the folder");
    }
    return *storages().state().selected;
}

void SyncPlayer::select(const StorageInfo& storage)
{
    const QString id = storage.id;
    waitOrThrow(storages().selectStorage(current(storage)));
    if (!QTest::qWaitFor(
            [&] {
                const auto& open = library().state().storage;
                return library().isSettled() && open && open->id == id && !library().state().isScanning;
            },
            10000)) {
        qFatal("the library did not open the selected storage");
    }
}

StorageInfo SyncPlayer::current(const StorageInfo& storage)
{
    for (const StorageInfo& known : storages().state().storages) {
        if (known.id == storage.id) {
            return known;
        }
    }
    return storage;
}

bool SyncPlayer::unlock(const QString& password, bool remember)
{
    const QString given = password;
    return waitOrThrow(e2ee().unlockWithPassword(given, remember));
}

void SyncPlayer::link(const QString& vaultId)
{
    const StorageInfo storage = *storages().state().selected;
    const QString target = vaultId;
    waitOrThrow(sync().linkStorageToVault(storage, target));
    if (!QTest::qWaitFor(
            [&] { return library().isSettled() && library().state().storage->linkedVaultId == vaultId; },
            10000)) {
        qFatal("the library did not take the link");
    }
}

SyncState SyncPlayer::syncNow()
{
    SyncController& controller = sync();
    if (!QTest::qWaitFor([&] { return !controller.isSyncing(); }, 60000)) {
        qFatal("a sync did not end");
    }
    waitOrThrow(controller.syncSelectedStorage(true));
    return controller.state();
}

std::optional<Track> SyncPlayer::trackAt(const QString& path)
{
    for (const Track& track : library().state().tracks) {
        if (track.path == path) {
            return track;
        }
    }
    return std::nullopt;
}

std::optional<Playlist> SyncPlayer::playlist(const QString& uid)
{
    for (const Playlist& playlist : library().state().playlists) {
        if (playlist.playlistUid == uid) {
            return playlist;
        }
    }
    return std::nullopt;
}

QString SyncPlayer::createPlaylist(const QString& name, QList<qint64> trackIds)
{
    const QString given = name;
    waitOrThrow(library().createPlaylist(given, std::move(trackIds)));
    for (const Playlist& playlist : library().state().playlists) {
        if (playlist.name == name) {
            return playlist.playlistUid;
        }
    }
    qFatal("the playlist was not created");
    return {};
}

QList<OutboxEntry> SyncPlayer::pendingOutbox()
{
    const StorageInfo storage = *storages().state().selected;
    const QString id = storage.id;
    const QString vault = storage.linkedVaultId.value_or(QString());
    return waitOrThrow(library().pendingOutbox(id, vault));
}

Json postOperations(SyncPlayer& player, const QString& vaultId, Json operations, qint64 cursor)
{
    Json body = Json::object();
    body["cursor"] = cursor;
    body["limit"] = 500;
    if (!operations.empty()) {
        body["operations"] = std::move(operations);
    }
    const QString path = u"/v1/vaults/"_s + vaultId + u"/sync"_s;
    std::optional<Json> data = body;
    SyncApiClient::Headers headers {
        {u"Idempotency-Key"_s, QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    return waitOrThrow(
        player.root().syncApiClientProvider().postJson(path, std::move(data), std::move(headers), true));
}

Json operation(const char* type, Json payload)
{
    Json op = Json::object();
    op["type"] = type;
    op["payload"] = std::move(payload);
    return op;
}

QList<Json> allEvents(SyncPlayer& player, const QString& vaultId)
{
    QList<Json> events;
    qint64 cursor = 0;
    for (int page = 0; page < 10000; ++page) {
        const Json answer = postOperations(player, vaultId, Json::array(), cursor);
        for (const Json& event : answer.value("events", Json::array())) {
            events.append(event);
        }
        const qint64 next = answer.value("next_cursor", qint64(0));
        if (!answer.value("has_more_events", false) || next <= cursor) {
            break;
        }
        cursor = next;
    }
    return events;
}

}  // namespace corvan::test
