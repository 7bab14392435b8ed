// Content transfer inside the sync: what this device holds and wants, the failed-download queue, the
// unrecoverable set, uploads the service asks for, and the downloads-only sync. Downloads of offered
// content are in sync_content_download.cpp.
#include "state/sync_controller.h"

#include "core/log.h"
#include "core/memory.h"
#include "services/download_failure_queue_store.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <deque>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr int kMaxWanted = 100;
constexpr int kMaxReportedFailures = 100;
constexpr int kMaxInventoryPrefixes = SyncController::maxInventoryPrefixes;
constexpr int kInventoryPrefixLength = SyncController::inventoryPrefixLength;
constexpr int kDownloadsOnlyPasses = 200;
constexpr auto kDownloadsOnlyDeadline = std::chrono::seconds(60);

QStringList normalizedDistinct(const QStringList& contentIds)
{
    QStringList ids;
    QSet<QString> seen;
    for (const QString& contentId : contentIds) {
        const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
        if (id && !seen.contains(*id)) {
            seen.insert(*id);
            ids.append(*id);
        }
    }
    return ids;
}

}  // namespace

// Arguments of awaited calls are named locals throughout (see core/async.h). After every suspension a
// coroutine first checks that the controller still exists.

QCoro::Task<QStringList> SyncController::_buildWantDownloadHashes(std::chrono::milliseconds dueWithin)
{
    const auto alive = m_alive.token();
    if (!m_content.downloads) {
        co_return QStringList {};
    }
    LibraryController& library = m_deps.library();
    // Content set aside here when a newer version replaced it goes back without asking anyone.
    co_await library.restoreSetAsideContent();
    if (!*alive) {
        co_return QStringList {};
    }
    const QList<Track> pending = co_await library.pendingDownloadTracks(kMaxWanted);
    if (!*alive) {
        co_return QStringList {};
    }
    const QDateTime dueBy = QDateTime::currentDateTime().addMSecs(dueWithin.count());
    QStringList wanted;
    for (const Track& track : pending) {
        const std::optional<QString> id = _normalizeSha256(track.contentSha256);
        if (!id || wanted.contains(*id)) {
            continue;
        }
        const auto notBefore = m_downloadNotBefore.constFind(*id);
        if (notBefore != m_downloadNotBefore.constEnd() && *notBefore > dueBy) {
            continue;
        }
        wanted.append(*id);
        if (wanted.size() >= kMaxWanted) {
            break;
        }
    }
    co_return wanted;
}

QCoro::Task<QStringList> SyncController::_buildDownloadFailures(QString vaultId)
{
    if (!m_content.failureQueue) {
        co_return QStringList {};
    }
    DownloadFailureQueueStore& queue = m_content.failureQueue();
    const QList<DownloadFailureQueueItem> due = co_await queue.takeDue(vaultId);
    QStringList ids;
    for (const DownloadFailureQueueItem& item : due) {
        ids.append(item.contentSha256);
    }
    ids = normalizedDistinct(ids);
    if (ids.size() > kMaxReportedFailures) {
        ids.resize(kMaxReportedFailures);
    }
    co_return ids;
}

QCoro::Task<QStringList> SyncController::buildInventoryPrefixes()
{
    LibraryController& library = m_deps.library();
    QStringList prefixes = co_await library.buildInventoryPrefixes();
    co_return prefixes;
}

QList<std::pair<QString, QString>> SyncController::_sentTrackContents(const QList<SyncOperation>& operations)
{
    QList<std::pair<QString, QString>> sent;
    for (const SyncOperation& operation : operations) {
        const Json& hasFile = jsonMember(operation.payload, "has_local_file");
        if (operation.type != SyncOperationType::trackUpsert || !hasFile.is_boolean()
            || !hasFile.get<bool>()) {
            continue;
        }
        const std::optional<QString> id = _normalizeSha256(jsonMember(operation.payload, "content_sha256"));
        const QString uid = jsonString(operation.payload, "track_uid").value_or(QString());
        if (id && !uid.isEmpty()) {
            sent.append({uid, *id});
        }
    }
    return sent;
}

QStringList SyncController::_inventoryWithSentContent(
    const QStringList& held, const QList<SyncOperation>& operations)
{
    QStringList prefixes;
    QSet<QString> seen;
    const auto add = [&](const QString& prefix) {
        if (prefixes.size() < kMaxInventoryPrefixes && !seen.contains(prefix)) {
            seen.insert(prefix);
            prefixes.append(prefix);
        }
    };
    for (const auto& [uid, id] : _sentTrackContents(operations)) {
        add(id.left(kInventoryPrefixLength));
    }
    for (const QString& prefix : held) {
        add(prefix);
    }
    return prefixes;
}

