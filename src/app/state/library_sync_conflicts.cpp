// Remote changes that meet this device's own: the same file known under two uids, a track changed here and
// elsewhere at once, and a file replaced by a newer version from another device. Nothing here overwrites or
// deletes a file that may hold bytes found nowhere else.
#include "state/library_controller.h"

#include "core/files.h"
#include "core/log.h"
#include "models/sync_exchange.h"
#include "services/library_database.h"
#include "services/library_scanner.h"
#include "services/sync_json.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr int kMaxFreeNameTries = 1000;
// A replaced version the service may not hold stays set aside this long after its replacement arrived.
constexpr qint64 kUnconfirmedSetAsideSeconds = 7 * 24 * 3600;

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString trimmedText(const Json& payload, const char* key)
{
    return jsonString(payload, key).value_or(QString()).trimmed();
}

// The file's size and modification time as the records keep them.
bool statMatches(const Track& track, const QString& file)
{
    const QFileInfo info(file);
    const QDateTime modified = info.lastModified();
    return info.isFile() && info.size() == track.size && modified.isValid()
        && modified.toMSecsSinceEpoch() == toMillis(track.modifiedAt);
}

Json itemPayload(const QString& playlistUid, const QString& trackUid, std::optional<Timestamp> addedAt)
{
    Json payload = Json::object();
    payload["playlist_uid"] = toStd(playlistUid);
    payload["track_uid"] = toStd(trackUid);
    if (addedAt) {
        payload["added_at"] = toStd(toIsoUtc(*addedAt));
    }
    return payload;
}

}  // namespace

QString LibraryController::_setAsideFolder(const QString& storageRoot)
{
    return joinPath(StorageService().hiddenDirPath(storageRoot), u"set-aside"_s);
}

QString LibraryController::_freeRelativePathBeside(
    const QString& relativePath, const QString& storageRoot, const QString& tag)
{
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    const QString folder = slash >= 0 ? relativePath.left(slash + 1) : QString();
    const QString name = relativePath.mid(slash + 1);
    const QString extension = LibraryScanner::extensionOf(name);
    const QString stem = name.left(name.size() - extension.size());
    for (int attempt = 0; attempt < kMaxFreeNameTries; ++attempt) {
        QString candidate;
        if (attempt == 0) {
            candidate = tag.isEmpty() ? relativePath : folder + stem + u" ("_s + tag + u")"_s + extension;
        } else {
            const QString suffix
                = tag.isEmpty() ? QString::number(attempt + 1) : tag + u" "_s + QString::number(attempt + 1);
            candidate = folder + stem + u" ("_s + suffix + u")"_s + extension;
        }
        const std::optional<QString> absolute = _confinedStoragePath(candidate, storageRoot);
        if (absolute && !QFileInfo::exists(*absolute) && !QFileInfo(*absolute).isSymLink()) {
            return candidate;
        }
    }
    return {};
}

void LibraryController::_noteTrackUpsertsSent(const QList<std::pair<QString, QString>>& uidsAndContent)
{
    for (const auto& [uid, contentId] : uidsAndContent) {
        if (!uid.isEmpty() && !contentId.isEmpty()) {
            m_upsertsInFlight.insert(uid, contentId);
        }
    }
}

bool LibraryController::_fileMatchesRecord(const Track& track, const QString& file)
{
    return statMatches(track, file);
}

bool LibraryController::_hasUnsentLocalChange(const Track& existing, const QString& file)
{
    return !existing.contentSha256 || !statMatches(existing, file)
        || m_db->hasPendingTrackUpsert(existing.trackUid);
}

void LibraryController::_enqueueFromSync(const QList<PendingOutboxOp>& ops)
{
    if (!m_state.storage || ops.isEmpty()) {
        return;
    }
    QList<OutboxEntry> entries = _outboxEntries(*m_state.storage, ops);
    if (!entries.isEmpty()) {
        m_db->putOutboxEntries(entries);
    }
}

std::optional<Track> LibraryController::_mergeSameFileRecords(const QString& trackUid,
    const QString& relativePath, const QString& contentId, const std::optional<Track>& existing,
    bool& dropUpsert)
{
    dropUpsert = false;
    QList<Track> others;
    for (Track other : m_db->tracksByPath(relativePath)) {
        if (const auto pending = m_pendingContentHashes.constFind(other.trackUid);
            pending != m_pendingContentHashes.cend()) {
            other.contentSha256 = *pending;
        }
        if (other.trackUid != trackUid && other.contentSha256 == contentId) {
            others.append(other);
        }
    }
    if (others.isEmpty()) {
        return std::nullopt;
    }
    // Every device applies the same rule to the same two uids: the smaller one stays.
    QString kept = trackUid;
    for (const Track& other : std::as_const(others)) {
        kept = std::min(kept, other.trackUid);
    }
    std::optional<Track> holder;
    for (const Track& other : std::as_const(others)) {
        if (other.trackUid == kept) {
            continue;
        }
        if (other.hasLocalFile) {
            holder = other;
        }
        _retireTrack(other, kept);
    }
    if (kept != trackUid) {
        dropUpsert = true;
        if (existing) {
            _retireTrack(*existing, kept);
        }
        return std::nullopt;
    }
    return holder;
}

