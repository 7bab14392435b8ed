// The library's side of content downloads: which content this device lacks or holds, and recording
// downloaded files and stored content on the tracks of the open database.
#include "state/library_controller.h"

#include "core/worker.h"
#include "services/library_database.h"
#include "services/sync_json.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <iterator>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr int kInventoryPrefixLength = 12;
// The limit counts distinct prefixes actually returned, so candidates whose file is missing and
// repeats do not use it up.
constexpr int kMaxInventoryPrefixes = 4000;

struct InventoryCandidate {
    QString contentId;
    QString path;
};

// Keeps the order of `candidates` and works only on its arguments, which lets it run away from the
// controller's thread. Two ids that share their first 12 characters yield one entry, for example
// two tracks with the same content.
QStringList inventoryPrefixes(const QList<InventoryCandidate>& candidates, const QString& root)
{
    // With an empty root or a content URI as root there is no folder to look in, so every
    // candidate counts as held on the word of its record.
    const bool checkFiles = !root.isEmpty() && !StorageService::isContentUri(root);
    QStringList prefixes;
    QSet<QString> seen;
    for (const InventoryCandidate& candidate : candidates) {
        if (checkFiles && !StorageService::isContentUri(candidate.path)
            && !QFileInfo::exists(LibraryController::_resolveTrackPath(candidate.path, root))) {
            continue;
        }
        const QString prefix = candidate.contentId.left(kInventoryPrefixLength);
        if (seen.contains(prefix)) {
            continue;
        }
        seen.insert(prefix);
        prefixes.append(prefix);
        if (prefixes.size() >= kMaxInventoryPrefixes) {
            break;
        }
    }
    return prefixes;
}

}  // namespace

void LibraryController::_publishTrackChanges(const QList<Track>& changed)
{
    if (changed.isEmpty()) {
        return;
    }
    _gatherFor();
    for (const Track& track : changed) {
        m_gatheredTracks.insert(track.id, track);
    }
}

void LibraryController::_publishContentIds(const QHash<QString, QString>& idsByUid)
{
    if (idsByUid.isEmpty()) {
        return;
    }
    _gatherFor();
    m_gatheredContentIds.insert(idsByUid);
}

void LibraryController::_gatherFor()
{
    if (m_gatheredGeneration != m_generation) {
        m_gatheredTracks.clear();
        m_gatheredContentIds.clear();
        m_gatheredGeneration = m_generation;
    }
    if (!m_publishTimer.isActive()) {
        m_publishTimer.start();
    }
}

namespace {

// The published list with the gathered records in it: records the list has are replaced in place, the
// others (tracks the sync wrote) merged in at their place in the state's order, newest first. Pure: runs
// on a worker, where copying a list of 100k records costs what it costs without holding the window.
QList<Track> withGathered(
    QList<Track> tracks, QHash<qint64, Track> gathered, const QHash<QString, QString>& contentIds)
{
    for (Track& track : tracks) {
        const auto found = gathered.find(track.id);
        if (found != gathered.end()) {
            track = std::move(*found);
            gathered.erase(found);
        }
        if (!contentIds.isEmpty()) {
            const auto id = contentIds.constFind(track.trackUid);
            if (id != contentIds.cend()) {
                track.contentSha256 = *id;
            }
        }
    }
    if (gathered.isEmpty()) {
        return tracks;
    }
    const auto newerFirst = [](const Track& a, const Track& b) {
        return a.addedAt != b.addedAt ? a.addedAt > b.addedAt : a.id > b.id;
    };
    QList<Track> added = gathered.values();
    std::sort(added.begin(), added.end(), newerFirst);
    QList<Track> merged;
    merged.reserve(tracks.size() + added.size());
    std::merge(std::make_move_iterator(tracks.begin()), std::make_move_iterator(tracks.end()),
        std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
        std::back_inserter(merged), newerFirst);
    return merged;
}

// A publication that found the state's list replaced meanwhile builds again on the new one; after this
// many it is built here instead, so a library that changes all the time still shows the records.
constexpr int kPublishRebuilds = 4;

}  // namespace

