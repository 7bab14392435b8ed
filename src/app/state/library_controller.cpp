// The state holder of the local library: its state, the open database, and its disposal. The storage
// changes, the context, and the reloads of records are in library_controller_*.cpp; the scan, editing and
// sync's members in library_*.cpp.
#include "state/library_controller.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/worker.h"
#include "services/library_database.h"
#include "state/library_controller_internal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <cstring>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace library_internal;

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

// Sets up both timers without starting either, so a new controller is idle until other code starts
// them. The publish timer fires once per start, which lets records gathered within its interval go
// out as one new list. The re-check timer repeats.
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
    // A tick may come while the previous tick's work is still running: a second scan returns at
    // once, and m_checkpointRunning turns away a second checkpoint.
    connect(&m_recheckTimer, &QTimer::timeout, this, [this] {
        runDetached(scanIfNeeded(), u"Scan failed: "_s);
        runDetached(_checkpointOnWorker(), u"Database checkpoint failed: "_s);
    });
}

LibraryController::~LibraryController()
{
    // Cancelling drops the reads that have not begun. The wait covers those under way, which still
    // use the tag reader.
    m_tagWork.cancel();
    m_tagWork.waitForFinished();
    // The newest context of each storage reaches its file, after the write under way.
    m_contextWriting.waitForFinished();
    // Writes still queued are made here on the calling thread. A failure can only be logged, as
    // nobody is left to receive it.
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
    // The new state is in place before the signal, so a listener that calls state() already sees
    // it.
    LibraryState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
    releaseOffEventLoop(std::move(previous.tracks));
}

void LibraryController::setScanning(bool scanning)
{
    // Set directly and not only through the state: setState does nothing once disposed, yet a
    // close or release that waits for the scan must still see it end.
    m_scanning = scanning;
    LibraryState next = m_state;
    next.isScanning = scanning;
    setState(std::move(next));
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
    // NewOnly makes the open fail if the probe's name is taken, so an existing file is never
    // overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        fail(errno);
    }
    // QFile buffers the two bytes, so a successful write() alone proves little. flush() hands them
    // to the system and fsync() forces them to the device, where a full or failing disk shows up.
    const bool written = file.write("ok", 2) == 2 && file.flush() && ::fsync(file.handle()) == 0;
    // Saved at once, because close() and remove() may overwrite errno.
    const int error = errno;
    file.close();
    if (!written) {
        QFile::remove(probe);
        fail(error);
    }
    // A folder that lets files be created but not deleted is refused too.
    if (!QFile::remove(probe)) {
        fail(errno);
    }
}

void LibraryController::_openDatabase(const QString& storagePath)
{
    const QString directory = m_storageService.dbDirPath(storagePath);
    // Reopening the same folder keeps the connection and the generation, so bindings already taken
    // stay valid.
    if (m_db && m_dbDirectory == directory) {
        return;
    }
    // The old database goes first: if a later step throws, none is open and m_dbDirectory is
    // empty.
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
    // Copied, since the storage may change while the worker runs. The worker opens its own
    // connection from this path and touches no member.
    const QString directory = m_dbDirectory;
    const QString log = joinPath(directory, QString::fromLatin1(LibraryDatabase::fileName)) + u"-wal"_s;
    // A missing log has size 0 and ends here as well.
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
    // The failure is held back so that the flag and the counter are reset on both paths; otherwise
    // one failed checkpoint would block all later ones.
    std::exception_ptr failure;
    try {
        co_await std::move(moving);
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller may have been destroyed during the wait, so its members are touched only
    // while the token holds.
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
    // Content ids not yet written belong to this database, so they are flushed while it is still
    // open.
    _flushContentHashes();
    // Ends every LibraryBinding taken so far. It also rises when no database was open.
    ++m_generation;
    m_upsertsInFlight.clear();
    m_landedSinceScan.clear();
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

// ---- Disposal ------------------------------------------------------------------------------------------

void LibraryController::dispose()
{
    if (m_disposed) {
        return;
    }
    // Set first, so that from here on setState publishes nothing, even while a running scan
    // finishes.
    m_disposed = true;
    m_recheckTimer.stop();
    // With no scan running the database closes before dispose() returns; otherwise the close is
    // left to a detached task.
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
    // Raised before the storage change, so that a running scan is already stopping when the change
    // waits for it.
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
    // A local copy of the future keeps the wait valid even if the controller is destroyed
    // meanwhile; no member is used after it.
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
