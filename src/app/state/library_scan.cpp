// The scan: keeps a storage's database in step with its folder.
#include "state/library_controller.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/worker.h"
#include "services/library_database.h"
#include "services/library_scanner.h"
#include "state/scan_plan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QSet>
#include <QUuid>
#include <QtConcurrent/QtConcurrentMap>

#include <qcoro/qcorofuture.h>

#include <openssl/evp.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Tags are read off the event loop in chunks: the window stays responsive, both cores work, and only
// one chunk of cover images is held in memory at a time.
constexpr qsizetype kTagChunk = 256;

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString fileNameWithoutExtension(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

// The file's extension in lower case without the dot; `known` itself when it is that (no new string for
// each of 100k files on every scan).
QString formatOf(const QString& path, const std::optional<QString>& known)
{
    const QStringView name = QStringView(path).mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) {
        return {};
    }
    const QStringView extension = name.mid(dot + 1);
    if (known && extension.compare(*known, Qt::CaseInsensitive) == 0 && *known == known->toLower()) {
        return *known;
    }
    return extension.toString().toLower();
}

template <typename T>
void assignIfDifferent(T& field, const T& value)
{
    if (field != value) {
        field = value;
    }
}

// A tag text trimmed and repaired; nothing when empty or broken.
std::optional<QString> cleanTagText(const std::optional<QString>& raw)
{
    if (!raw) {
        return std::nullopt;
    }
    QString text = raw->trimmed();
    if (!text.isEmpty()) {
        text = LibraryController::_fixMojibake(text).trimmed();
    }
    if (text.isEmpty() || LibraryController::_looksBroken(text)) {
        return std::nullopt;
    }
    return text;
}

// One file's tag as the scan needs it, prepared in a worker thread: the texts cleaned, and the cover
// already stored in the meta folder, so that only small values travel back to the event loop.
struct ScannedTag {
    bool read = false;  // the tag reader succeeded
    std::optional<QString> title;  // cleaned; nothing when missing, empty or broken
    std::optional<QString> artist;
    std::optional<qint64> durationMs;
    bool hasPictures = false;
    std::optional<QString> coverPath;  // relative to the storage root; nothing without a usable cover
};

struct ScanJob {
    QString path;  // absolute
    QString relativePath;
    qint64 modifiedMs = 0;
};

QString md5Hex(const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_md5(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

// Covers are a cache of what the audio files hold: written whole (temporary file, rename) but not
// forced to disk one by one; a cover that did not survive a crash is written again by the next scan.
void writeCover(const QString& path, const QByteArray& data)
{
    const QString temporary = path + u".part"_s;
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        file.remove();
        return;
    }
    file.close();
    QFile::remove(path);
    if (!QFile::rename(temporary, path)) {
        QFile::remove(temporary);
    }
}

// Stores the tag's cover under its content-derived name in "covers" (written only when missing) and
// gives its path relative to the storage root; nothing without a cover or for a zero-byte picture.
std::optional<QString> storeCover(const QList<TagPicture>& pictures, const QString& storagePath,
    const QString& relativePath, qint64 modifiedMs)
{
    const std::optional<TagPicture> cover = LibraryController::_selectCover(pictures);
    if (!cover || cover->data.isEmpty()) {
        return std::nullopt;
    }
    const QString coversDir = joinPath(StorageService().hiddenDirPath(storagePath), u"covers"_s);
    if (QFileInfo(storagePath).isDir()) {
        QDir().mkpath(coversDir);  // never below a storage folder that is not there
    }
    const QString key
        = relativePath + u':' + QString::number(modifiedMs) + u':' + QString::number(cover->data.size());
    const QString fileName
        = md5Hex(key.toUtf8()) + u'.' + LibraryController::_extensionForMime(cover->mimeType);
    const QString filePath = joinPath(coversDir, fileName);
    // The name changes with the file's time and the picture's size; a file of that name holding another
    // byte count is a leftover of an interrupted write.
    const QFileInfo existing(filePath);
    if (!existing.exists() || existing.size() != cover->data.size()) {
        writeCover(filePath, cover->data);
    }
    return u".corvan/covers/"_s + fileName;
}

ScannedTag scanTag(const TagReader* reader, const QString& storagePath, const ScanJob& job)
{
    ScannedTag scanned;
    const std::optional<AudioTag> tag = reader->read(job.path);
    if (!tag) {
        return scanned;
    }
    scanned.read = true;
    scanned.title = cleanTagText(tag->title);
    scanned.artist = cleanTagText(tag->artist);
    scanned.durationMs = tag->durationMs;
    scanned.hasPictures = !tag->pictures.isEmpty();
    if (scanned.hasPictures) {
        scanned.coverPath = storeCover(tag->pictures, storagePath, job.relativePath, job.modifiedMs);
    }
    return scanned;
}

}  // namespace

