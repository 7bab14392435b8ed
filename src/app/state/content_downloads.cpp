#include "state/content_downloads.h"

#include "core/log.h"
#include "core/worker.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"
#include "state/download_paths.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

const QString kUnableToDecrypt = u"Unable to decrypt downloaded track."_s;

QString failureText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

}  // namespace

ContentDownloads::ContentDownloads(Dependencies dependencies) : m_deps(std::move(dependencies))
{
    // Temporary files of a process that was killed half-way are never removed by it; at start those of
    // this user older than a day go (younger ones may belong to another running instance).
    const QString folder = QDir::tempPath();
    const Timestamp olderThan = nowTimestamp() - std::chrono::hours(24);
    workerPool().start([folder, olderThan] { _sweepStaleDownloadTempFiles(folder, olderThan); });
}

ContentDownloads::~ContentDownloads() = default;

// Arguments of awaited calls are named locals (see core/async.h). After every suspension a coroutine
// first checks that this object still exists; the objects it depends on are created before it and
// destroyed after it, so they exist whenever it does.

QCoro::Task<QString> ContentDownloads::_resolveDownloadRelativePath(QString metadataCiphertext,
    QString metadataNonce, QString offeredRelativePath, QString storageRoot, QString trackPath,
    QString trackUid)
{
    const auto alive = m_alive.token();
    const QString fromTrack = _sanitizeDownloadRelativePath(trackPath, storageRoot);
    const QString fromServer = _sanitizeDownloadRelativePath(offeredRelativePath, storageRoot);
    QString fromMetadata;
    const QString ciphertext = metadataCiphertext.trimmed();
    const QString nonce = metadataNonce.trimmed();
    const QString uid = trackUid.trimmed();
    if (!uid.isEmpty() && !ciphertext.isEmpty() && !nonce.isEmpty()) {
        const std::optional<E2eeMetadataPlain> plain
            = co_await m_deps.e2ee().decryptTrackMetadata(ciphertext, nonce, uid);
        if (!*alive) {
            co_return QString();
        }
        if (plain) {
            fromMetadata = _sanitizeDownloadRelativePath(plain->relativePath, storageRoot);
        }
    }
    co_return _chooseDownloadRelativePath({fromTrack, fromMetadata, fromServer});
}

QCoro::Task<ContentDownloads::ContentPlace> ContentDownloads::_placeForContent(
    QString contentId, QString storageRoot, QString relativePath)
{
    const auto alive = m_alive.token();
    const std::optional<QString> target = LibraryController::_confinedStoragePath(relativePath, storageRoot);
    if (!target) {
        co_return ContentPlace {};
    }
    if (!QFileInfo::exists(*target) && !QFileInfo(*target).isSymLink()) {
        co_return ContentPlace {relativePath, false};
    }
    const QString path = *target;
    const std::optional<QString> there = co_await m_deps.e2ee().computeContentIdForFilePath(path);
    if (!*alive) {
        throw std::runtime_error("The download was stopped.");
    }
    if (there && _normalizeSha256(there) == _normalizeSha256(std::optional(contentId))) {
        co_return ContentPlace {relativePath, true};
    }
    const QString beside = LibraryController::_freeRelativePathBeside(relativePath, storageRoot);
    if (!beside.isEmpty()) {
        logLine(u"Download of "_s + contentId + u": another file is at "_s + relativePath
            + u"; it lands as "_s + beside + u"."_s);
    }
    co_return ContentPlace {beside, false};
}

