// Outgoing operations: outbox entries validated, sealed and given their wire form.
#include "state/sync_controller.h"

#include "core/files.h"
#include "core/log.h"
#include "core/time.h"
#include "services/library_scanner.h"
#include "services/storage_service.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <stdexcept>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Marks a playlist name that is already sealed. _enrichPayloadForSync passes such a name through
// as it is, since sealing it again would wrap ciphertext in ciphertext.
const QString kSealedNamePrefix = u"enc:v1:"_s;
// Time the sealing loop may run before it yields to the event loop. It is checked between entries
// only, so one long entry can run past it.
constexpr qint64 kSliceMs = 4;

// An absent text and a blank one both come back as an empty string, so callers need a single
// isEmpty test.
QString trimmedText(const Json& payload, const char* key)
{
    return jsonString(payload, key).value_or(QString()).trimmed();
}

// Example: "Artist/Song.mp3" has its last slash at 6, so the name is "Song.mp3"; taking off the 4
// characters of ".mp3" leaves "Song". Without a slash lastIndexOf gives -1, and mid(0) keeps the
// whole text.
QString fileNameWithoutExtension(const QString& relativePath)
{
    const QString name = relativePath.mid(relativePath.lastIndexOf(u'/') + 1);
    const QString extension = LibraryScanner::extensionOf(name);
    return name.left(name.size() - extension.size());
}

// The local file of a relative path: "content://" as given, a relative path joined onto the storage
// path, normalised.
QString localPathOf(const QString& relativePath, const StorageInfo& storage)
{
    if (StorageService::isContentUri(relativePath)) {
        return relativePath;
    }
    if (QDir::isAbsolutePath(relativePath)) {
        return QDir::cleanPath(relativePath);
    }
    return QDir::cleanPath(joinPath(storage.path, relativePath));
}

}  // namespace

