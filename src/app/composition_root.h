#pragma once

#include "core/app_support_dirs.h"
#include "platform/platform_services.h"
#include "state/sync_controller.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace corvan {

class AppEventsRepository;
class AppLifecycleEventsController;
class AppLifecycleEventsStore;
class AuthController;
class AuthRepository;
class AuthSessionStore;
class CorvanAudioHandler;
class CryptoContextRepository;
class E2eeController;
class E2eeSessionStore;
class SyncController;
class VaultRepository;
class VaultsController;
class InfoRepository;
class ServerAddressController;
class SyncApiClient;
class UpdateBannerController;
class LibraryController;
class ContentDownloads;
class DownloadFailureQueueStore;
class PlaybackController;
class PlaylistSelectionController;
class E2eeCryptoService;
class LocaleController;
class Router;
class SearchQuery;
class SearchResultsController;
class StorageController;
class TrackSelectionController;

// Calls `callback(next)` on every state replacement of `source` (and once at once with the current
// state when `fireImmediately`). The connection lives as long as `receiver`.
template <class Holder, class Callback>
void listen(Holder& source, QObject* receiver, Callback callback, bool fireImmediately = false)
{
    if (fireImmediately) {
        callback(source.state());
    }
    QObject::connect(&source, &Holder::stateChanged, receiver,
        [callback](const auto& /*previous*/, const auto& next) { callback(next); });
}

// Entries supplied from outside the root at start.
struct CompositionOverrides {
    // The media-session handler created at start; the one entry that must be supplied from outside.
    CorvanAudioHandler* audioHandler = nullptr;
    // In place of the build settings, for tests and benchmarks that bring their own service on loopback.
    // The API address is the default that a sync server the user chose replaces.
    std::optional<QUrl> apiBaseUrl = std::nullopt;
    std::optional<QUrl> webBaseUrl = std::nullopt;
    // The account session's clock (code cool-downs, token expiry), for tests that move time on.
    std::function<QDateTime()> authClock = {};
    // In place of the sync engine's product timings, for tests that must not wait 20 s for a tick.
    std::optional<SyncTimings> syncTimings = std::nullopt;
};

// Every shared object and state holder of the program, each created on first use and kept for the whole
// run. Entries are declared after the entries they depend on, so destruction runs dependents first.
class CompositionRoot final : public QObject {
    Q_OBJECT

public:
    CompositionRoot(PlatformServices platform, AppSupportDirs appSupportDirs,
        CompositionOverrides overrides = {}, QObject* parent = nullptr);
    ~CompositionRoot() override;

    const PlatformServices& platform() const { return m_platform; }
    const AppSupportDirs& appSupportDirs() const { return m_appSupportDirs; }
    // The web site's home page (the consent and privacy pages lie beside it): the build's address when
    // it names one (or the override), else the sync server in use, so it follows a change of server.
    QUrl webBaseUrl();

    // The one encryption service; stateless, shared by whoever seals or opens.
    E2eeCryptoService& e2eeCryptoServiceProvider();
    StorageController& storageControllerProvider();
    // Opens the selected storage at creation and follows every change of the selection.
    LibraryController& libraryControllerProvider();
    LocaleController& localeControllerProvider();
    // The search text, written by the home screen; initially empty.
    SearchQuery& searchQueryProvider();
    // Results of the search text over the library, from a background worker started at creation.
    SearchResultsController& searchResultsProvider();
    Router& routerProvider();
    // The tracks and the playlists picked on the home screen; both start empty.
    TrackSelectionController& trackSelectionProvider();
    PlaylistSelectionController& playlistSelectionProvider();
    PlaybackController& playbackControllerProvider();
    // Whether the start-up supplied the media-session handler (a build without an audio player has none).
    bool hasAudioHandler() const { return m_overrides.audioHandler != nullptr; }
    // Throws std::logic_error "Audio handler must be overridden in main." without the start-up override.
    CorvanAudioHandler& audioHandlerProvider();

