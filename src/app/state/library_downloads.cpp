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
constexpr int kMaxInventoryPrefixes = 4000;

struct InventoryCandidate {
    QString contentId;
    QString path;
};

QStringList inventoryPrefixes(const QList<InventoryCandidate>& candidates, const QString& root)
{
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

void LibraryController::publishGathered()
{
    m_publishTimer.stop();
    QHash<qint64, Track> gathered = std::exchange(m_gatheredTracks, {});
    const QHash<QString, QString> contentIds = std::exchange(m_gatheredContentIds, {});
    if ((gathered.isEmpty() && contentIds.isEmpty()) || m_gatheredGeneration != m_generation || m_disposed
        || !m_db) {
        return;
    }
    // One copy of the list for all of them: records the state has are replaced in place.
    LibraryState next = m_state;
    for (Track& track : next.tracks) {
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
    if (!gathered.isEmpty()) {
        // Records the state does not have yet (tracks the sync wrote): merged in at their place in the
        // state's order, newest first.
        const auto newerFirst = [](const Track& a, const Track& b) {
            return a.addedAt != b.addedAt ? a.addedAt > b.addedAt : a.id > b.id;
        };
        QList<Track> added = gathered.values();
        std::sort(added.begin(), added.end(), newerFirst);
        QList<Track> merged;
        merged.reserve(next.tracks.size() + added.size());
        std::merge(std::make_move_iterator(next.tracks.begin()), std::make_move_iterator(next.tracks.end()),
            std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
            std::back_inserter(merged), newerFirst);
        next.tracks = std::move(merged);
    }
    setState(std::move(next));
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
    co_await _waitForWorkerWrites();
    if (!*alive || !m_db || !m_state.storage) {
        co_return QStringList {};
    }
    _flushContentHashes();
    if (!m_db) {
        co_return QStringList {};
    }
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
    QStringList prefixes = co_await std::move(task);
    co_return prefixes;
}

QCoro::Task<> LibraryController::markTracksStorageReadyByContentHashes(QStringList contentIds)
{
    const auto alive = m_alive.token();
    const quint64 generation = m_generation;
    co_await _waitForWorkerWrites();
    if (!*alive || !m_db || generation != m_generation) {
        co_return;
    }
    QStringList ids;
    for (const QString& contentId : std::as_const(contentIds)) {
        const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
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
    const QString root = m_state.storage ? m_state.storage->path : QString();
    const QString target = _normalizeSyncedRelativePath(relativePath, root);
    const Track* chosen = nullptr;
    for (const Track& track : tracks) {
        if (_normalizeTrackPath(track.path, root) == target) {
            chosen = &track;
            break;
        }
    }
    for (auto it = tracks.crbegin(); chosen == nullptr && it != tracks.crend(); ++it) {
        if (!it->hasLocalFile) {
            chosen = &*it;
        }
    }
    if (chosen == nullptr) {
        chosen = &tracks.constFirst();
    }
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
    _publishTrackChanges(changed);
    co_return true;
}

}  // namespace corvan