// Works in two passes: parse and check the entries, then seal the payloads in outbox order. An
// entry that cannot be used ends up in dropIds, which _runUnifiedSync marks as sent so that it is
// not read again on the next pass. A failure that concerns the whole run is thrown instead.
QCoro::Task<PreparedOperations> SyncController::_prepareOperations(
    QList<OutboxEntry> entries, StorageInfo storage)
{
    const auto alive = m_alive.token();
    PreparedOperations prepared;
    const auto skip = [&](const OutboxEntry& entry, const QString& failure) {
        prepared.dropIds.append(entry.id);
        logLine(u"Skip invalid outbox entry id=%1: %2"_s.arg(entry.id).arg(failure));
    };
    // The pointer refers into the entries parameter, which lives in the coroutine frame across
    // suspensions. The list must not be changed or detached while valid is in use, hence the
    // std::as_const in the loop below.
    struct Valid {
        const OutboxEntry* entry;
        SyncOperationType type;
        Json object;
    };
    QList<Valid> valid;
    for (const OutboxEntry& entry : std::as_const(entries)) {
        const std::optional<SyncOperationType> type = syncOperationTypeFromApi(entry.opType);
        if (!type) {
            prepared.dropIds.append(entry.id);
            continue;
        }
        try {
            Json object = parseJson(entry.payloadJson.toUtf8());
            // Valid JSON such as "[1]" or "5" parses without error but has no members to enrich,
            // so it is thrown into the same handler as a parse error.
            if (!object.is_object()) {
                throw std::invalid_argument("payload is not a JSON object");
            }
            valid.append({&entry, *type, std::move(object)});
        } catch (const std::exception& error) {
            skip(entry, QString::fromUtf8(error.what()));
        }
    }

    // The next entry's enrichment starts before this one's is awaited: a changed file's content id takes
    // about a second per GiB on a worker, so two files are read at once. Results keep the outbox order.
    const auto enrich = [&](qsizetype index) {
        // The object is moved out, so an index may be enriched once only; a second call would work
        // on a moved-from payload.
        Valid& entry = valid[index];
        return _enrichPayloadForSync(std::move(entry.object), storage, entry.type);
    };
    std::optional<QCoro::Task<Json>> ahead;
    // C++ does not allow co_await inside a catch handler, so a failure that ends the run is kept
    // here and rethrown after the task in ahead has finished.
    std::exception_ptr stop;
    QElapsedTimer slice;
    slice.start();
    for (qsizetype index = 0; index < valid.size(); ++index) {
        // Sealing 500 operations whose content ids are known does not suspend: the window gets its turn.
        if (slice.elapsed() >= kSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            slice.restart();
        }
        if (!*alive) {
            break;
        }
        // QCoro tasks start running when they are created. With three entries, round 0 starts 0
        // and then 1, round 1 awaits 1 and starts 2, and round 2 awaits 2 and starts nothing.
        QCoro::Task<Json> current = ahead ? std::move(*ahead) : enrich(index);
        // Moving from the task leaves the optional engaged. Without the reset, the last round
        // would leave an emptied task for the check after the loop to await.
        ahead.reset();
        if (index + 1 < valid.size()) {
            ahead.emplace(enrich(index + 1));
        }
        QString failure;
        try {
            Json payload = co_await std::move(current);
            if (*alive) {
                prepared.entries.append(
                    {*valid[index].entry, SyncOperation {valid[index].type, std::move(payload)}});
            }
        } catch (const SyncStopped&) {
            // A stop or an API error, such as locked encryption, ends the whole preparation. Any
            // other standard exception, such as the one for a missing size, costs only the entry
            // that raised it.
            stop = std::current_exception();
        } catch (const SyncApiException&) {
            stop = std::current_exception();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (stop || !*alive) {
            break;
        }
        if (!failure.isEmpty()) {
            skip(*valid[index].entry, failure);
        }
    }
    if (ahead) {
        // Never left running on its own: it uses this controller (it stops early once that is gone).
        try {
            // Result and failure are both discarded. The entry is in neither list of prepared, so
            // it stays in the outbox for a later pass.
            co_await std::move(*ahead);
        } catch (...) {
        }
    }
    if (stop) {
        // The dropIds collected so far are lost with prepared; those entries are read and skipped
        // again next time.
        std::rethrow_exception(stop);
    }
    co_return prepared;
}

// A playlist upsert gets its name sealed, a track upsert is rebuilt with sealed metadata, and
// other types go out unchanged. The type of exception matters to _prepareOperations:
// SyncApiException and SyncStopped end the run, while other standard exceptions drop the entry.
QCoro::Task<Json> SyncController::_enrichPayloadForSync(
    Json payload, StorageInfo storage, SyncOperationType type)
{
    E2eeController& e2ee = m_deps.e2ee();
    if (!e2ee.isUnlocked()) {
        throw SyncApiException(u"Unlock encryption to sync."_s);
    }
    // A content id computed here is stored on the track of this storage's database, or nowhere.
    const SyncRunScope scope = _scopeFor(storage);
    // Only keys confirmed for the server storage seal anything for it (the run confirmed them before its
    // first pass) or compute a content id that is kept: keys replaced since (another password taken while
    // the run waited) are not confirmed, and the run stops.
    const QString vaultId = storage.linkedVaultId.value_or(QString());
    const auto requireConfirmedKeys = [&e2ee, vaultId] {
        if (!e2ee.isKeyConfirmedFor(vaultId)) {
            throw SyncStopped("the master password changed.");
        }
    };
    requireConfirmedKeys();
    if (type == SyncOperationType::playlistUpsert) {
        const QString uid = trimmedText(payload, "playlist_uid");
        const QString name = trimmedText(payload, "name");
        if (uid.isEmpty() || name.isEmpty() || name.startsWith(kSealedNamePrefix)) {
            co_return payload;
        }
        const std::optional<QString> sealed
            = co_await _step(scope, [&] { return e2ee.encryptPlaylistName(name, uid); });
        // Keys can be replaced while the step is suspended, so they are checked again after the
        // wait and before the result is looked at.
        requireConfirmedKeys();
        if (!sealed) {
            throw SyncApiException(u"Unable to encrypt playlist name."_s);
        }
        Json result = payload;
        result["name"] = toStd(*sealed);
        co_return result;
    }
    if (type != SyncOperationType::trackUpsert) {
        co_return payload;
    }
    const QString uid = trimmedText(payload, "track_uid");
    const QString relativePath = trimmedText(payload, "relative_path");
    if (uid.isEmpty() || relativePath.isEmpty()) {
        co_return payload;
    }
    const QString localPath = localPathOf(relativePath, storage);
    const QFileInfo file(localPath);
    // A content URI does not count as a local file here: it is sent with has_local_file false, and
    // its content id comes from the payload or the track.
    const bool exists = !StorageService::isContentUri(localPath) && file.isFile();
    LibraryController& library = m_deps.library();
    const std::optional<Track> track = library.findTrackByUid(uid);
    const std::optional<QString> stored = track ? _normalizeSha256(track->contentSha256) : std::nullopt;
    const std::optional<QString> given = _normalizeSha256(jsonMember(payload, "content_sha256"));

    std::optional<QString> contentId;
    std::optional<qint64> fileLength;
    if (exists) {
        fileLength = file.size();
        const QDateTime modified = file.lastModified();
        const std::optional<qint64> modifiedMs
            = modified.isValid() ? std::optional(modified.toMSecsSinceEpoch()) : std::nullopt;
        // The stored id holds while the file is as the scan last saw it; reading a steady library costs
        // nothing.
        if (track && stored && modifiedMs && *fileLength == track->size
            && *modifiedMs == toMillis(track->modifiedAt)) {
            contentId = stored;
        } else {
            const std::optional<QString> computed
                = co_await _step(scope, [&] { return e2ee.computeContentIdForFilePath(localPath); });
            if (!computed || computed->isEmpty()) {
                throw SyncApiException(u"Unable to compute track content id."_s);
            }
            // Must come before the id is stored: one computed under replaced keys would otherwise
            // stay on the track and be reused for as long as the file is unchanged.
            requireConfirmedKeys();
            contentId = computed;
            const QString id = *computed;
            co_await _step(scope, [&] { return library.setTrackContentHash(id, uid); });
        }
    } else {
        // With no file to read, the payload's id wins over the stored one. If neither is usable,
        // content_sha256 is left out of the wire form.
        contentId = given ? given : stored;
    }

    QString title = trimmedText(payload, "title");
    if (title.isEmpty()) {
        title = fileNameWithoutExtension(relativePath);
    }
    const QString artist = trimmedText(payload, "artist");
    const std::optional<QString> formatText = jsonString(payload, "format");
    const QString format = formatText ? formatText->trimmed().toLower()
                                      : LibraryScanner::extensionOf(relativePath).mid(1).toLower();
    const std::optional<qint64> durationMs = readWholeNumber(jsonMember(payload, "duration_ms"));

    E2eeMetadataPlain plain;
    plain.relativePath = relativePath;
    plain.title = title;
    plain.artist = artist.isEmpty() ? std::nullopt : std::optional<QString>(artist);
    plain.format = format;
    plain.durationMs = durationMs;
    const std::optional<E2eeEncryptedMetadata> sealed
        = co_await _step(scope, [&] { return e2ee.encryptTrackMetadata(plain, uid); });
    requireConfirmedKeys();
    if (!sealed) {
        throw SyncApiException(u"Unable to encrypt track metadata."_s);
    }

    // The first positive size wins: payload, then disk, then track. A payload size of 0 with a
    // 5000-byte file gives 5000.
    qint64 size = 0;
    const std::optional<qint64> payloadSize = readWholeNumber(jsonMember(payload, "size_bytes"));
    if (payloadSize && *payloadSize > 0) {
        size = *payloadSize;
    } else if (fileLength && *fileLength > 0) {
        size = *fileLength;
    } else if (track && track->size >= 1) {
        size = track->size;
    }
    if (size < 1) {
        // Deliberately not a SyncApiException, so one track without a size is dropped and the rest
        // of the outbox still goes.
        throw std::invalid_argument("track_upsert has non-positive size_bytes");
    }

    QString addedAt = trimmedText(payload, "added_at");
    if (addedAt.isEmpty()) {
        addedAt = toIsoUtc(nowTimestamp());
    }
    // Built from an empty object rather than from the payload, so path, title, artist and duration
    // travel only inside the ciphertext. A new payload member is not sent until it is added here.
    Json wire = Json::object();
    wire["track_uid"] = toStd(uid);
    wire["has_local_file"] = exists;
    wire["size_bytes"] = size;
    wire["added_at"] = toStd(addedAt);
    wire["format"] = toStd(format);
    if (contentId) {
        wire["content_sha256"] = toStd(*contentId);
    }
    wire["metadata_ciphertext"] = toStd(sealed->metadataCiphertext);
    wire["metadata_nonce"] = toStd(sealed->metadataNonce);
    co_return wire;
}

// Returns how many entries it took out of the outbox. Zero makes _runUnifiedSync rethrow the
// error; a positive count makes it repeat the pass without them.
QCoro::Task<int> SyncController::_skipOversizedTracksAfterSizeBytesError(
    SyncApiException error, QList<PreparedOperationEntry> entries)
{
    if (error.statusCode() != 400 || !error.data() || !error.data()->is_object()) {
        co_return 0;
    }
    const std::optional<qint64> maxSize = readWholeNumber(jsonMember(*error.data(), "max_size_bytes"));
    if (!maxSize || *maxSize < 1) {
        co_return 0;
    }
    QList<const PreparedOperationEntry*> uploads;
    for (const PreparedOperationEntry& entry : std::as_const(entries)) {
        if (entry.operation.type == SyncOperationType::trackUpsert) {
            uploads.append(&entry);
        }
    }
    if (uploads.isEmpty()) {
        co_return 0;
    }
    const auto sizeOf = [](const PreparedOperationEntry& entry) -> qint64 {
        const Json& size = jsonMember(entry.operation.payload, "size_bytes");
        // An unreadable size becomes -1, below any accepted limit, so it is not marked as
        // oversized and loses to a known size in the search for the largest.
        return size.is_null() ? -1 : readWholeNumber(size).value_or(-1);
    };
    QList<qint64> marked;
    QSet<QString> markedUids;
    const auto mark = [&](const PreparedOperationEntry& entry) {
        marked.append(entry.entry.id);
        const QString uid = jsonString(entry.operation.payload, "track_uid").value_or(QString());
        // An empty uid in the set would match every playlist item that lacks one.
        if (!uid.isEmpty()) {
            markedUids.insert(uid);
        }
    };
    for (const PreparedOperationEntry* upload : std::as_const(uploads)) {
        if (sizeOf(*upload) > *maxSize) {
            mark(*upload);
        }
    }
    // The service named a limit, yet no upload exceeds it by its own size. Dropping the largest
    // makes each repeat smaller, so the retries come to an end. With a limit of 100, sizes 80 and
    // 150 mark 150; sizes 80 and 90 mark 90.
    if (marked.isEmpty()) {
        const PreparedOperationEntry* largest = uploads.first();
        for (const PreparedOperationEntry* upload : std::as_const(uploads)) {
            if (sizeOf(*upload) > sizeOf(*largest)) {
                largest = upload;
            }
        }
        mark(*largest);
    }
    for (const PreparedOperationEntry& entry : std::as_const(entries)) {
        if (entry.operation.type != SyncOperationType::playlistItemAdd
            && entry.operation.type != SyncOperationType::playlistItemRemove) {
            continue;
        }
        const QString uid = jsonString(entry.operation.payload, "track_uid").value_or(QString());
        // Playlist changes for a dropped track go with it, as they would refer to a track that
        // this device did not upload.
        if (markedUids.contains(uid)) {
            marked.append(entry.entry.id);
        }
    }
    logLine(u"Sync: dropped %1 outbox entries of tracks over the service's size limit of %2 bytes."_s
                .arg(marked.size())
                .arg(*maxSize));
    LibraryController& library = m_deps.library();
    co_await library.markOutboxSent(marked);
    co_return int(marked.size());
}

}  // namespace corvan
