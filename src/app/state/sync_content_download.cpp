// Downloads of offered content inside a sync pass: availability statuses and their back-offs, the path
// each content lands under, the download itself and the failed-download queue.
#include "state/sync_controller.h"

#include "core/log.h"
#include "core/worker.h"
#include "services/download_failure_queue_store.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "services/vault_repository.h"
#include "state/content_downloads.h"
#include "state/download_paths.h"
#include "state/library_controller.h"

#include <QFileInfo>
#include <QSet>

#include <deque>
#include <memory>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Wait used when a download did not fail but gains nothing from being tried again at once: no free
// place for the file, or the library reporting that its record did not change.
constexpr auto kUnchangedDelay = std::chrono::seconds(45);

// The confinement check resolves every link on the way, which waits on the disk while downloads land
// (one took 50 ms): on a worker.
QCoro::Task<std::optional<QString>> confinedOffLoop(QString relative, QString root)
{
    QCoro::Task<std::optional<QString>> task = onWorkerThread(
        [relative, root] { return LibraryController::_confinedStoragePath(relative, root); });
    co_return co_await std::move(task);
}

// How long to wait before asking again for a content in this state, when the service gave no time.
std::chrono::seconds defaultWait(const QString& status)
{
    // States without a case of their own get 30 seconds. The caller handles ready and
    // unrecoverable before it asks, so those two do not rely on the default.
    switch (downloadContentStatusFromApi(status)) {
    case DownloadContentStatus::pendingUpload:
        return std::chrono::seconds(20);
    case DownloadContentStatus::expired:
        return std::chrono::seconds(60);
    case DownloadContentStatus::missing:
        return std::chrono::seconds(45);
    default:
        return std::chrono::seconds(30);
    }
}

QString firstFive(const QStringList& ids)
{
    return u"["_s + ids.mid(0, 5).join(u", "_s) + u"]"_s;
}