QCoro::Task<QString> ContentDownloads::downloadContent(
    QString contentId, QString url, QString storageRoot, QString relativePath)
{
    const auto alive = m_alive.token();
    const QString temp = _tempDownloadFile(contentId);
    VaultRepository& vaults = m_deps.vaults();
    std::exception_ptr failure;
    try {
        // Its own jitter: a retry wait must not refer to this object, which may be gone by then.
        RetryJitter jitter;
        const std::function<QCoro::Task<>()> call = [alive, &vaults, temp, url]() -> QCoro::Task<> {
            if (!*alive) {
                throw std::runtime_error("The download was stopped.");
            }
            // Read once by the opener and deleted: not worth syncing to disk.
            return vaults.downloadFile(temp, url, false);
        };
        QCoro::Task<> running = _withRetry<void>(call, jitter, 2);
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    BlobPlacement placement = BlobPlacement::refused;
    QString landed = relativePath;
    // A file that appears at the place while the blob opens is not replaced: the content lands beside it.
    for (int attempt = 0; attempt < 3 && !failure && *alive; ++attempt) {
        const std::optional<QString> target = LibraryController::_confinedStoragePath(landed, storageRoot);
        if (!target) {
            placement = BlobPlacement::refused;
            break;
        }
        try {
            const QString targetPath = *target;
            placement = co_await m_deps.e2ee().decryptDownloadedBlobToPath(contentId, temp, targetPath);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        if (placement != BlobPlacement::targetExists || !*alive) {
            break;
        }
        landed = LibraryController::_freeRelativePathBeside(relativePath, storageRoot);
        logLine(u"Download of "_s + contentId + u": a file appeared at "_s + relativePath
            + u"; it lands as "_s + landed + u"."_s);
        if (landed.isEmpty()) {
            break;
        }
    }
    // The blob is of no use once opened or refused; removing it may fail only when it never arrived.
    QFile::remove(temp);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!*alive) {
        throw std::runtime_error("The download was stopped.");
    }
    if (placement == BlobPlacement::contentMismatch) {
        throw SyncApiException(u"The downloaded track is not the content it was asked for."_s);
    }
    if (placement != BlobPlacement::placed) {
        throw SyncApiException(kUnableToDecrypt);
    }
    co_return landed;
}

QCoro::Task<bool> ContentDownloads::downloadBeforePlay(StorageInfo storage, Track track)
{
    const auto alive = m_alive.token();
    const QString vaultId = storage.linkedVaultId.value_or(QString()).trimmed();
    if (vaultId.isEmpty() || track.trackUid.trimmed().isEmpty() || !m_deps.auth().state().isLoggedIn()) {
        co_return false;
    }
    bool authorized = false;
    try {
        authorized = co_await m_deps.auth().ensureAuthorized();
    } catch (const std::exception& error) {
        if (*alive) {
            logLine(u"Download before play failed for "_s + track.trackUid + u": "_s + failureText(error));
        }
        co_return false;
    }
    if (!*alive || !authorized) {
        co_return false;
    }
    const bool downloaded = co_await _tryDownloadTrack(storage.path, track, vaultId);
    co_return downloaded;
}

QCoro::Task<bool> ContentDownloads::_tryDownloadTrack(QString storagePath, Track track, QString vaultId)
{
    const auto alive = m_alive.token();
    const QString uid = track.trackUid.trimmed();
    try {
        // The blob can only be opened with the content's key, so a track without a content id is never
        // fetched (what the service would send could not be read).
        const std::optional<QString> contentId = _normalizeSha256(track.contentSha256);
        if (!contentId) {
            logLine(u"Download before play skipped for "_s + uid + u": the track has no content id."_s);
            co_return false;
        }
        const bool ready = co_await m_deps.e2ee().ensureReadyForSync();
        if (!*alive || !ready) {
            co_return false;
        }
        const DownloadInfo info = co_await m_deps.vaults().getDownloadUrl(uid, vaultId);
        if (!*alive) {
            co_return false;
        }
        const QString noMetadata;
        QString relative = co_await _resolveDownloadRelativePath(
            noMetadata, noMetadata, info.relativePath, storagePath, track.path, uid);
        if (!*alive) {
            co_return false;
        }
        if (LibraryController::_isEncryptedObjectPath(relative)) {
            relative = _buildReadableRelativePathFromTrack(track).value_or(relative);
        }
        if (!LibraryController::_confinedStoragePath(relative, storagePath)) {
            logLine(u"Download before play refused for "_s + uid + u": the path \""_s + relative
                + u"\" does not stay inside the storage folder or names its meta folder."_s);
            co_return false;
        }
        const QString id = *contentId;
        const ContentPlace place = co_await _placeForContent(id, storagePath, relative);
        if (!*alive || place.relativePath.isEmpty()) {
            co_return false;
        }
        relative = place.relativePath;
        if (!place.present) {
            const QString url = info.downloadUrl;
            const QString wanted = relative;
            relative = co_await downloadContent(id, url, storagePath, wanted);
            if (!*alive) {
                co_return false;
            }
        }
        const QString target = *LibraryController::_confinedStoragePath(relative, storagePath);
        // The track takes the file at once, in the library of this storage only: the rescan below then
        // finds it in place instead of taking it for a new track.
        LibraryController& library = m_deps.library();
        if (library.storageRoot() != storagePath) {
            co_return false;
        }
        co_await library.markTrackDownloadedFromSync(target, relative, uid);
        if (!*alive) {
            co_return false;
        }
        co_await library.publishGathered();
        if (!*alive) {
            co_return false;
        }
        co_await library.scanIfNeeded(true);
        co_return QFileInfo::exists(target);
    } catch (const SyncApiException& error) {
        if (*alive) {
            if (error.statusCode() == 429 && m_deps.registerRateLimit) {
                m_deps.registerRateLimit(error, vaultId);
            }
            logLine(u"Download before play failed for "_s + uid + u": "_s + error.toString());
        }
    } catch (const std::exception& error) {
        if (*alive) {
            logLine(u"Download before play failed for "_s + uid + u": "_s + failureText(error));
        }
    }
    co_return false;
}

}  // namespace corvan
