#include "state/library_controller.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/worker.h"
#include "services/library_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Writes one context file; the failure's text, or nothing. Runs on a pool thread.
std::optional<QString> writeContextFile(
    const LibraryContextStore& store, const QString& storagePath, const LibraryContext& context)
{
    try {
        store.save(storagePath, context);
    } catch (const FileSystemError& error) {
        return error.message();
    }
    return std::nullopt;
}

// What _normalizePlaylists would change: a missing uid, or a time of change under one millisecond (never
// set).
bool playlistNeedsNormalizing(const Playlist& playlist)
{
    return playlist.playlistUid.isEmpty() || toMicros(playlist.updatedAt) < 1000;
}

// How often and how long a storage change or disposal waits for a running scan (200 × 25 ms = 5 s).
constexpr int kScanWaitChecks = 200;
constexpr std::chrono::milliseconds kScanWaitStep {25};
// How long after a storage change the memory the previous library held is handed back.
constexpr int kReleaseAfterChangeMs = 3000;

}  // namespace

QString describe(const LibraryState& state)
{
    return u"LibraryState(storage=%1, tracks=%2, playlists=%3, isScanning=%4, queue=%5, index=%6)"_s
        .arg(state.storage ? state.storage->path : u"none"_s)
        .arg(state.tracks.size())
        .arg(state.playlists.size())
        .arg(state.isScanning ? u"true"_s : u"false"_s)
        .arg(state.context.queueIds.size())
        .arg(state.context.currentIndex);
}

LibraryController::LibraryController(const TagReader& tagReader, StorageService storageService,
    LibraryContextStore contextStore, QObject* parent)
    : QObject(parent),
      m_tagReader(tagReader),
      m_storageService(storageService),
      m_contextStore(contextStore)
{
    m_publishTimer.setSingleShot(true);
    m_publishTimer.setInterval(publishGatherMs);
    connect(&m_publishTimer, &QTimer::timeout, this,
        [this] { runDetached(publishGathered(), u"Library update failed: "_s); });
    m_recheckTimer.setInterval(recheckIntervalMs);
    connect(&m_recheckTimer, &QTimer::timeout, this, [this] {
        runDetached(scanIfNeeded(), u"Scan failed: "_s);
        runDetached(_checkpointOnWorker(), u"Database checkpoint failed: "_s);
    });
}

LibraryController::~LibraryController()
{
    m_tagWork.cancel();
    m_tagWork.waitForFinished();
    // The newest context of each storage reaches its file, after the write under way.
    m_contextWriting.waitForFinished();
    for (const ContextWrite& write : std::as_const(m_contextWrites)) {
        if (const auto failure = writeContextFile(m_contextStore, write.storagePath, write.context)) {
            logLine(u"Context save failed: "_s + *failure);
        }
    }
}

void LibraryController::setState(LibraryState next, bool tracksDiffer)
{
    // Two lists of 100k records compare record by record unless they share their data: skipped when the
    // caller knows already that they differ.
    if (m_disposed || (!tracksDiffer && next == m_state)) {
        return;
    }
    LibraryState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
    releaseOffEventLoop(std::move(previous.tracks));
}

void LibraryController::setScanning(bool scanning)
{
    m_scanning = scanning;
    LibraryState next = m_state;
    next.isScanning = scanning;
    setState(std::move(next));
}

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

// ---- Database ------------------------------------------------------------------------------------------

void LibraryController::_verifyDbDirectoryWritable(const QString& directory)
{
    const QString probe = joinPath(directory, u".write_probe_"_s + QString::number(toMicros(nowTimestamp())));
    QFile file(probe);
    const auto fail = [&](int error) {
        QString message = u"Storage metadata directory is not writable: "_s + directory;
        if (error != 0) {
            message += u" ("_s + QString::fromLocal8Bit(std::strerror(error)) + u')';
        }
        throw FileSystemError(message);
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        fail(errno);
    }
    const bool written = file.write("ok", 2) == 2 && file.flush() && ::fsync(file.handle()) == 0;
    const int error = errno;
    file.close();
    if (!written) {
        QFile::remove(probe);
        fail(error);
    }
    if (!QFile::remove(probe)) {
        fail(errno);
    }
}

void LibraryController::_openDatabase(const QString& storagePath)
{
    const QString directory = m_storageService.dbDirPath(storagePath);
    if (m_db && m_dbDirectory == directory) {
        return;
    }
    _closeDatabase();
    m_playlistsCurrentAt = -1;
    if (!QDir().mkpath(directory)) {
        throw FileSystemError(u"Storage metadata directory is not writable: "_s + directory);
    }
    _verifyDbDirectoryWritable(directory);
    m_db = LibraryDatabase::open(directory);
    m_db->leaveCheckpointsToWorkers();
    m_dbDirectory = directory;
}