std::optional<TagPicture> LibraryController::_selectCover(const QList<TagPicture>& pictures)
{
    for (const TagPicture& picture : pictures) {
        if (picture.type == TagPicture::Type::frontCover) {
            return picture;
        }
    }
    return pictures.isEmpty() ? std::nullopt : std::optional(pictures.constFirst());
}

QString LibraryController::_extensionForMime(const QString& mimeType)
{
    const QString mime = mimeType.toLower();
    if (mime.contains(u"png"_s)) {
        return u"png"_s;
    }
    if (mime.contains(u"gif"_s)) {
        return u"gif"_s;
    }
    if (mime.contains(u"bmp"_s)) {
        return u"bmp"_s;
    }
    if (mime.contains(u"tif"_s)) {
        return u"tiff"_s;
    }
    return u"jpg"_s;
}

std::optional<QString> LibraryController::_resolveArtworkPath(
    const QString& storagePath, const QString& artworkPath)
{
    if (artworkPath.isEmpty()) {
        return std::nullopt;
    }
    if (StorageService::isContentUri(artworkPath)) {
        return artworkPath;
    }
    if (QDir::isAbsolutePath(artworkPath)) {
        return QDir::cleanPath(artworkPath);
    }
    if (StorageService::isContentUri(storagePath)) {
        return std::nullopt;
    }
    return QDir::cleanPath(joinPath(storagePath, artworkPath));
}

void LibraryController::_deleteArtwork(const QString& storagePath, const std::optional<QString>& artworkPath)
{
    if (!artworkPath || artworkPath->isEmpty()) {
        return;
    }
    if (const auto resolved = _resolveArtworkPath(storagePath, *artworkPath)) {
        if (!StorageService::isContentUri(*resolved)) {
            QFile::remove(*resolved);
        }
    }
}

std::optional<QString> LibraryController::_saveArtwork(const AudioTag& tag, const QString& storagePath,
    const QString& relativePath, qint64 modifiedMs, const std::optional<QString>& oldArtworkPath)
{
    const std::optional<QString> result = storeCover(tag.pictures, storagePath, relativePath, modifiedMs);
    if (oldArtworkPath && !oldArtworkPath->isEmpty() && oldArtworkPath != result) {
        _deleteArtwork(storagePath, oldArtworkPath);
    }
    return result;
}

QCoro::Task<> LibraryController::scanIfNeeded(bool force)
{
    if (!m_state.storage || !m_db || m_scanning || m_disposed) {
        co_return;
    }
    const auto alive = m_alive.token();
    setScanning(true);
    m_stopScan = false;
    m_tracksDeletedDuringScan.clear();
    m_tracksChangedDuringScan.clear();
    try {
        co_await _scan(force);
    } catch (const std::exception& error) {
        if (*alive) {
            logLine(u"Scan failed: "_s + QString::fromUtf8(error.what()));
        }
    }
    if (!*alive) {
        co_return;
    }
    m_scanning = false;
    m_tracksDeletedDuringScan.clear();
    m_tracksChangedDuringScan.clear();
    if (!m_disposed) {
        setScanning(false);
    }
}

