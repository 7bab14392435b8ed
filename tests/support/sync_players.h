#pragma once

#include "test_device.h"
#include "test_support.h"

#include "core/json.h"
#include "models/sync_models.h"
#include "qtkeychain_secure_key_store.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace corvan {

inline char* toString(const SyncState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace test {

// Sync timings for tests: nothing waits for a product timer (no tick, no gap, no retry waits).
SyncTimings fastSyncTimings();

// One installation of the player signed in to an account of the project's sync service on loopback, with
// a key store of its own (real Secret Service, throwaway namespace) and a music folder.
struct SyncPlayer {
    std::unique_ptr<QtKeychainSecureKeyStore> keyStore;
    std::unique_ptr<TestDevice> device;
    QString folder;

    // Starts the player (with fastSyncTimings() unless given), signs it in as `email` and makes its folder
    // `folderName` (not yet added).
    void start(const QUrl& service, const QString& email, const QString& folderName,
        std::optional<SyncTimings> timings = std::nullopt);
    // Ends the player and removes everything it wrote to the key store.
    void stop();
    // The program ends and starts again (folders and key store stay); waits until it is signed in again and
    // its library is open.
    void restart();

    CompositionRoot& root() { return device->root(); }
    SyncController& sync() { return root().syncControllerProvider(); }
    LibraryController& library() { return root().libraryControllerProvider(); }
    StorageController& storages() { return root().storageControllerProvider(); }
    E2eeController& e2ee() { return root().e2eeControllerProvider(); }

    // Adds a folder as a storage, selects it and waits until its library is open with `expectedTracks`.
    StorageInfo openFolder(const QString& path, int expectedTracks);
    StorageInfo openFolder(int expectedTracks) { return openFolder(folder, expectedTracks); }
    // Selects a storage that was added before and waits until its library is open.
    void select(const StorageInfo& storage);
    // The storage's record as the storage list holds it now (its link may have changed since `storage`).
    StorageInfo current(const StorageInfo& storage);
    bool unlock(const QString& password, bool remember = false);
    // Links the selected storage to the server storage and waits until the library has the link.
    void link(const QString& vaultId);
    // One full sync that starts now (after one already running has ended): its resulting state.
    SyncState syncNow();

    std::optional<Track> track(const QString& uid) { return library().findTrackByUid(uid); }
    std::optional<Track> trackAt(const QString& path);
    std::optional<Playlist> playlist(const QString& uid);
    QString createPlaylist(const QString& name, QList<qint64> trackIds);
    // The pending operations of the selected storage for its server storage.
    QList<OutboxEntry> pendingOutbox();
};

// A sync exchange made with the player's session as a third party of the account would: plain operations
// sent as given. Its answer.
Json postOperations(SyncPlayer& player, const QString& vaultId, Json operations, qint64 cursor = 0);
Json operation(const char* type, Json payload);
// Every event of the server storage, read from the beginning with the player's session.
QList<Json> allEvents(SyncPlayer& player, const QString& vaultId);

}  // namespace test
}  // namespace corvan