void LibraryController::_retireTrack(const Track& retired, const QString& keptUid)
{
    const std::optional<Track> kept = m_db->trackByUid(keptUid);
    QList<PendingOutboxOp> ops;
    ops.append({syncOperationTypeToApi(SyncOperationType::trackDelete),
        Json {{"track_uid", toStd(retired.trackUid)}}});
    QList<Playlist> changed;
    // Only the playlists that name the record's uid: a large library merged on its first sync retires
    // thousands of records, and reading every playlist for each would hold the window.
    for (Playlist playlist : m_db->playlistsNaming(retired.trackUid)) {
        bool touched = false;
        bool hasKept = false;
        std::optional<Timestamp> movedAt;
        for (const PlaylistEntry& entry : std::as_const(playlist.entries)) {
            hasKept = hasKept || entry.trackUid == keptUid;
        }
        QList<PlaylistEntry> entries;
        for (PlaylistEntry entry : std::as_const(playlist.entries)) {
            const bool isRetired = entry.trackUid == retired.trackUid
                || (!entry.trackUid && entry.trackId == retired.id && retired.id != 0);
            if (!isRetired) {
                entries.append(entry);
                continue;
            }
            touched = true;
            movedAt = movedAt.value_or(entry.addedAt);
            if (!hasKept) {
                entry.trackUid = keptUid;
                entry.trackId = kept ? kept->id : -1;
                entries.append(entry);
                hasKept = true;
            }
        }
        if (!touched) {
            continue;
        }
        playlist.entries = entries;
        playlist.updatedAt = nowTimestamp();
        changed.append(playlist);
        if (!playlist.playlistUid.isEmpty()) {
            ops.append({syncOperationTypeToApi(SyncOperationType::playlistItemRemove),
                itemPayload(playlist.playlistUid, retired.trackUid, std::nullopt)});
            ops.append({syncOperationTypeToApi(SyncOperationType::playlistItemAdd),
                itemPayload(playlist.playlistUid, keptUid, movedAt)});
        }
    }
    m_db->putPlaylists(changed);
    m_db->deletePendingTrackUpserts(retired.trackUid);
    if (retired.id != 0) {
        m_db->deleteTracks({retired.id});
        if (m_scanning) {
            m_tracksDeletedDuringScan.insert(retired.id);
        }
    }
    m_upsertsInFlight.remove(retired.trackUid);
    m_pendingContentHashes.remove(retired.trackUid);
    _enqueueFromSync(ops);
    logLine(u"Sync: %1 is one file known under two track ids; kept %2, dropped %3."_s.arg(
        retired.path, keptUid, retired.trackUid));
}

bool LibraryController::_keepLocalVersionAsCopy(
    const Track& existing, const QString& file, const QString& root)
{
    const QString stamp = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HHmmss"_s);
    const QString copyPath
        = _freeRelativePathBeside(QDir(root).relativeFilePath(file), root, u"conflict "_s + stamp);
    const std::optional<QString> target
        = copyPath.isEmpty() ? std::nullopt : _confinedStoragePath(copyPath, root);
    if (!target || !QFile::rename(file, *target)) {
        return false;
    }
    Track copy = existing;
    copy.id = 0;
    copy.trackUid = newUuid();
    copy.path = copyPath;
    copy.addedAt = nowTimestamp();
    const QFileInfo info(*target);
    // Its content id is known only while the file is as recorded; otherwise the sync computes it.
    if (!statMatches(existing, *target)) {
        copy.contentSha256.reset();
    }
    copy.size = info.size();
    copy.modifiedAt = fromMillis(info.lastModified().toMSecsSinceEpoch());
    copy.hasLocalFile = true;
    copy.storageReady = true;
    QList<Track> records {copy};
    m_db->putTracks(records);
    // The local change lives on in the copy; sent as a change of the original it would undo the other
    // device's version everywhere.
    m_db->deletePendingTrackUpserts(existing.trackUid);
    _enqueueFromSync({{syncOperationTypeToApi(SyncOperationType::trackUpsert), _trackUpsertPayload(copy)}});
    logLine(u"Sync: %1 changed here and on another device; this device's version is kept as %2."_s.arg(
        existing.path, copyPath));
    return true;
}