QStringList SyncController::_inventoryOfPass(QStringList& held, const QList<SyncOperation>& operations)
{
    // Held from now on too: what landed since the last pass, and the content of the track upserts this pass
    // sends (computed while preparing, after `held` was read). A later pass that left them out would tell
    // the service this device no longer holds them, and it would stop asking for them.
    QStringList fresh;
    for (const QString& id : std::exchange(m_landedContent, {})) {
        fresh.append(id.left(kInventoryPrefixLength));
    }
    for (const auto& [uid, id] : _sentTrackContents(operations)) {
        fresh.append(id.left(kInventoryPrefixLength));
    }
    if (!fresh.isEmpty()) {
        held = fresh + held;
    }
    QStringList prefixes = _inventoryWithSentContent(held, operations);
    if (held.size() > 2 * kMaxInventoryPrefixes) {
        held = prefixes;  // what lies beyond the cap is never sent
    }
    return prefixes;
}

QCoro::Task<> SyncController::_removeReportedDownloadFailures(QStringList contentIds, QString vaultId)
{
    if (!m_content.failureQueue || contentIds.isEmpty()) {
        co_return;
    }
    DownloadFailureQueueStore& queue = m_content.failureQueue();
    co_await queue.removeMany(contentIds, vaultId);
}

QCoro::Task<> SyncController::_markContentsStorageReady(QStringList contentIds)
{
    const auto alive = m_alive.token();
    LibraryController& library = m_deps.library();
    co_await library.markTracksStorageReadyByContentHashes(contentIds);
    if (*alive) {
        co_await library.publishGathered();
    }
    if (*alive) {
        // Stored on the service again: no longer unrecoverable, and wanted at once.
        _clearHashesFromUnrecoverable(contentIds);
        _clearDownloadBackOff(contentIds);
    }
}

void SyncController::_clearDownloadBackOff(const QStringList& contentIds)
{
    for (const QString& id : normalizedDistinct(contentIds)) {
        m_downloadNotBefore.remove(id);
    }
}

void SyncController::_markHashesAsUnrecoverable(const QStringList& contentIds)
{
    const QStringList ids = normalizedDistinct(contentIds);
    if (ids.isEmpty()) {
        return;
    }
    QSet<QString> next = m_state.unrecoverableContentHashes;
    for (const QString& id : ids) {
        next.insert(id);
    }
    if (next.size() > m_state.unrecoverableContentHashes.size()) {
        setState(
            m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, next));
    }
}

void SyncController::_clearHashesFromUnrecoverable(const QStringList& contentIds)
{
    const QStringList ids = normalizedDistinct(contentIds);
    if (ids.isEmpty() || m_state.unrecoverableContentHashes.isEmpty()) {
        return;
    }
    QSet<QString> next = m_state.unrecoverableContentHashes;
    for (const QString& id : ids) {
        next.remove(id);
    }
    if (next.size() < m_state.unrecoverableContentHashes.size()) {
        setState(
            m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, next));
    }
}

QCoro::Task<SealedUpload> SyncController::_sealForRepublish(StorageInfo storage, RepublishTask task)
{
    SealedUpload sealed;
    const std::optional<QString> id = _normalizeSha256(std::optional(task.contentSha256));
    if (!id) {
        co_return sealed;
    }
    sealed.contentId = *id;
    sealed.intent = task.uploadIntent;
    LibraryController& library = m_deps.library();
    const std::optional<Track> track = library.findTrackByContentHash(*id, true);
    if (!track) {
        sealed.skipped = u"no local track found."_s;
        co_return sealed;
    }
    const QString path = LibraryController::_resolveTrackPath(track->path, storage.path);
    if (!QFileInfo(path).isFile()) {
        sealed.skipped = u"local file is missing."_s;
        co_return sealed;
    }
    // Nothing of the controller is touched after this suspension: the sealing may outlive it.
    E2eeController& e2ee = m_deps.e2ee();
    const QString contentId = *id;
    bool mismatch = false;
    try {
        const SealedBlob blob = co_await e2ee.encryptFileForUpload(contentId, path);
        sealed.blob = blob.path;
        mismatch = blob.contentMismatch;
    } catch (const std::exception&) {
        sealed.blob.reset();
    }
    if (mismatch) {
        // The file changed since its content id was taken: those bytes are not that content, and the
        // service must never receive them under its id.
        sealed.skipped = u"the local file no longer holds this content."_s;
    } else if (!sealed.blob) {
        sealed.skipped = u"failed to encrypt local file."_s;
    }
    co_return sealed;
}

