#include "composition_root.h"

#include "core/async.h"
#include "routes.h"
#include "services/e2ee_crypto_service.h"
#include "state/library_controller.h"
#include "state/locale_controller.h"
#include "state/playback_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/search_query_provider.h"
#include "state/search_results_provider.h"
#include "state/storage_controller.h"
#include "state/track_downloads.h"
#include "state/track_selection_controller.h"

#include <stdexcept>

namespace corvan {

CompositionRoot::CompositionRoot(
    PlatformServices platform, AppSupportDirs appSupportDirs, CompositionOverrides overrides, QObject* parent)
    : QObject(parent),
      m_platform(platform),
      m_appSupportDirs(std::move(appSupportDirs)),
      m_overrides(overrides)
{
}

CompositionRoot::~CompositionRoot()
{
    // The library goes before the storage holder: its hook must not outlive it.
    if (m_storageController) {
        m_storageController->beforeDeletingStorageData = nullptr;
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
        // Downloading before play needs an account session; until one exists no track can be fetched.
        m_trackDownloads = std::make_unique<NoTrackDownloads>();
        return std::make_unique<PlaybackController>(libraryControllerProvider(), handler, *m_trackDownloads);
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

}  // namespace corvan