QCoro::Task<> LibraryController::_checkpointOnWorker()
{
    if (m_checkpointRunning || !m_db || m_dbDirectory.isEmpty()) {
        co_return;
    }
    const QString directory = m_dbDirectory;
    const QString log = joinPath(directory, QString::fromLatin1(LibraryDatabase::fileName)) + u"-wal"_s;
    if (QFileInfo(log).size() < checkpointLogBytes) {
        co_return;
    }
    const auto alive = m_alive.token();
    m_checkpointRunning = true;
    ++m_workerWrites;
    auto move = [directory] {
        LibraryDatabase::open(directory)->checkpoint();
        return true;
    };
    QCoro::Task<bool> moving = onWorkerThread(std::move(move));
    std::exception_ptr failure;
    try {
        co_await std::move(moving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive) {
        m_checkpointRunning = false;
        --m_workerWrites;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void LibraryController::_closeDatabase()
{
    m_playlistsCurrentAt = -1;
    _flushContentHashes();
    ++m_generation;
    m_upsertsInFlight.clear();
    // Forget first: work started meanwhile finds no open database and does nothing.
    m_syncBatch.reset();
    m_syncRelaxed.reset();
    std::unique_ptr<LibraryDatabase> db = std::move(m_db);
    m_dbDirectory.clear();
    db.reset();
}

QList<Track> LibraryController::_loadTracks()
{
    return m_db ? m_db->allTracks() : QList<Track> {};
}

QList<Playlist> LibraryController::_loadPlaylists()
{
    return m_db ? m_db->allPlaylists() : QList<Playlist> {};
}

// ---- Normalisation -------------------------------------------------------------------------------------

QList<Track> LibraryController::_normalizeTracks(QList<Track> tracks, const QString& storageRoot)
{
    if (!m_db || tracks.isEmpty()) {
        return tracks;
    }
    QList<Track> changed;
    for (const Track& original : std::as_const(tracks)) {
        Track track = original;
        track.path = _normalizeTrackPath(track.path, storageRoot);
        const std::optional<QString> migrated = _migrateEncryptedTrackPath(track, storageRoot);
        if (migrated && !migrated->isEmpty()) {
            track.path = *migrated;
        }
        const bool newUid = track.trackUid.isEmpty();
        if (newUid) {
            track.trackUid = newUuid();
        }
        _normalizeNames(track);
        if (track.path != original.path || (migrated && !migrated->isEmpty()) || newUid
            || track.title != original.title || track.artist != original.artist) {
            changed.append(track);
        }
    }
    if (changed.isEmpty()) {
        return tracks;
    }
    m_db->putTracks(changed);
    return m_db->allTracks();
}

QList<Playlist> LibraryController::_normalizePlaylists(QList<Playlist> playlists)
{
    if (!m_db) {
        return playlists;
    }
    QList<Playlist> changed;
    for (Playlist playlist : std::as_const(playlists)) {
        bool isChanged = false;
        if (playlist.playlistUid.isEmpty()) {
            playlist.playlistUid = newUuid();
            isChanged = true;
        }
        // Under one millisecond counts as never set.
        if (toMicros(playlist.updatedAt) < 1000) {
            playlist.updatedAt = playlist.createdAt;
            isChanged = true;
        }
        if (isChanged) {
            changed.append(playlist);
        }
    }
    if (changed.isEmpty()) {
        return playlists;
    }
    m_db->putPlaylists(changed);
    return m_db->allPlaylists();
}

std::optional<Playlist> LibraryController::_playlistForEdit(qint64 playlistId)
{
    // The state's copy is the stored record as long as nothing was written since the state's playlists
    // were read or written (parsing a playlist of thousands of entries costs milliseconds).
    if (m_db->changeCount() == m_playlistsCurrentAt) {
        const auto held = std::find_if(m_state.playlists.cbegin(), m_state.playlists.cend(),
            [&](const Playlist& playlist) { return playlist.id == playlistId; });
        if (held != m_state.playlists.cend()) {
            return *held;
        }
    }
    return m_db->playlist(playlistId);
}

void LibraryController::_publishWrittenPlaylist(const Playlist& written)
{
    // The record as written is what a reload would read back; the others are as the state holds them.
    // (Reading every playlist again parses every entry of every playlist: milliseconds for a large one.)
    const auto place = std::find_if(m_state.playlists.cbegin(), m_state.playlists.cend(),
        [&](const Playlist& playlist) { return playlist.id == written.id; });
    if (place == m_state.playlists.cend() || playlistNeedsNormalizing(written)
        || place->createdAt != written.createdAt) {
        _reloadPlaylistsIntoState();
        return;
    }
    LibraryState next = m_state;
    next.playlists[place - m_state.playlists.cbegin()] = written;
    setState(std::move(next));
    m_playlistsCurrentAt = m_db->changeCount();
}

void LibraryController::_reloadPlaylistsIntoState()
{
    LibraryState next = m_state;
    next.playlists = _normalizePlaylists(_loadPlaylists());
    setState(std::move(next));
    m_playlistsCurrentAt = m_db ? m_db->changeCount() : -1;
}

// ---- Context -------------------------------------------------------------------------------------------

LibraryContext LibraryController::_sanitizeContext(
    LibraryContext context, const QList<Track>& tracks, const QList<Playlist>& playlists)
{
    QSet<qint64> trackIds;
    trackIds.reserve(tracks.size());
    for (const Track& track : tracks) {
        trackIds.insert(track.id);
    }
    return _sanitizeContext(std::move(context), trackIds, playlists);
}

LibraryContext LibraryController::_sanitizeContext(
    LibraryContext context, const QSet<qint64>& trackIds, const QList<Playlist>& playlists)
{
    QList<qint64> queue;
    queue.reserve(context.queueIds.size());
    for (const qint64 id : std::as_const(context.queueIds)) {
        if (trackIds.contains(id)) {
            queue.append(id);
        }
    }
    context.queueIds = queue;
    context.currentIndex = queue.isEmpty() ? 0 : std::clamp(context.currentIndex, 0, int(queue.size()) - 1);
    if (context.scope.type == ScopeType::playlist) {
        const bool exists = context.scope.playlistId
            && std::any_of(playlists.begin(), playlists.end(),
                [&](const Playlist& playlist) { return playlist.id == *context.scope.playlistId; });
        if (!exists) {
            context.scope = PlaybackScope::allTracks();
        }
    }
    if (context.lastPlayedTrackId && !trackIds.contains(*context.lastPlayedTrackId)) {
        context.lastPlayedTrackId.reset();
    }
    return context;
}

void LibraryController::_saveContext(const LibraryContext& context)
{
    if (!m_state.storage) {
        return;
    }
    ++m_contextSaves;
    const QString& path = m_state.storage->path;
    const auto waiting = std::find_if(m_contextWrites.begin(), m_contextWrites.end(),
        [&](const ContextWrite& write) { return write.storagePath == path; });
    if (waiting != m_contextWrites.end()) {
        waiting->context = context;
    } else {
        m_contextWrites.append({path, context});
    }
    if (!m_contextWriterRunning) {
        runDetached(_writeContextFiles(), u"Context save failed: "_s);
    }
}

QCoro::Task<> LibraryController::_writeContextFiles()
{
    const auto alive = m_alive.token();
    m_contextWriterRunning = true;
    while (!m_contextWrites.isEmpty()) {
        const ContextWrite write = m_contextWrites.takeFirst();
        m_contextWriting
            = QtConcurrent::run(writeContextFile, m_contextStore, write.storagePath, write.context);
        QFuture<std::optional<QString>> writing = m_contextWriting;
        const std::optional<QString> failure = co_await writing;
        if (!*alive) {
            co_return;
        }
        if (failure) {
            logLine(u"Context save failed: "_s + *failure);
        }
    }
    m_contextWriterRunning = false;
    for (const auto& waiter : std::exchange(m_contextSavedWaiters, {})) {
        waiter->finish();
    }
}

QCoro::Task<> LibraryController::whenContextSaved()
{
    if (!m_contextWriterRunning) {
        co_return;
    }
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    m_contextSavedWaiters.append(waiter);
    QFuture<void> saved = waiter->future();
    co_await saved;
}

LibraryController::ReadBack LibraryController::_readBack(LibraryDatabase& db, const QList<Track>& known)
{
    ReadBack back;
    back.tracks = db.allTracks();
    back.trackIds.reserve(back.tracks.size());
    for (const Track& track : std::as_const(back.tracks)) {
        back.trackIds.insert(track.id);
    }
    // Records read again that hold what the library holds already stay the library's own list: the
    // state then compares equal at once, and nothing that follows the library works for nothing.
    back.knownData = known.constData();
    back.knownSize = known.size();
    back.sameAsKnown = back.tracks == known;
    if (back.sameAsKnown) {
        back.tracks = known;  // the copy read is freed here, on the worker
    }
    QList<Playlist> playlists = db.allPlaylists();
    if (std::none_of(playlists.cbegin(), playlists.cend(), playlistNeedsNormalizing)) {
        back.playlists = std::move(playlists);
    }
    return back;
}

void LibraryController::_reloadStateFromDb()
{
    ReadBack back;
    back.tracks = _loadTracks();
    for (const Track& track : std::as_const(back.tracks)) {
        back.trackIds.insert(track.id);
    }
    _publishReloaded(std::move(back));
}

void LibraryController::_publishReloaded(ReadBack back)
{
    // Read after every write so far: what was gathered is in it.
    m_gatheredTracks.clear();
    m_gatheredContentIds.clear();
    m_publishTimer.stop();
    ++m_reloads;
    LibraryState next = m_state;
    // Told apart on the worker already, when the state still holds what that read was compared with.
    const bool known = m_state.tracks.constData() == back.knownData && m_state.tracks.size() == back.knownSize
        && back.knownData != nullptr;
    const bool tracksDiffer = known && !back.sameAsKnown;
    next.tracks = std::move(back.tracks);
    next.playlists = back.playlists ? std::move(*back.playlists) : _normalizePlaylists(_loadPlaylists());
    next.context = _sanitizeContext(m_state.context, back.trackIds, next.playlists);
    setState(std::move(next), tracksDiffer);
    m_playlistsCurrentAt = m_db ? m_db->changeCount() : -1;
    _saveContext(m_state.context);
    QThreadPool::globalInstance()->start([ids = std::move(back.trackIds)]() mutable { ids = {}; });
}

QCoro::Task<> LibraryController::refreshStateFromDb()
{
    if (m_db) {
        _reloadStateFromDb();
    }
    co_return;
}

QCoro::Task<> LibraryController::refreshStateFromDbOnWorker()
{
    if (!m_db) {
        co_return;
    }
    // For the end of a sync. Reading every track of a large library takes tens of milliseconds, so it
    // happens on a worker with its own connection, and again when this side wrote meanwhile (what was
    // read may miss that write). Not for the user's edits: the workers may be busy reading a scan's tags,
    // and an edit must show at once.
    const auto alive = m_alive.token();
    const QString directory = m_dbDirectory;
    const LibraryDatabase* const db = m_db.get();
    const auto sameDatabase
        = [&] { return *alive && m_db && m_db.get() == db && m_dbDirectory == directory; };
    qint64 changesBefore = m_db->changeCount();
    std::optional<ReadBack> back;
    for (;;) {
        auto read = [directory, known = m_state.tracks] {
            return _readBack(*LibraryDatabase::open(directory), known);
        };
        QCoro::Task<ReadBack> reading = onWorkerThread(std::move(read));
        if (back) {
            releaseOffEventLoop(std::move(back->tracks));
        }
        back = co_await std::move(reading);
        if (!sameDatabase()) {
            releaseOffEventLoop(std::move(back->tracks));
            co_return;
        }
        if (m_db->changeCount() == changesBefore) {
            break;
        }
        changesBefore = m_db->changeCount();
    }
    _publishReloaded(std::move(*back));
}

QCoro::Task<> LibraryController::updateContext(LibraryContext context)
{
    LibraryState next = m_state;
    next.context = context;
    setState(std::move(next));
    _saveContext(m_state.context);
    co_return;
}

// ---- Disposal ------------------------------------------------------------------------------------------

void LibraryController::dispose()
{
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    m_recheckTimer.stop();
    if (!m_scanning) {
        _closeDatabase();
        return;
    }
    runDetached(_closeWhenIdle(), u"Library close failed: "_s);
}

QCoro::Task<> LibraryController::releaseStorages(QStringList paths)
{
    if (!m_state.storage || !paths.contains(m_state.storage->path) || m_disposed) {
        co_return;
    }
    const auto alive = m_alive.token();
    m_stopScan = true;
    const std::optional<StorageInfo> none;
    co_await onStorageChanged(none);
    // The storage change gives up waiting for a scan after a while; here nothing may be left running.
    while (*alive && m_scanning) {
        co_await QCoro::sleepFor(kScanWaitStep);
    }
    if (!*alive) {
        co_return;
    }
    // Tag reads of a stopped scan store covers in the meta folder until they end.
    m_tagWork.cancel();
    QFuture<void> reading = m_tagWork;
    co_await reading;
}

QCoro::Task<> LibraryController::_closeWhenIdle()
{
    const auto alive = m_alive.token();
    co_await _waitForScanToFinish();
    if (*alive) {
        _closeDatabase();
    }
}

}  // namespace corvan