    // The sync server in use: the user's choice, else the build's API base URL (or its override).
    ServerAddressController& serverAddressControllerProvider();
    // The one client of the sync service; follows the sync server setting.
    SyncApiClient& syncApiClientProvider();
    AuthSessionStore& authSessionStoreProvider();
    AuthRepository& authRepositoryProvider();
    // Restores the stored session once the first frame has been painted.
    AuthController& authControllerProvider();
    InfoRepository& infoRepositoryProvider();
    AppEventsRepository& appEventsRepositoryProvider();
    AppLifecycleEventsStore& appLifecycleEventsStoreProvider();
    // Sends the first-open event, if still due, once the first frame has been painted.
    AppLifecycleEventsController& appLifecycleEventsControllerProvider();
    // Follows the account state from creation on; checks the version once the device id is known.
    UpdateBannerController& updateBannerControllerProvider();
    VaultRepository& vaultRepositoryProvider();
    // The server-storage list; follows the account state from creation on.
    VaultsController& vaultsControllerProvider();
    CryptoContextRepository& cryptoContextRepositoryProvider();
    E2eeSessionStore& e2eeSessionStoreProvider();
    // The encryption session; follows the account state from creation on.
    E2eeController& e2eeControllerProvider();
    // The sync of the selected storage and its linkage; reads the library and the server-storage list
    // only when an operation needs them.
    SyncController& syncControllerProvider();
    // The one failed-download queue of the process.
    DownloadFailureQueueStore& downloadFailureQueueStoreProvider();
    // Brings content from the service into the storage folder: for the sync passes and as playback's
    // download before play. Reads the account, the encryption session and the library only when a
    // download needs them.
    ContentDownloads& contentDownloadsProvider();

    // Finished once the root view has painted its first frame. Work that talks to the key store or the
    // service at start waits for it, so start-up never waits on them.
    QFuture<void> firstFramePainted() const { return m_firstFrame.future(); }
    // Called by the root view after its first paint (and by tests that run without one).
    void markFirstFramePainted();

private:
    template <class T, class Make>
    T& lazy(std::unique_ptr<T>& slot, Make make)
    {
        if (!slot) {
            slot = make();
        }
        return *slot;
    }

    PlatformServices m_platform;
    AppSupportDirs m_appSupportDirs;
    CompositionOverrides m_overrides;
    QPromise<void> m_firstFrame;

    std::unique_ptr<E2eeCryptoService> m_e2eeCryptoService;
    std::unique_ptr<StorageController> m_storageController;
    std::unique_ptr<LibraryController> m_libraryController;
    std::unique_ptr<PlaybackController> m_playbackController;
    std::unique_ptr<LocaleController> m_localeController;
    std::unique_ptr<SearchQuery> m_searchQuery;
    std::unique_ptr<SearchResultsController> m_searchResults;
    std::unique_ptr<Router> m_router;
    std::unique_ptr<TrackSelectionController> m_trackSelection;
    std::unique_ptr<PlaylistSelectionController> m_playlistSelection;
    std::unique_ptr<ServerAddressController> m_serverAddress;
    std::unique_ptr<SyncApiClient> m_syncApiClient;
    std::unique_ptr<AuthSessionStore> m_authSessionStore;
    std::unique_ptr<AuthRepository> m_authRepository;
    std::unique_ptr<AuthController> m_authController;
    std::unique_ptr<InfoRepository> m_infoRepository;
    std::unique_ptr<AppEventsRepository> m_appEventsRepository;
    std::unique_ptr<AppLifecycleEventsStore> m_appLifecycleEventsStore;
    std::unique_ptr<AppLifecycleEventsController> m_appLifecycleEventsController;
    std::unique_ptr<UpdateBannerController> m_updateBannerController;
    std::unique_ptr<VaultRepository> m_vaultRepository;
    std::unique_ptr<VaultsController> m_vaultsController;
    std::unique_ptr<CryptoContextRepository> m_cryptoContextRepository;
    std::unique_ptr<E2eeSessionStore> m_e2eeSessionStore;
    std::unique_ptr<E2eeController> m_e2eeController;
    std::unique_ptr<DownloadFailureQueueStore> m_downloadFailureQueueStore;
    std::unique_ptr<SyncController> m_syncController;
    // Last: destroyed first, while everything its downloads use still exists.
    std::unique_ptr<ContentDownloads> m_contentDownloads;
};

}  // namespace corvan