// Not found: the service lost the blob (or never had it), so it is reported back to it.
bool isNotFound(std::exception_ptr failure)
{
    // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers pick out the
    // two types that carry a status code. The pointer must not be null.
    try {
        std::rethrow_exception(failure);
    } catch (const SyncApiException& error) {
        return error.statusCode() == 404;
    } catch (const BlobTransferError& error) {
        return error.statusCode() == 404;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Arguments of awaited calls are named locals throughout (see core/async.h). The steps of a run go through
// _step, which checks after each suspension that the run's storage, link and account still hold and stops the
// run (SyncStopped) when they do not; other coroutines check that the controller still exists.

QCoro::Task<> SyncController::_downloadOffered(SyncRunScope scope, ContentDownloadUrl download,
    StorageInfo storage, QDateTime now, std::shared_ptr<DownloadTally> tally)
{
    const QString vaultId = storage.linkedVaultId.value_or(QString()).trimmed();
    const std::optional<QString> normalized = _normalizeSha256(std::optional(download.contentSha256));
    if (!normalized) {
        co_return;
    }
    const QString id = *normalized;
    const auto notBefore = m_downloadNotBefore.constFind(id);
    if (notBefore != m_downloadNotBefore.constEnd() && *notBefore > QDateTime::currentDateTime()) {
        co_return;
    }
    if (!m_content.downloads) {
        co_return;
    }
    LibraryController& library = m_deps.library();
    const std::optional<Track> track = library.findTrackByContentHash(id);
    if (!track) {
        logLine(u"Download skipped for "_s + id + u": no local track by content hash."_s);
        co_return;
    }
    ContentDownloads& content = m_content.downloads();
    const QString ciphertext = download.metadataCiphertext.value_or(QString());
    const QString nonce = download.metadataNonce.value_or(QString());
    const QString offeredPath = download.relativePath.value_or(QString());
    const QString root = storage.path;
    const QString trackPath = track->path;
    const QString trackUid = track->trackUid;
    QString relative = co_await _step(scope, [&] {
        return content._resolveDownloadRelativePath(
            ciphertext, nonce, offeredPath, root, trackPath, trackUid);
    });
    if (relative.isEmpty()) {
        logLine(u"Download skipped for "_s + id + u": unable to resolve relative path (trackUid="_s + trackUid
            + u")."_s);
        co_return;
    }
    if (LibraryController::_isEncryptedObjectPath(relative)) {
        relative = _buildReadableRelativePathFromTrack(*track).value_or(relative);
    }
    // Whatever the candidates said, nothing is written outside the storage folder.
    const std::optional<QString> target = co_await confinedOffLoop(relative, root);
    // A path that leaves the storage folder or names its meta folder: told, and tried again later.
    const auto refused = [&](const QString& path) {
        logLine(u"Download refused for "_s + id + u": the path \""_s + path
            + u"\" does not stay inside the storage folder or names its meta folder."_s);
        _backOffDownload(now, id, downloadRetryDelay);
    };
    if (!target) {
        refused(relative);
        co_return;
    }
    std::exception_ptr failure;
    try {
        // A file at the place is this content's only when it holds it; otherwise the content lands
        // beside it, and nothing is overwritten.
        const ContentDownloads::ContentPlace place
            = co_await _step(scope, [&] { return content._placeForContent(id, root, relative); });
        if (place.relativePath.isEmpty()) {
            logLine(u"Download skipped for "_s + id + u": no free place beside "_s + relative + u"."_s);
            _backOffDownload(now, id, kUnchangedDelay);
            co_return;
        }
        if (place.present) {
            const std::optional<QString> confined = co_await confinedOffLoop(place.relativePath, root);
            if (!confined) {
                refused(place.relativePath);
                co_return;
            }
            const QString there = *confined;
            const QString placeRelative = place.relativePath;
            const bool changed = co_await _step(
                scope, [&] { return library.markTrackDownloadedByContentHash(id, there, placeRelative); });
            tally->downloaded.append(id);
            tally->clear.append(id);
            m_landedContent.append(id);
            if (!changed) {
                logLine(u"Download skipped for "_s + id + u": file already exists at "_s + there
                    + u" but DB state did not change."_s);
                _backOffDownload(now, id, kUnchangedDelay);
                co_return;
            }
            m_downloadNotBefore.remove(id);
            tally->progress = true;
            co_return;
        }
        const QString url = download.downloadUrl.value_or(QString());
        const QString placeRelative = place.relativePath;
        const QString landed
            = co_await _step(scope, [&] { return content.downloadContent(id, url, root, placeRelative); });
        const std::optional<QString> landedAt = co_await confinedOffLoop(landed, root);
        if (!landedAt) {
            refused(landed);
            co_return;
        }
        const QString targetPath = *landedAt;
        const bool changed = co_await _step(
            scope, [&] { return library.markTrackDownloadedByContentHash(id, targetPath, landed); });
        if (!changed) {
            logLine(u"Download processed for "_s + id + u" but DB state did not change (path="_s + targetPath
                + u")."_s);
            _backOffDownload(now, id, kUnchangedDelay);
            co_return;
        }
        m_downloadNotBefore.remove(id);
        tally->downloaded.append(id);
        tally->clear.append(id);
        m_landedContent.append(id);
        tally->progress = true;
    } catch (const SyncStopped&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logLine(u"Download failed for "_s + id + u": "_s + SyncApiException::describe(failure));
        if (isNotFound(failure) && !vaultId.isEmpty() && m_content.failureQueue) {
            DownloadFailureQueueStore& queue = m_content.failureQueue();
            const QString contentId = id;
            const Timestamp seen = nowTimestamp();
            co_await _step(scope, [&] { return queue.upsert404(contentId, seen, vaultId); });
        }
        _backOffDownload(now, id, downloadRetryDelay);
    }
}

void SyncController::_backOffDownload(const QDateTime& now, const QString& id, std::chrono::seconds wait)
{
    m_downloadNotBefore.insert(id, now.addSecs(wait.count()));
}

QCoro::Task<bool> SyncController::_processDownloadUrls(QList<DownloadAvailabilityStatus> statuses,
    QList<ContentDownloadUrl> downloads, QStringList wanted, StorageInfo storage)
{
    if (downloads.isEmpty() && wanted.isEmpty() && statuses.isEmpty()) {
        co_return false;
    }
    // Files land in this storage's folder and are recorded in its database as it is open now, or not at all.
    const SyncRunScope scope = _scopeFor(storage);
    const QDateTime now = QDateTime::currentDateTime();
    const QString vaultId = storage.linkedVaultId.value_or(QString()).trimmed();
    const auto backOff
        = [this, now](const QString& id, std::chrono::seconds wait) { _backOffDownload(now, id, wait); };
    bool progress = false;
    QSet<QString> mentioned;
    QStringList unrecoverable;
    QStringList clear;
    QStringList downloaded;

    for (const DownloadAvailabilityStatus& status : std::as_const(statuses)) {
        const std::optional<QString> id = _normalizeSha256(std::optional(status.contentSha256));
        if (!id) {
            continue;
        }
        mentioned.insert(*id);
        const DownloadContentStatus kind = downloadContentStatusFromApi(status.status);
        if (kind == DownloadContentStatus::unrecoverable) {
            unrecoverable.append(*id);
            m_downloadNotBefore.remove(*id);
        } else if (kind == DownloadContentStatus::ready) {
            clear.append(*id);
            m_downloadNotBefore.remove(*id);
        } else {
            clear.append(*id);
            const bool given = status.retryAfterSeconds && *status.retryAfterSeconds >= 1;
            backOff(
                *id, given ? std::chrono::seconds(*status.retryAfterSeconds) : defaultWait(status.status));
        }
    }
    QStringList offered;
    for (const ContentDownloadUrl& download : std::as_const(downloads)) {
        if (const std::optional<QString> id = _normalizeSha256(std::optional(download.contentSha256))) {
            mentioned.insert(*id);
            clear.append(*id);
            offered.append(*id);
        }
    }
    for (const QString& wantedId : std::as_const(wanted)) {
        const std::optional<QString> id = _normalizeSha256(std::optional(wantedId));
        if (id && !mentioned.contains(*id)) {
            backOff(*id, downloadRetryDelay);
        }
    }
    if (!wanted.isEmpty() && downloads.size() < wanted.size() && statuses.isEmpty()) {
        logLine(u"Download wait: requested=%1 returned=%2 requestedSample=%3 returnedSample=%4"_s
                    .arg(wanted.size())
                    .arg(downloads.size())
                    .arg(firstFive(wanted), firstFive(offered)));
    }

    // A few downloads at once: the network, the decryption and the disk of several files overlap (each
    // waits for its file to be on disk before it is recorded). Each one records its own outcome.
    const auto tally = std::make_shared<DownloadTally>();
    std::deque<QCoro::Task<>> inFlight;
    std::exception_ptr stop;
    const auto finishOne = [&]() -> QCoro::Task<> {
        QCoro::Task<> running = std::move(inFlight.front());
        inFlight.pop_front();
        try {
            co_await std::move(running);
        } catch (...) {
            if (!stop) {
                stop = std::current_exception();
            }
        }
    };
    for (const ContentDownloadUrl& download : std::as_const(downloads)) {
        if (inFlight.size() >= std::size_t(downloadsInFlight)) {
            co_await finishOne();
        }
        if (stop) {
            break;
        }
        inFlight.push_back(_downloadOffered(scope, download, storage, now, tally));
    }
    while (!inFlight.empty()) {
        co_await finishOne();
    }
    if (stop) {
        std::rethrow_exception(stop);
    }
    progress = progress || tally->progress;
    downloaded += tally->downloaded;
    clear += tally->clear;

    // The files that landed in this pass show in the library together.
    if (progress && _libraryIsOn(storage)) {
        LibraryController& library = m_deps.library();
        co_await _step(scope, [&] { return library.publishGathered(); });
    }
    if (!unrecoverable.isEmpty()) {
        _markHashesAsUnrecoverable(unrecoverable);
        if (!vaultId.isEmpty() && m_content.failureQueue) {
            DownloadFailureQueueStore& queue = m_content.failureQueue();
            co_await _step(scope, [&] { return queue.removeMany(unrecoverable, vaultId); });
        }
    }
    if (!clear.isEmpty()) {
        _clearHashesFromUnrecoverable(clear);
    }
    if (!downloaded.isEmpty() && !vaultId.isEmpty() && m_content.failureQueue) {
        DownloadFailureQueueStore& queue = m_content.failureQueue();
        co_await queue.removeMany(downloaded, vaultId);
    }
    co_return progress;
}

}  // namespace corvan
