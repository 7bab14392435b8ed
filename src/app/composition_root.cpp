#include "composition_root.h"

#include "config/build_config.h"
#include "core/async.h"
#include "routes.h"
#include "services/app_events_repository.h"
#include "services/app_lifecycle_events_store.h"
#include "services/auth_repository.h"
#include "services/auth_session_store.h"
#include "services/crypto_context_repository.h"
#include "services/download_failure_queue_store.h"
#include "services/e2ee_crypto_service.h"
#include "services/e2ee_session_store.h"
#include "services/info_repository.h"
#include "services/sync_api_client.h"
#include "services/vault_repository.h"
#include "state/app_lifecycle_events_controller.h"
#include "state/auth_controller.h"
#include "state/content_downloads.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/locale_controller.h"
#include "state/playback_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/search_query_provider.h"
#include "state/search_results_provider.h"
#include "state/server_address_controller.h"
#include "state/storage_controller.h"
#include "state/sync_change_feed.h"
#include "state/sync_controller.h"
#include "state/track_selection_controller.h"
#include "state/update_banner_controller.h"
#include "state/vaults_controller.h"

#include <stdexcept>

namespace corvan {

CompositionRoot::CompositionRoot(
    PlatformServices platform, AppSupportDirs appSupportDirs, CompositionOverrides overrides, QObject* parent)
    : QObject(parent),
      m_platform(platform),
      m_appSupportDirs(std::move(appSupportDirs)),
      m_overrides(std::move(overrides))
{
    m_firstFrame.start();
}

CompositionRoot::~CompositionRoot()
{
    // The library goes before the storage holder: its hook must not outlive it.
    if (m_storageController) {
        m_storageController->beforeDeletingStorageData = nullptr;
    }
}

void CompositionRoot::markFirstFramePainted()
{
    if (!m_firstFrame.future().isFinished()) {
        m_firstFrame.finish();
    }
}

E2eeCryptoService& CompositionRoot::e2eeCryptoServiceProvider()
{
    return lazy(m_e2eeCryptoService, [] { return std::make_unique<E2eeCryptoService>(); });
}

StorageController& CompositionRoot::storageControllerProvider()
{
    return lazy(m_storageController, [this] {
        return std::make_unique<StorageController>(AppSettingsStore(m_appSupportDirs), StorageService());
    });
}

LibraryController& CompositionRoot::libraryControllerProvider()
{
    return lazy(m_libraryController, [this] {
        if (m_platform.tagReader == nullptr) {
            throw std::logic_error("The library needs a registered tag reader.");
        }
        StorageController& storage = storageControllerProvider();
        auto library = std::make_unique<LibraryController>(*m_platform.tagReader);
        LibraryController* target = library.get();
        if (storage.state().selected) {
            runDetached(target->onStorageChanged(storage.state().selected),
                QStringLiteral("Storage change failed: "));
        }
        // Follows the replacements of the storage state, not the selection signal that comes after each
        // one: this entry may be created while a replacement is being announced (the router's redirect
        // builds the home screen), and a connection made then does not get that replacement again.
        QObject::connect(&storage, &StorageController::stateChanged, target,
            [target](const StorageState& previous, const StorageState& next) {
                if (previous.selected != next.selected) {
                    runDetached(
                        target->onStorageChanged(next.selected), QStringLiteral("Storage change failed: "));
                }
            });
        // Local changes go out at once rather than at the next tick (the sync controller exists from the
        // first frame; without it there is nothing to tell).
        QObject::connect(target, &LibraryController::localChangesQueued, target, [this] {
            if (m_syncController) {
                m_syncController->onLocalChangesQueued();
            }
        });
        // A forgotten storage's meta folder is deleted only once the library has let go of it.
        storage.beforeDeletingStorageData
            = [target](QStringList paths) { return target->releaseStorages(paths); };
        return library;
    });
}

PlaybackController& CompositionRoot::playbackControllerProvider()
{
    return lazy(m_playbackController, [this] {
        CorvanAudioHandler& handler = audioHandlerProvider();
        return std::make_unique<PlaybackController>(
            libraryControllerProvider(), handler, contentDownloadsProvider());
    });
}

LocaleController& CompositionRoot::localeControllerProvider()
{
    return lazy(m_localeController,
        [this] { return std::make_unique<LocaleController>(LocaleSettingsStore(m_appSupportDirs)); });
}

SearchQuery& CompositionRoot::searchQueryProvider()
{
    return lazy(m_searchQuery, [] { return std::make_unique<SearchQuery>(); });
}

SearchResultsController& CompositionRoot::searchResultsProvider()
{
    return lazy(m_searchResults, [this] {
        return std::make_unique<SearchResultsController>(libraryControllerProvider(), searchQueryProvider());
    });
}

Router& CompositionRoot::routerProvider()
{
    return lazy(m_router, [this] { return std::make_unique<Router>(storageControllerProvider()); });
}

TrackSelectionController& CompositionRoot::trackSelectionProvider()
{
    return lazy(m_trackSelection, [] { return std::make_unique<TrackSelectionController>(); });
}

PlaylistSelectionController& CompositionRoot::playlistSelectionProvider()
{
    return lazy(m_playlistSelection, [] { return std::make_unique<PlaylistSelectionController>(); });
}

CorvanAudioHandler& CompositionRoot::audioHandlerProvider()
{
    if (m_overrides.audioHandler == nullptr) {
        throw std::logic_error("Audio handler must be overridden in main.");
    }
    return *m_overrides.audioHandler;
}

QUrl CompositionRoot::webBaseUrl()
{
    if (m_overrides.webBaseUrl) {
        return *m_overrides.webBaseUrl;
    }
    if (const QUrl configured = BuildConfig::webBaseUrl(); !configured.isEmpty()) {
        return configured;
    }
    // The service serves the pages itself, under its address.
    QUrl page = serverAddressControllerProvider().state().url;
    if (!page.path().endsWith(u'/')) {
        page.setPath(page.path(QUrl::FullyEncoded) + u'/', QUrl::StrictMode);
    }
    return page;
}

ServerAddressController& CompositionRoot::serverAddressControllerProvider()
{
    return lazy(m_serverAddress, [this] {
        return std::make_unique<ServerAddressController>(AppSettingsStore(m_appSupportDirs),
            m_overrides.apiBaseUrl.value_or(BuildConfig::apiBaseUrl()),
            ServerAddressController::Dependencies {
                [this]() -> AuthController& { return authControllerProvider(); },
                [this]() -> StorageController& { return storageControllerProvider(); },
                [this]() -> SyncController& { return syncControllerProvider(); }});
    });
}

SyncApiClient& CompositionRoot::syncApiClientProvider()
{
    return lazy(m_syncApiClient, [this] {
        ServerAddressController& server = serverAddressControllerProvider();
        auto client = std::make_unique<SyncApiClient>(server.state().url);
        client->setServer(server.state().url, server.pinnedCertificate());
        SyncApiClient* target = client.get();
        QObject::connect(&server, &ServerAddressController::stateChanged, target,
            [target, &server](const ServerAddressState&, const ServerAddressState& next) {
                target->setServer(next.url, server.pinnedCertificate());
            });
        return client;
    });
}

AuthSessionStore& CompositionRoot::authSessionStoreProvider()
{
    return lazy(
        m_authSessionStore, [this] { return std::make_unique<AuthSessionStore>(m_platform.secureKeyStore); });
}

AuthRepository& CompositionRoot::authRepositoryProvider()
{
    return lazy(
        m_authRepository, [this] { return std::make_unique<AuthRepository>(syncApiClientProvider()); });
}

AuthController& CompositionRoot::authControllerProvider()
{
    return lazy(m_authController, [this] {
        return std::make_unique<AuthController>(authRepositoryProvider(), authSessionStoreProvider(),
            syncApiClientProvider(), firstFramePainted(), m_overrides.authClock);
    });
}

InfoRepository& CompositionRoot::infoRepositoryProvider()
{
    return lazy(
        m_infoRepository, [this] { return std::make_unique<InfoRepository>(syncApiClientProvider()); });
}

AppEventsRepository& CompositionRoot::appEventsRepositoryProvider()
{
    return lazy(m_appEventsRepository,
        [this] { return std::make_unique<AppEventsRepository>(syncApiClientProvider()); });
}

AppLifecycleEventsStore& CompositionRoot::appLifecycleEventsStoreProvider()
{
    return lazy(m_appLifecycleEventsStore,
        [this] { return std::make_unique<AppLifecycleEventsStore>(m_appSupportDirs); });
}

AppLifecycleEventsController& CompositionRoot::appLifecycleEventsControllerProvider()
{
    return lazy(m_appLifecycleEventsController, [this] {
        return std::make_unique<AppLifecycleEventsController>(
            appEventsRepositoryProvider(), appLifecycleEventsStoreProvider(), firstFramePainted());
    });
}

UpdateBannerController& CompositionRoot::updateBannerControllerProvider()
{
    return lazy(m_updateBannerController, [this] {
        auto controller = std::make_unique<UpdateBannerController>(
            infoRepositoryProvider(), m_platform.appVersion, m_platform.urlOpener, webBaseUrl());
        UpdateBannerController* target = controller.get();
        listen(
            authControllerProvider(), target,
            [target](const AuthState& auth) { target->handleAuthState(auth); }, true);
        listen(serverAddressControllerProvider(), target,
            [this, target](const ServerAddressState&) { target->setHomePage(webBaseUrl()); });
        return controller;
    });
}

VaultRepository& CompositionRoot::vaultRepositoryProvider()
{
    return lazy(
        m_vaultRepository, [this] { return std::make_unique<VaultRepository>(syncApiClientProvider()); });
}

VaultsController& CompositionRoot::vaultsControllerProvider()
{
    return lazy(m_vaultsController, [this] {
        AuthController& auth = authControllerProvider();
        auto controller = std::make_unique<VaultsController>(auth, vaultRepositoryProvider());
        VaultsController* target = controller.get();
        listen(auth, target, [target](const AuthState& next) { target->handleAuthState(next); });
        return controller;
    });
}

CryptoContextRepository& CompositionRoot::cryptoContextRepositoryProvider()
{
    return lazy(m_cryptoContextRepository,
        [this] { return std::make_unique<CryptoContextRepository>(syncApiClientProvider()); });
}

E2eeSessionStore& CompositionRoot::e2eeSessionStoreProvider()
{
    return lazy(
        m_e2eeSessionStore, [this] { return std::make_unique<E2eeSessionStore>(m_platform.secureKeyStore); });
}

E2eeController& CompositionRoot::e2eeControllerProvider()
{
    return lazy(m_e2eeController, [this] {
        AuthController& auth = authControllerProvider();
        auto controller = std::make_unique<E2eeController>(
            auth, cryptoContextRepositoryProvider(), e2eeCryptoServiceProvider(), e2eeSessionStoreProvider());
        QObject::connect(
            &auth, &AuthController::stateChanged, controller.get(), &E2eeController::handleAuthChange);
        // A typed password is checked against what the account's server storages hold sealed.
        controller->setSealedSampleSource(
            [this] { return syncControllerProvider()._sealedSamplesOfAccount(); });
        return controller;
    });
}

SyncController& CompositionRoot::syncControllerProvider()
{
    return lazy(m_syncController, [this] {
        auto controller = std::make_unique<SyncController>(
            SyncController::Dependencies {storageControllerProvider(), authControllerProvider(),
                [this]() -> LibraryController& { return libraryControllerProvider(); },
                [this]() -> VaultsController& { return vaultsControllerProvider(); },
                [this]() -> E2eeController& { return e2eeControllerProvider(); },
                [this]() -> VaultRepository& { return vaultRepositoryProvider(); }},
            m_overrides.syncTimings.value_or(SyncTimings {}));
        controller->setContentTransfer({[this]() -> ContentDownloads& { return contentDownloadsProvider(); },
            [this]() -> DownloadFailureQueueStore& { return downloadFailureQueueStoreProvider(); }});
        if (m_overrides.syncTimings.value_or(SyncTimings {}).followChangeFeed) {
            // News from the service's change feed wakes the sync; it lives as long as the controller.
            new SyncChangeFeed(
                SyncChangeFeed::Dependencies {authControllerProvider(), storageControllerProvider(),
                    *controller, [this]() -> LibraryController& { return libraryControllerProvider(); },
                    [this]() -> VaultRepository& { return vaultRepositoryProvider(); },
                    [this]() -> InfoRepository& { return infoRepositoryProvider(); }},
                SyncChangeFeedTimings {}, controller.get());
        }
        return controller;
    });
}

ContentDownloads& CompositionRoot::contentDownloadsProvider()
{
    return lazy(m_contentDownloads, [this] {
        return std::make_unique<ContentDownloads>(
            ContentDownloads::Dependencies {[this]() -> AuthController& { return authControllerProvider(); },
                [this]() -> VaultRepository& { return vaultRepositoryProvider(); },
                [this]() -> E2eeController& { return e2eeControllerProvider(); },
                [this]() -> LibraryController& { return libraryControllerProvider(); },
                [this](const SyncApiException& error, const QString& vaultId) {
                    syncControllerProvider().registerRateLimitFromError(error, vaultId);
                }});
    });
}

DownloadFailureQueueStore& CompositionRoot::downloadFailureQueueStoreProvider()
{
    return lazy(m_downloadFailureQueueStore,
        [this] { return std::make_unique<DownloadFailureQueueStore>(m_appSupportDirs); });
}

}  // namespace corvan