QCoro::Task<ServedUpload> SyncController::_serveRepublishTask(StorageInfo storage, RepublishTask task)
{
    const auto alive = m_alive.token();
    ServedUpload served;
    QCoro::Task<SealedUpload> sealing = _sealForRepublish(storage, task);
    const SealedUpload sealed = co_await std::move(sealing);
    served.contentId = sealed.contentId.isEmpty() ? task.contentSha256 : sealed.contentId;
    if (!sealed.blob) {
        served.failure = sealed.skipped.isEmpty() ? u"nothing to upload."_s : sealed.skipped;
        served.skipped = true;
        co_return served;
    }
    const QString blobPath = *sealed.blob;
    if (!*alive) {
        QFile::remove(blobPath);
        served.failure = u"the sync was stopped."_s;
        co_return served;
    }
    VaultRepository& repository = m_deps.vaultRepository();
    const UploadIntent intent = sealed.intent;
    // Checked before every attempt: a retry must not reach a repository that is gone.
    std::function<QCoro::Task<>()> call = [alive, &repository, blobPath, intent]() -> QCoro::Task<> {
        if (!*alive) {
            throw std::runtime_error("The sync was stopped.");
        }
        return repository.uploadFile(blobPath, intent);
    };
    const std::shared_ptr<RetryJitter> jitter = m_jitter;
    RetrySleep sleep = m_timings.retrySleep;
    try {
        QCoro::Task<> upload = _withRetry<void>(call, *jitter, 2, sleep);
        co_await std::move(upload);
        served.uploaded = true;
    } catch (...) {
        served.failure = SyncApiException::describe(std::current_exception());
    }
    QFile::remove(blobPath);
    co_return served;
}

QCoro::Task<RepublishOutcome> SyncController::_processRepublishTasks(
    StorageInfo storage, QList<RepublishTask> tasks)
{
    const auto alive = m_alive.token();
    RepublishOutcome outcome;
    // A few requests are served at once, each sealing its file on a worker and then uploading it, so the
    // disk, the processor and the network all keep busy; the results are taken (and reported) in the
    // order the service gave the requests. A task starts running when it is created.
    std::deque<QCoro::Task<ServedUpload>> inFlight;
    qsizetype next = 0;
    const auto refill = [&] {
        while (next < tasks.size() && inFlight.size() < std::size_t(uploadsInFlight)) {
            inFlight.push_back(_serveRepublishTask(storage, tasks.at(next)));
            ++next;
        }
    };
    refill();
    while (!inFlight.empty()) {
        QCoro::Task<ServedUpload> serving = std::move(inFlight.front());
        inFlight.pop_front();
        const ServedUpload served = co_await std::move(serving);
        if (!*alive) {
            // The ones still running clean up after themselves; each is awaited so none outlives its data.
            while (!inFlight.empty()) {
                QCoro::Task<ServedUpload> rest = std::move(inFlight.front());
                inFlight.pop_front();
                co_await std::move(rest);
            }
            co_return outcome;
        }
        refill();
        if (served.uploaded) {
            outcome.uploaded.append(UploadedContent {served.contentId});
            continue;
        }
        ++outcome.unserved;
        logLine((served.skipped ? u"Republish skipped for "_s : u"Republish upload failed for "_s)
            + served.contentId + u": "_s + served.failure);
    }
    co_return outcome;
}