QCoro::Task<> LibraryController::publishGathered()
{
    m_publishTimer.stop();
    if (m_publishing) {
        // The publication in flight goes on until nothing gathered is left: it takes these too.
        QFuture<void> published = m_publishing->future();
        co_await published;
        co_return;
    }
    const auto alive = m_alive.token();
    const auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    m_publishing = promise;
    // Finishes the promise however this ends (the controller may be gone when the worker answers).
    const std::shared_ptr<void> finish(nullptr, [promise](void*) { promise->finish(); });
    int rebuilds = 0;
    while (!m_gatheredTracks.isEmpty() || !m_gatheredContentIds.isEmpty()) {
        QHash<qint64, Track> gathered = std::exchange(m_gatheredTracks, {});
        QHash<QString, QString> contentIds = std::exchange(m_gatheredContentIds, {});
        if (m_gatheredGeneration != m_generation || m_disposed || !m_db) {
            break;
        }
        const quint64 generation = m_generation;
        const quint64 reloads = m_reloads;
        QList<Track> base = m_state.tracks;
        // Once the state moved on, this copy may be the last one of the old list: freed off the loop.
        struct ReleaseBase {
            QList<Track>& list;
            ~ReleaseBase() { releaseOffEventLoop(std::move(list)); }
        } releaseBase {base};
        QList<Track> built;
        if (rebuilds < kPublishRebuilds) {
            auto build = [base, gathered, contentIds]() mutable {
                return withGathered(std::move(base), std::move(gathered), contentIds);
            };
            QCoro::Task<QList<Track>> building = onWorkerThread(std::move(build));
            built = co_await std::move(building);
            if (!*alive) {
                co_return;
            }
        } else {
            built = withGathered(base, gathered, contentIds);
        }
        if (m_generation != generation || m_disposed || !m_db) {
            releaseOffEventLoop(std::move(built));
            break;
        }
        if (m_reloads != reloads) {
            // A full read of the database was published meanwhile: it holds these records already.
            releaseOffEventLoop(std::move(built));
            continue;
        }
        if (!m_state.tracks.isSharedWith(base)) {
            // The list changed meanwhile (an edit, a scan): these records go onto the new one, unless
            // newer ones of the same tracks were gathered since.
            releaseOffEventLoop(std::move(built));
            for (auto it = gathered.cbegin(); it != gathered.cend(); ++it) {
                if (!m_gatheredTracks.contains(it.key())) {
                    m_gatheredTracks.insert(it.key(), it.value());
                }
            }
            for (auto it = contentIds.cbegin(); it != contentIds.cend(); ++it) {
                if (!m_gatheredContentIds.contains(it.key())) {
                    m_gatheredContentIds.insert(it.key(), it.value());
                }
            }
            ++rebuilds;
            continue;
        }
        LibraryState next = m_state;
        next.tracks = std::move(built);
        setState(std::move(next));
    }
    m_publishing.reset();
}

QCoro::Task<QList<Track>> LibraryController::pendingDownloadTracks(int limit)
{
    if (!m_db || limit <= 0) {
        co_return QList<Track> {};
    }
    co_return m_db->tracksWaitingForDownload(limit);
}

QCoro::Task<QStringList> LibraryController::buildInventoryPrefixes()
{
    if (!m_db || !m_state.storage) {
        co_return QStringList {};
    }
    // What is stored, not what is published: records written by the sync (its own tracks coming back,
    // content ids computed while preparing) reach the published state only later, and an inventory
    // without them tells the service this device does not hold their content.
    const auto alive = m_alive.token();
    // The wait suspends, so the controller may be gone or the storage closed afterwards;
    // everything checked above is checked again.
    co_await _waitForWorkerWrites();
    if (!*alive || !m_db || !m_state.storage) {
        co_return QStringList {};
    }
    // Content ids still waiting in memory must be written first: the worker reads through its own
    // connection and sees only what is in the database.
    _flushContentHashes();
    if (!m_db) {
        co_return QStringList {};
    }
    // The worker job gets copies of both strings and no pointer to the controller, which may be
    // destroyed while the job runs.
    const QString directory = m_dbDirectory;
    const QString root = m_state.storage->path;
    // The whole library's records and one file check per track: tens of milliseconds for a large library,
    // so on a worker with a connection of its own.
    auto job = [directory, root]() {
        QList<InventoryCandidate> candidates;
        for (const LibraryDatabase::HeldContent& held : LibraryDatabase::open(directory)->heldContent()) {
            if (const std::optional<QString> id = _normalizeSha256(std::optional(held.contentSha256))) {
                candidates.append({*id, held.path});
            }
        }
        return inventoryPrefixes(candidates, root);
    };
    QCoro::Task<QStringList> task = onWorkerThread(std::move(job));
    // Nothing of the controller is used after this point, so no further check that it still exists
    // is needed.
    QStringList prefixes = co_await std::move(task);
    co_return prefixes;
}

