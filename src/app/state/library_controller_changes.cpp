// LibraryController: the selected storage's changes, applied one after another, and the opening of a
// storage's library (read and checked on a worker where it can be).
#include "state/library_controller.h"

#include "core/async.h"
#include "core/files.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/worker.h"
#include "services/library_database.h"
#include "state/library_controller_internal.h"

#include <QFileInfo>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace library_internal;

// ---- Storage changes -------------------------------------------------------------------------------------

QCoro::Task<> LibraryController::onStorageChanged(std::optional<StorageInfo> storage)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> applied = done->future();
    m_pendingChanges.push_back({std::move(storage), std::move(done)});
    if (!m_changesRunning) {
        runDetached(_runStorageChanges(), u"Storage change failed: "_s);
    }
    co_await applied;
}

QCoro::Task<> LibraryController::_runStorageChanges()
{
    const auto alive = m_alive.token();
    m_changesRunning = true;
    while (!m_pendingChanges.empty()) {
        PendingChange change = std::move(m_pendingChanges.front());
        m_pendingChanges.pop_front();
        try {
            co_await _applyStorageChanged(std::move(change.storage));
        } catch (const std::exception& error) {
            if (*alive && !m_disposed) {
                logLine(u"Storage change failed: "_s + QString::fromUtf8(error.what()));
            }
        }
        change.done->finish();
        if (!*alive) {
            co_return;
        }
    }
    m_changesRunning = false;
}

QCoro::Task<> LibraryController::_waitForScanToFinish()
{
    const auto alive = m_alive.token();
    for (int check = 0; check < kScanWaitChecks; ++check) {
        if (!*alive || !m_scanning) {
            co_return;
        }
        co_await QCoro::sleepFor(kScanWaitStep);
    }
}

LibraryBinding LibraryController::binding() const
{
    LibraryBinding binding;
    if (m_state.storage) {
        binding.storageId = m_state.storage->id;
        binding.storagePath = m_state.storage->path;
    }
    binding.generation = m_generation;
    return binding;
}

bool LibraryController::isBound(const LibraryBinding& binding) const
{
    return m_db && !m_changing && binding.generation == m_generation && m_state.storage
        && m_state.storage->id == binding.storageId && m_state.storage->path == binding.storagePath;
}

QCoro::Task<> LibraryController::_applyStorageChanged(std::optional<StorageInfo> storage)
{
    const auto alive = m_alive.token();
    if (m_disposed) {
        co_return;
    }
    // From here on, work bound to the storage as it was stops writing (the same storage again counts as a
    // change too: its link may be another).
    ++m_generation;
    m_changing = true;
    struct Settled {
        AliveFlag::Token alive;
        bool& changing;
        ~Settled()
        {
            if (*alive) {
                changing = false;
            }
        }
    } settled {alive, m_changing};
    m_recheckTimer.stop();
    co_await _waitForScanToFinish();
    if (!*alive || m_disposed) {
        co_return;
    }
    if (!storage) {
        _closeDatabase();
        setState(LibraryState {});
        // Done once nothing of this storage is written any more.
        co_await whenContextSaved();
        co_return;
    }

    // A context written in the background for this storage is read back as written.
    co_await whenContextSaved();
    if (!*alive || m_disposed) {
        co_return;
    }
    m_storageService.ensureStorageDirectory(storage->path);
    std::optional<OpenedLibrary> opened = co_await _readLibraryOnWorker(storage->path);
    if (!*alive || m_disposed) {
        co_return;
    }
    _openDatabase(storage->path);
    if (!opened) {
        opened.emplace();
        const LibraryContext context = m_contextStore.load(storage->path);
        opened->tracks = _normalizeTracks(_loadTracks(), storage->path);
        opened->playlists = _normalizePlaylists(_loadPlaylists());
        opened->context = _sanitizeContext(context, opened->tracks, opened->playlists);
    }

    LibraryState next;
    next.storage = storage;
    next.tracks = std::move(opened->tracks);
    next.playlists = std::move(opened->playlists);
    next.isScanning = m_state.isScanning;
    next.context = std::move(opened->context);
    opened.reset();
    ++m_generation;
    m_changing = false;
    setState(std::move(next));
    m_playlistsCurrentAt = m_db->changeCount();
    _saveContext(m_state.context);

    co_await scanIfNeeded();
    if (*alive && !m_disposed) {
        m_recheckTimer.start();
        // The library this one replaced is freed on the pool as the parts that follow the library let go
        // of it (playback's queue, the search index): once that has settled, its memory goes back to the
        // system (a few switches between two large storages would otherwise keep hundreds of MB resident).
        QTimer::singleShot(kReleaseAfterChangeMs, this, [] { releaseFreedMemorySoon(); });
    }
}

QCoro::Task<std::optional<LibraryController::OpenedLibrary>> LibraryController::_readLibraryOnWorker(
    QString storagePath)
{
    // Reading and checking every track of a large library, and reading a context whose queue names
    // all of them, takes tens of milliseconds of the event loop (a folder just linked opens again): done
    // on a worker, with a connection of its own, for a library that exists already. Its answer holds
    // only when no record needs normalising (that writes, and may move files: it stays on the event
    // loop, as does everything when the worker cannot read), this side wrote nothing to the library
    // meanwhile, and no context of this storage was saved meanwhile.
    const QString directory = m_storageService.dbDirPath(storagePath);
    if (!QFileInfo::exists(joinPath(directory, QString::fromLatin1(LibraryDatabase::fileName)))) {
        co_return std::nullopt;
    }
    const auto alive = m_alive.token();
    const LibraryDatabase* const before = m_db && m_dbDirectory == directory ? m_db.get() : nullptr;
    auto read = [directory, storagePath, store = m_contextStore]() -> std::optional<OpenedLibrary> {
        try {
            OpenedLibrary opened;
            const std::unique_ptr<LibraryDatabase> db = LibraryDatabase::open(directory);
            opened.tracks = db->allTracks();
            const bool normalTracks = std::none_of(opened.tracks.cbegin(), opened.tracks.cend(),
                [&](const Track& track) { return _needsNormalizing(track, storagePath); });
            opened.playlists = db->allPlaylists();
            const bool normalPlaylists
                = std::none_of(opened.playlists.cbegin(), opened.playlists.cend(), playlistNeedsNormalizing);
            if (!normalTracks || !normalPlaylists) {
                return std::nullopt;
            }
            opened.context = _sanitizeContext(store.load(storagePath), opened.tracks, opened.playlists);
            return opened;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // What the worker read may miss a write made here meanwhile (a folder just linked writes its first
    // outgoing operations then): read again, a few times at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const qint64 changesBefore = before ? before->changeCount() : 0;
        const quint64 savesBefore = m_contextSaves;
        QCoro::Task<std::optional<OpenedLibrary>> reading = onWorkerThread(read);
        std::optional<OpenedLibrary> opened = co_await std::move(reading);
        if (!*alive || !opened) {
            co_return std::nullopt;
        }
        const bool sameDatabase = before ? m_db.get() == before : !(m_db && m_dbDirectory == directory);
        if (!sameDatabase) {
            releaseOffEventLoop(std::move(opened->tracks));
            co_return std::nullopt;
        }
        if ((!before || before->changeCount() == changesBefore) && m_contextSaves == savesBefore) {
            co_return opened;
        }
        releaseOffEventLoop(std::move(opened->tracks));
        if (m_contextSaves != savesBefore) {
            co_await whenContextSaved();
            if (!*alive) {
                co_return std::nullopt;
            }
        }
    }
    co_return std::nullopt;
}

}  // namespace corvan