QCoro::Task<> SyncController::_syncDownloadsOnlyForSelectedStorage()
{
    const auto alive = m_alive.token();
    if (m_isDownloadSyncing) {
        // The one running may have read before what this call was made for: another follows it.
        m_newsDuringDownloadSync = true;
        co_return;
    }
    if (m_isSyncing) {
        co_return;
    }
    const std::optional<StorageInfo> selected = m_deps.storage.state().selected;
    if (!m_deps.auth.state().isLoggedIn() || !selected || !hasLinkedVault(*selected)) {
        co_return;
    }
    const StorageInfo storage = *selected;
    const QString vaultId = selected->linkedVaultId->trimmed();
    if (const std::optional<QuotaBlockInfo> block = _activeQuotaBlockForScope(vaultId);
        block && QDateTime::currentDateTime() < block->until) {
        co_return;
    }
    m_isDownloadSyncing = true;
    std::exception_ptr failure;
    try {
        E2eeController& e2ee = m_deps.e2ee();
        const bool ready = co_await e2ee.ensureReadyForSync();
        if (!*alive) {
            co_return;
        }
        AuthController& auth = m_deps.auth;
        bool authorized = false;
        if (ready) {
            authorized = co_await auth.ensureAuthorized();
            if (!*alive) {
                co_return;
            }
        }
        if (authorized && _libraryIsOn(storage)) {
            // Every step is bound to this storage's database as it is open now.
            const SyncRunScope scope = _scopeFor(storage, true);
            const QString deviceUid = scope.deviceUid;
            LibraryController& library = m_deps.library();
            const QString storageId = storage.id;
            const std::optional<SyncStateEntity> record
                = co_await _step(scope, [&] { return library.getSyncState(deviceUid, storageId, vaultId); });
            qint64 cursor = record ? record->lastCursor : 0;
            const QDateTime deadline = QDateTime::currentDateTime().addSecs(kDownloadsOnlyDeadline.count());
            bool progress = false;
            int stalls = 0;
            std::optional<QStringList> held;  // see _inventoryOfPass
            for (int pass = 0; pass < kDownloadsOnlyPasses && QDateTime::currentDateTime() < deadline;
                 ++pass) {
                SyncRequest request;
                request.cursor = cursor;
                const std::chrono::milliseconds dueWithin
                    = pass == 0 ? m_timings.pollInterval : std::chrono::milliseconds(0);
                request.wantDownloads
                    = co_await _step(scope, [&] { return _buildWantDownloadHashes(dueWithin); });
                request.downloadFailures
                    = co_await _step(scope, [&] { return _buildDownloadFailures(vaultId); });
                if (!held) {
                    m_landedContent.clear();
                    held = co_await _step(scope, [&] { return buildInventoryPrefixes(); });
                }
                request.inventoryPrefixes = _inventoryOfPass(*held, {});
                const qint64 startCursor = cursor;
                const QStringList wanted = request.wantDownloads;
                const QStringList failures = request.downloadFailures;
                const SyncResult result = co_await _step(scope, [&] { return _exchange(vaultId, request); });
                if (!failures.isEmpty()) {
                    co_await _step(scope, [&] { return _removeReportedDownloadFailures(failures, vaultId); });
                }
                if (!result.events.isEmpty()) {
                    // A page held back because its metadata does not open is read again by the next
                    // full sync, which shows why.
                    const AppliedEvents applied
                        = co_await _step(scope, [&] { return _applyEvents(result.events); });
                    progress = true;
                    if (applied.unreadable > 0) {
                        if (m_unreadableNotTold.first != vaultId) {
                            m_unreadableNotTold = {vaultId, 0};
                        }
                        m_unreadableNotTold.second += applied.unreadable;
                    }
                    if (applied.heldAt) {
                        break;
                    }
                }
                if (!result.uploadedReady.isEmpty()) {
                    co_await _step(scope, [&] { return _markContentsStorageReady(result.uploadedReady); });
                    progress = true;
                }
                const bool downloaded = co_await _step(scope, [&] {
                    return _processDownloadUrls(result.downloadStatuses, result.downloads, wanted, storage);
                });
                progress = progress || downloaded;
                const qint64 newCursor = result.nextCursor >= 1 ? result.nextCursor : result.latestCursor;
                cursor = std::max(cursor, newCursor);
                const bool advanced = cursor > startCursor;
                releaseFreedMemorySoon();
                if (advanced) {
                    co_await _step(
                        scope, [&] { return library.saveSyncState(cursor, deviceUid, storageId, vaultId); });
                }
                const bool more = result.hasMoreEvents;
                if (!more || advanced || !result.events.isEmpty()) {
                    stalls = 0;
                } else if (++stalls >= 3) {
                    break;
                } else {
                    co_await _step(scope, [&] { return QCoro::sleepFor(m_timings.stallWait); });
                }
                if (!more && !advanced && result.events.isEmpty() && !downloaded) {
                    break;
                }
            }
            if (progress) {
                co_await _step(scope, [&] { return library.refreshStateFromDbOnWorker(); });
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    m_isDownloadSyncing = false;
    if (failure) {
        // Silent by design: only a rate limit leaves a trace, a block that later full syncs respect.
        try {
            std::rethrow_exception(failure);
        } catch (const SyncStopped&) {
            // The storage or its link changed under it (a link made while the window is inactive, say):
            // whatever is selected now gets a run of its own after the usual gap.
            m_newsDuringDownloadSync = true;
        } catch (const SyncApiException& error) {
            if (error.statusCode() == 429) {
                _registerQuotaBlock(error, vaultId);
            }
        } catch (...) {
        }
    }
    m_lastAnySyncEndedAt = QDateTime::currentDateTime();
    Q_EMIT syncEnded();
    if (std::exchange(m_newsDuringDownloadSync, false)) {
        // News that came meanwhile may be past what this one read: after the usual gap, once more.
        QTimer::singleShot(m_timings.minimumGap, this, [this] { onServiceNews(); });
    }
}

}  // namespace corvan