QCoro::Task<> LibraryController::markTracksStorageReadyByContentHashes(QStringList contentIds)
{
    const auto alive = m_alive.token();
    // Taken before the wait: if another opening has replaced this one by the time it ends, the
    // request belongs to the earlier library and is dropped.
    const quint64 generation = m_generation;
    co_await _waitForWorkerWrites();
    if (!*alive || !m_db || generation != m_generation) {
        co_return;
    }
    QStringList ids;
    for (const QString& contentId : std::as_const(contentIds)) {
        const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
        // Nothing is written until all ids are done, so a repeated id would read the same tracks
        // as not ready again and append them twice.
        if (id && !ids.contains(*id)) {
            ids.append(*id);
        }
    }
    QList<Track> changed;
    for (const QString& id : std::as_const(ids)) {
        for (Track& track : m_db->tracksByContentSha256(id)) {
            if (!track.storageReady) {
                track.storageReady = true;
                changed.append(track);
            }
        }
    }
    if (changed.isEmpty()) {
        co_return;
    }
    {
        const LibraryDatabase::RelaxedSync relaxed(*m_db);
        m_db->putTracks(changed);
    }
    _publishTrackChanges(changed);
}

QCoro::Task<bool> LibraryController::markTrackDownloadedByContentHash(
    QString contentId, QString absolutePath, QString relativePath)
{
    const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
    if (!m_db || !id) {
        co_return false;
    }
    const QList<Track> tracks = m_db->tracksByContentSha256(*id);
    if (tracks.isEmpty()) {
        co_return false;
    }
    // Copies are compared in the same relative form on both sides; a record stored with an
    // absolute path inside the storage can therefore still match.
    const QString root = m_state.storage ? m_state.storage->path : QString();
    const QString target = _normalizeSyncedRelativePath(relativePath, root);
    const Track* chosen = nullptr;
    for (const Track& track : tracks) {
        if (_normalizeTrackPath(track.path, root) == target) {
            chosen = &track;
            break;
        }
    }
    // Runs only when no path matched. For tracks A (no file), B (file) and C (no file) it picks C;
    // when all three have files, the fallback below picks A.
    for (auto it = tracks.crbegin(); chosen == nullptr && it != tracks.crend(); ++it) {
        if (!it->hasLocalFile) {
            chosen = &*it;
        }
    }
    if (chosen == nullptr) {
        chosen = &tracks.constFirst();
    }
    // Only the uid is handed on: the next call may suspend, and it reads the record afresh
    // afterwards instead of writing back this earlier copy.
    const QString uid = chosen->trackUid;
    const bool changed = co_await markTrackDownloadedFromSync(absolutePath, relativePath, uid);
    co_return changed;
}

QCoro::Task<bool> LibraryController::markTrackDownloadedFromSync(
    QString absolutePath, QString relativePath, QString trackUid)
{
    const auto alive = m_alive.token();
    const quint64 generation = m_generation;
    co_await _waitForWorkerWrites();
    if (!*alive || !m_db || trackUid.isEmpty() || generation != m_generation) {
        co_return false;
    }
    std::optional<Track> found = m_db->trackByUid(trackUid);
    if (!found) {
        co_return false;
    }
    const QFileInfo file(absolutePath);
    const bool exists = file.exists();
    std::optional<qint64> length;
    std::optional<qint64> modifiedMs;
    if (exists) {
        length = file.size();
        const QDateTime modified = file.lastModified();
        if (modified.isValid()) {
            modifiedMs = modified.toMSecsSinceEpoch();
        }
    }
    const QString root = m_state.storage ? m_state.storage->path : QString();
    const QString relative = _normalizeSyncedRelativePath(relativePath, root);
    Track& track = *found;
    const bool unchanged = track.path == relative && track.hasLocalFile == exists && track.storageReady
        && (!length || *length == track.size) && (!modifiedMs || *modifiedMs == toMillis(track.modifiedAt));
    if (unchanged) {
        co_return false;
    }
    track.path = relative;
    track.hasLocalFile = exists;
    track.storageReady = true;
    if (length) {
        track.size = *length;
    }
    if (modifiedMs) {
        track.modifiedAt = fromMillis(*modifiedMs);
    }
    QList<Track> changed {track};
    {
        // The file itself is on disk already; a record lost to a power loss is found again by the scan.
        const LibraryDatabase::RelaxedSync relaxed(*m_db);
        m_db->putTracks(changed);
    }
    if (m_scanning) {
        m_tracksChangedDuringScan.insert(track.id);
    }
    // Its tag (and cover) are read by the next scan: the record holds what the other device sent.
    if (exists) {
        m_landedSinceScan.insert(track.id);
    }
    _publishTrackChanges(changed);
    co_return true;
}

}  // namespace corvan