QCoro::Task<> LibraryController::_scan(bool force)
{
    const StorageInfo storage = *m_state.storage;
    const QString root = storage.path;
    // A storage folder that is not there (an unplugged drive) must not be created again by this.
    if (QFileInfo(root).isDir()) {
        QDir().mkpath(joinPath(m_storageService.hiddenDirPath(root), u"covers"_s));
    }

    const auto alive = m_alive.token();
    // After each wait: the database may have been closed or replaced meanwhile, or the storage released.
    const auto stillWanted
        = [&] { return *alive && m_db && m_state.storage && m_state.storage->path == root && !m_stopScan; };
    // The walk and the fingerprint of the listing, on a worker (the re-check runs every 2 seconds).
    auto list = [root] { return listStorage(root); };
    QCoro::Task<Listing> listing = onWorkerThread(std::move(list));
    Listing listed = co_await std::move(listing);
    // The listing holds a path per file (100k of them in a large storage, every 2 s): let go of off the
    // event loop whichever way this ends.
    struct ReleaseListing {
        Listing& listed;
        ~ReleaseListing() { releaseOffEventLoop(std::move(listed.files)); }
    } releaseListing {listed};
    if (!stillWanted()) {
        co_return;
    }
    const QList<FileMeta>& files = listed.files;
    const QString& fingerprint = listed.fingerprint;
    const bool databaseHasTracks = m_db->hasTracks();

    // A root that vanished (an unplugged drive) lists nothing: that must not mark the library missing.
    if (files.isEmpty() && databaseHasTracks && !QFileInfo(root).isDir()) {
        co_return;
    }
    if (!force && m_state.context.lastHash == fingerprint && databaseHasTracks) {
        co_return;
    }

    // The database's tracks matched with the listing, on a worker with a connection of its own.
    const QString directory = m_dbDirectory;
    // `files` by an init-capture: a copy of the const reference would stay behind in the awaiting frame,
    // and the last reference to a 100k-file listing was then freed on the event loop (~25 ms).
    auto match = [directory, files = listed.files, root] {
        return planScan(LibraryDatabase::open(directory)->allTracksInDatabaseOrder(), files, root);
    };
    QCoro::Task<ScanPlan> matching = onWorkerThread(std::move(match));
    ScanPlan plan = co_await std::move(matching);
    // The plan holds every record and path of the storage (100k of each in a large one): let go of off
    // the event loop whichever way this ends (a scan that finds nothing changed ends with it here).
    struct ReleasePlan {
        ScanPlan& plan;
        ~ReleasePlan()
        {
            workerPool().start([kept = std::move(plan)]() mutable { kept = ScanPlan(); });
        }
    } releasePlan {plan};
    if (!stillWanted()) {
        co_return;
    }
    const QList<Track>& existing = plan.existing;
    const QList<QString>& relativePaths = plan.relativePaths;
    const QList<qsizetype>& owner = plan.owner;
    // The files whose tags are read: new ones, changed ones, and the ones a download placed. A file its
    // record was made from keeps its record as it is (its tag is the one read then).
    QList<qsizetype> toRead;
    QSet<qint64> landedRead;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const qint64 id = owner.at(i) >= 0 ? existing.at(owner.at(i)).id : 0;
        if (id != 0 && m_landedSinceScan.contains(id)) {
            landedRead.insert(id);
        } else if (plan.unchanged.at(i)) {
            continue;
        }
        toRead.append(i);
    }

    QList<Track> written;
    written.reserve(toRead.size());
    QList<PendingOutboxOp> operations;
    QList<qint64> operationTrackIds;  // the track of each operation (0 for a new one)
    const QString upsert = syncOperationTypeToApi(SyncOperationType::trackUpsert);
    // Only a linked storage records operations; an unlinked one need not build their payloads.
    const bool linked = storage.linkedVaultId && !storage.linkedVaultId->isEmpty();

    // Tags are read chunk by chunk in the worker threads; while the event loop merges one chunk, the
    // workers already read the next.
    const TagReader* reader = &m_tagReader;
    const auto startChunk = [&](qsizetype start) {
        QList<ScanJob> jobs;
        for (qsizetype k = start; k < std::min(start + kTagChunk, toRead.size()); ++k) {
            const qsizetype i = toRead.at(k);
            jobs.append({files.at(i).path, relativePaths.at(i), files.at(i).modifiedMs});
        }
        return QtConcurrent::mapped(
            jobs, [reader, root](const ScanJob& job) { return scanTag(reader, root, job); });
    };
    QFuture<ScannedTag> reading = startChunk(0);
    for (qsizetype start = 0; start < toRead.size(); start += kTagChunk) {
        m_tagWork = QFuture<void>(reading);
        QFuture<void> finished(reading);
        co_await finished;
        if (!stillWanted()) {
            co_return;
        }
        const QList<ScannedTag> tags = reading.results();
        if (start + kTagChunk < toRead.size()) {
            reading = startChunk(start + kTagChunk);
            m_tagWork = QFuture<void>(reading);
        }

        for (qsizetype k = start; k < start + tags.size(); ++k) {
            const qsizetype i = toRead.at(k);
            const FileMeta& file = files.at(i);
            const ScannedTag& tag = tags.at(k - start);
            const Track* old = owner.at(i) >= 0 ? &existing.at(owner.at(i)) : nullptr;

            const QString title = tag.title ? *tag.title : fileNameWithoutExtension(file.path);
            const QString format = formatOf(file.path, old ? old->format : std::nullopt);

            // With pictures: the stored cover (the old one goes when it differs); without: no artwork;
            // without a readable tag: the old artwork stays.
            const std::optional<QString> oldArtwork = old ? old->artworkPath : std::nullopt;
            std::optional<QString> artwork = oldArtwork;
            if (tag.read) {
                artwork = tag.hasPictures ? tag.coverPath : std::nullopt;
                if (oldArtwork && !oldArtwork->isEmpty() && oldArtwork != artwork) {
                    _deleteArtwork(root, oldArtwork);
                }
            }

            Track track = old ? *old : Track {};
            if (!old) {
                track.trackUid = newUuid();
                track.addedAt = nowTimestamp();
                track.contentSha256.reset();
            } else {
                if (track.trackUid.isEmpty()) {
                    track.trackUid = newUuid();
                }
                if (old->size != file.size || toMillis(old->modifiedAt) != file.modifiedMs) {
                    track.contentSha256.reset();
                }
            }
            // Texts equal to the record's keep the record's own strings: the new texts were made by the
            // workers, and a library of records that share nothing with the listing frees cheaper.
            assignIfDifferent(track.path, relativePaths.at(i));
            assignIfDifferent(track.title, title);
            assignIfDifferent(track.artist, tag.artist);
            assignIfDifferent(track.artworkPath, artwork);
            track.modifiedAt = fromMillis(file.modifiedMs);
            track.size = file.size;
            assignIfDifferent(track.format, std::optional<QString>(format));
            track.durationMs = tag.durationMs;
            track.hasLocalFile = true;
            track.storageReady = true;

            const bool changed = !old || old->path != track.path || old->title != track.title
                || old->artist != track.artist || old->size != track.size
                || toMillis(old->modifiedAt) != file.modifiedMs || old->format != track.format
                || old->durationMs != track.durationMs || old->contentSha256 != track.contentSha256;
            if (changed && linked) {
                operations.append({upsert, _trackUpsertPayload(track)});
                operationTrackIds.append(track.id);
            }
            written.append(track);
        }
    }

    // Tracks the user deleted while the tags were read are not announced to the other devices, nor are
    // records the sync rewrote meanwhile.
    const QSet<qint64> passedOver = m_tracksDeletedDuringScan + m_tracksChangedDuringScan;
    if (!passedOver.isEmpty()) {
        QList<PendingOutboxOp> kept;
        for (qsizetype i = 0; i < operations.size(); ++i) {
            if (!passedOver.contains(operationTrackIds.at(i))) {
                kept.append(operations.at(i));
            }
        }
        operations = std::move(kept);
    }

    for (const qint64 id : std::as_const(landedRead)) {
        m_landedSinceScan.remove(id);
    }
    if (written.isEmpty() && operations.isEmpty() && !plan.anyVanished) {
        // Every listed file is the one its record was made from (a re-check after downloads landed, a
        // forced scan of a folder as it was): nothing to write, nothing to read back.
        LibraryState next = m_state;
        next.context.lastHash = fingerprint;
        setState(std::move(next));
        _saveContext(m_state.context);
        releaseFreedMemorySoon();
        co_return;
    }

    // Written in one transaction with their outbox entries, and read back, off the event loop. SQLite
    // connections are used by one thread at a time: the worker opens its own. Edits on the event loop's
    // connection wait for this transaction (the database's busy timeout) and come after it.
    qint64 changesBefore = m_db->changeCount();
    const bool queuesOperations = !operations.isEmpty();
    auto write = [directory, storage, tracks = std::move(written), scanPlan = std::move(plan),
                     ops = std::move(operations), passedOver, known = m_state.tracks]() mutable {
        tracks.append(vanishedTracks(scanPlan));
        // Tracks the user deleted while the tags were read stay deleted; records the sync rewrote meanwhile
        // keep what it wrote.
        if (!passedOver.isEmpty()) {
            tracks.removeIf(
                [&](const Track& track) { return track.id != 0 && passedOver.contains(track.id); });
        }
        QList<OutboxEntry> entries = _outboxEntries(storage, ops);
        const std::unique_ptr<LibraryDatabase> db = LibraryDatabase::open(directory);
        LibraryDatabase::WriteTransaction transaction(*db);
        db->putTracks(tracks);
        db->putOutboxEntries(entries);
        transaction.commit();
        return _readBack(*db, known);
    };
    ++m_workerWrites;
    QCoro::Task<ReadBack> writing = onWorkerThread(std::move(write));
    std::optional<ReadBack> writtenBack;
    try {
        writtenBack = co_await std::move(writing);
    } catch (...) {
        if (*alive) {
            --m_workerWrites;
        }
        throw;
    }
    if (*alive) {
        --m_workerWrites;
    }
    ReadBack reloaded = std::move(*writtenBack);
    writtenBack.reset();
    // The records read back may be the last copies of a whole library (when this ends early).
    struct ReleaseTracks {
        ReadBack& reloaded;
        ~ReleaseTracks() { releaseOffEventLoop(std::move(reloaded.tracks)); }
    } releaseTracks {reloaded};
    if (!stillWanted()) {
        co_return;
    }
    // An edit on this side (which waited for that transaction) may not be in what was read back.
    while (m_db->changeCount() != changesBefore) {
        changesBefore = m_db->changeCount();
        auto read = [directory, known = m_state.tracks] {
            return _readBack(*LibraryDatabase::open(directory), known);
        };
        QCoro::Task<ReadBack> rereading = onWorkerThread(std::move(read));
        releaseOffEventLoop(std::move(reloaded.tracks));
        reloaded = co_await std::move(rereading);
        if (!stillWanted()) {
            co_return;
        }
    }

    LibraryContext context = m_state.context;
    context.lastHash = fingerprint;
    {
        LibraryState next = m_state;
        next.context = context;
        setState(std::move(next));
        _saveContext(m_state.context);
    }
    _publishReloaded(std::move(reloaded));
    // A scan replaced the library's records: the old ones and the listing are freed on the pool.
    releaseFreedMemorySoon();
    if (queuesOperations) {
        Q_EMIT localChangesQueued();
    }
}

}  // namespace corvan