void LibraryController::_keepRemoteVersionAsCopy(
    const Json& payload, const QString& relativePath, const QString& root)
{
    const QString stamp = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HHmmss"_s);
    const QString copyPath = _freeRelativePathBeside(relativePath, root, u"conflict "_s + stamp);
    if (copyPath.isEmpty()) {
        logLine(
            u"Sync: no free name for the other version of %1; it stays on the service."_s.arg(relativePath));
        return;
    }
    Track copy;
    copy.trackUid = newUuid();
    copy.addedAt = nowTimestamp();
    copy.path = copyPath;
    const QString title = trimmedText(payload, "title");
    const QString name = copyPath.mid(copyPath.lastIndexOf(u'/') + 1);
    copy.title = title.isEmpty() ? name.left(name.size() - LibraryScanner::extensionOf(name).size()) : title;
    const QString artist = trimmedText(payload, "artist");
    copy.artist = artist.isEmpty() ? std::nullopt : std::optional<QString>(artist);
    copy.size = readWholeNumber(jsonMember(payload, "size_bytes")).value_or(0);
    copy.durationMs = readWholeNumber(jsonMember(payload, "duration_ms"));
    if (const std::optional<QString> format = jsonString(payload, "format")) {
        copy.format = format->toLower();
    }
    copy.contentSha256 = _normalizeSha256(jsonMember(payload, "content_sha256"));
    copy.modifiedAt = nowTimestamp();
    copy.hasLocalFile = false;
    copy.storageReady = jsonString(payload, "storage_state").value_or(QString()).toLower() == u"ready"_s;
    QList<Track> records {copy};
    m_db->putTracks(records);
    _enqueueFromSync({{syncOperationTypeToApi(SyncOperationType::trackUpsert), _trackUpsertPayload(copy)}});
    logLine(u"Sync: %1 changed here and on another device; the other device's version is kept as %2."_s.arg(
        relativePath, copyPath));
}

bool LibraryController::_setAsideSuperseded(const Track& existing, const QString& file, const QString& root)
{
    const QString folder = _setAsideFolder(root);
    if (!QDir().mkpath(folder)) {
        return false;
    }
    // Named by track and content; a version the service has not confirmed to hold is marked, and is kept a
    // while longer once the new version is in place (a copy of it may yet be asked for).
    const QString aside = joinPath(folder,
        existing.trackUid + u'_' + existing.contentSha256.value_or(QString())
            + (existing.storageReady ? QString() : u"_unconfirmed"_s));
    if (QFileInfo::exists(aside)) {
        // That version is kept already.
        return QFile::remove(file);
    }
    return QFile::rename(file, aside);
}

QCoro::Task<QStringList> LibraryController::restoreSetAsideContent()
{
    QStringList restored;
    const std::optional<QString> root = storageRoot();
    if (!m_db || !root || StorageService::isContentUri(*root)) {
        co_return restored;
    }
    const QString folder = _setAsideFolder(*root);
    if (!QFileInfo(folder).isDir()) {
        co_return restored;
    }
    // Recording a file waits for the scan's writes: a storage change may begin meanwhile, and what follows
    // would then read another storage's records for this folder's files.
    const auto alive = m_alive.token();
    const quint64 generation = m_generation;
    QDirIterator it(folder, QDir::Files | QDir::Hidden);
    while (*alive && m_db && generation == m_generation && it.hasNext()) {
        const QString aside = it.next();
        const QFileInfo info(aside);
        const QString name = info.fileName();
        const QString ownerUid = name.section(u'_', 0, 0);
        const std::optional<QString> contentId = _normalizeSha256(std::optional(name.section(u'_', 1, 1)));
        const bool unconfirmed = name.section(u'_', 2, 2) == u"unconfirmed"_s;
        if (!contentId) {
            continue;
        }
        // A track that waits for this content takes it back; once the track it was set aside for has its
        // new version, nothing is waiting for it any more and it goes.
        std::optional<Track> waiting;
        for (const Track& track : m_db->tracksByContentSha256(*contentId)) {
            if (!track.hasLocalFile && !waiting) {
                waiting = track;
            }
        }
        if (waiting) {
            const QString relative
                = _freeRelativePathBeside(_normalizeTrackPath(waiting->path, *root), *root);
            const std::optional<QString> target
                = relative.isEmpty() ? std::nullopt : _confinedStoragePath(relative, *root);
            if (target && QDir().mkpath(QFileInfo(*target).absolutePath()) && QFile::rename(aside, *target)) {
                const QString absolute = *target;
                const bool changed
                    = co_await markTrackDownloadedFromSync(absolute, relative, waiting->trackUid);
                if (changed) {
                    restored.append(*contentId);
                }
            }
            continue;
        }
        const std::optional<Track> owner = m_db->trackByUid(ownerUid);
        const bool replaced = !owner || (owner->hasLocalFile && owner->contentSha256 != contentId);
        const bool kept = unconfirmed
            && info.lastModified().secsTo(QDateTime::currentDateTime()) < kUnconfirmedSetAsideSeconds;
        if (replaced && !kept) {
            QFile::remove(aside);
        }
    }
    co_return restored;
}

}  // namespace corvan
