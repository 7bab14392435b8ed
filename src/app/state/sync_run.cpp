// The full sync: one attempt with its failure table, and the pass loop against the service.
#include "state/sync_controller.h"

#include "core/log.h"
#include "core/memory.h"
#include "services/storage_service.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr auto kLibraryWaitStep = std::chrono::milliseconds(50);
constexpr int kLibraryWaitSteps = 200;  // 10 s: the database of a just-selected storage opens meanwhile

const QString kUnlockMessage = u"Unlock encryption to sync."_s;
const QString kDeadlineMessage = u"Sync exceeded time limit while catching up."_s;
const QString kPendingUploadMessage = u"Some tracks are pending upload from this device. Keep source files "
                                      u"available and run sync again."_s;
const QString kVaultDeletedMessage = u"Linked server storage was deleted. Please choose another one."_s;
const QString kFolderUnavailableMessage
    = u"The storage folder is not available. Sync resumes when it is back."_s;

QString boolText(bool value)
{
    return value ? u"true"_s : u"false"_s;
}

}  // namespace

// Arguments of awaited calls are named locals throughout (see core/async.h). The steps of a run go through
// _step, which checks after each suspension that the run's storage, link and account still hold and stops the
// run (SyncStopped) when they do not; other coroutines check that the controller still exists.

QCoro::Task<> SyncController::syncSelectedStorage(bool force)
{
    const auto alive = m_alive.token();
    if (m_lifecycleState != AppLifecycleState::resumed) {
        co_await _syncDownloadsOnlyForSelectedStorage();
        co_return;
    }
    if (m_isSyncing) {
        co_return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    if (!force && m_lastSyncFinishedAt && m_lastSyncFinishedAt->msecsTo(now) < m_timings.minimumGap.count()) {
        co_return;
    }
    const std::optional<StorageInfo> selected = m_deps.storage.state().selected;
    if (!m_deps.auth.state().isLoggedIn() || !selected || !hasLinkedVault(*selected)) {
        setState(SyncState {});
        co_return;
    }
    const StorageInfo storage = *selected;
    const QString vaultId = *storage.linkedVaultId;
    if (const std::optional<QuotaBlockInfo> block = _activeQuotaBlockForScope(vaultId);
        block && now < block->until) {
        _showQuotaBlock(*block);
        co_return;
    }
    // Taken before the first suspension, so two calls at once make one sync.
    m_isSyncing = true;
    E2eeController& e2ee = m_deps.e2ee();
    const bool ready = co_await e2ee.ensureReadyForSync();
    if (!*alive) {
        co_return;
    }
    if (!ready) {
        m_isSyncing = false;
        setState(m_state.copyWith(SyncStatus::error, std::nullopt, kUnlockMessage));
        co_return;
    }
    setState(m_state.copyWith(SyncStatus::syncing, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, true, true, true));

    std::exception_ptr failure;
    try {
        co_await _runFullSync(storage, vaultId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        co_return;
    }
    bool stopped = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SyncStopped& stop) {
            stopped = true;
            logLine(u"Sync stopped: "_s + QString::fromUtf8(stop.what()));
        } catch (...) {
        }
    }
    if (failure && !stopped) {
        co_await _handleSyncFailure(failure, storage, vaultId);
        if (!*alive) {
            co_return;
        }
    }
    m_isSyncing = false;
    m_lastSyncFinishedAt = QDateTime::currentDateTime();
    // A large library's first sync outlasts one deadline: the next sync continues from the saved cursor.
    const bool deadlineMet = std::exchange(m_continueAfterDeadline, false);
    if (stopped) {
        // What the run was for is gone (another storage, another link, signed out): the state says nothing
        // of it any more, and whatever is selected now gets its own sync.
        setState(SyncState {});
    }
    if (std::exchange(m_localChangesDuringSync, false) && !stopped && !deadlineMet) {
        // Changes made while the sync ran may have come after its last read of the outbox.
        _scheduleLocalChangeSync();
    }
    m_lastAnySyncEndedAt = QDateTime::currentDateTime();
    Q_EMIT syncEnded();
    if (stopped || deadlineMet) {
        // Once the usual gap has passed, without waiting for the background tick (forced: the gap is what
        // the timer waited).
        QTimer::singleShot(m_timings.minimumGap, this,
            [this] { runDetached(syncSelectedStorage(true), u"Sync failed: "_s); });
    }
}

bool SyncController::hasLinkedVault(const StorageInfo& storage)
{
    return storage.linkedVaultId && !storage.linkedVaultId->isEmpty();
}

void SyncController::_requireStorageFolder() const
{
    // An unplugged drive or a folder moved away: remote changes cannot be applied to it, and passing over
    // them would move the cursor past them for good. The sync fails and the next one after the folder is
    // back starts from the saved cursor.
    const std::optional<StorageInfo>& open = m_deps.library().state().storage;
    if (open && !StorageService::isContentUri(open->path) && !QFileInfo(open->path).isDir()) {
        throw SyncApiException(kFolderUnavailableMessage);
    }
}

bool SyncController::_libraryIsOn(const StorageInfo& storage) const
{
    const LibraryController& library = m_deps.library();
    const std::optional<StorageInfo>& open = library.state().storage;
    return library.isSettled() && open && open->id == storage.id && open->path == storage.path;
}

SyncRunScope SyncController::_scopeFor(const StorageInfo& storage, bool forRun) const
{
    if (!_libraryIsOn(storage)) {
        throw SyncStopped("the storage's library is not open.");
    }
    SyncRunScope scope;
    scope.alive = m_alive.token();
    scope.library = m_deps.library().binding();
    if (forRun) {
        scope.deviceUid = m_deps.auth.state().deviceUid;
    }
    return scope;
}

void SyncController::_requireScope(const SyncRunScope& scope) const
{
    if (!*scope.alive) {
        throw SyncStopped("the program is closing.");
    }
    if (m_disposed) {
        throw SyncStopped("the sync engine was stopped.");
    }
    if (!m_deps.library().isBound(scope.library)) {
        throw SyncStopped("the storage or its link changed.");
    }
    if (!scope.deviceUid.isEmpty()) {
        const AuthState& auth = m_deps.auth.state();
        if (!auth.isLoggedIn() || auth.deviceUid != scope.deviceUid) {
            throw SyncStopped("the account changed.");
        }
    }
}

QCoro::Task<bool> SyncController::_waitForLibraryOn(StorageInfo storage)
{
    const auto alive = m_alive.token();
    for (int step = 0; step < kLibraryWaitSteps; ++step) {
        if (_libraryIsOn(storage)) {
            co_return true;
        }
        // Another storage was selected meanwhile: this one will not open.
        const std::optional<StorageInfo>& selected = m_deps.storage.state().selected;
        if (!selected || selected->id != storage.id || selected->path != storage.path) {
            throw SyncStopped("another storage was selected.");
        }
        co_await QCoro::sleepFor(kLibraryWaitStep);
        if (!*alive) {
            co_return false;
        }
    }
    co_return _libraryIsOn(storage);
}

QCoro::Task<> SyncController::_runFullSync(StorageInfo storage, QString vaultId)
{
    const auto alive = m_alive.token();
    AuthController& auth = m_deps.auth;
    const bool authorized = co_await auth.ensureAuthorized();
    if (!*alive) {
        co_return;
    }
    if (!authorized) {
        setState(SyncState {});
        co_return;
    }
    const bool libraryReady = co_await _waitForLibraryOn(storage);
    if (!*alive) {
        co_return;
    }
    if (!libraryReady) {
        throw SyncApiException(u"The storage's library is not open."_s);
    }
    _requireStorageFolder();
    // From here on every step is bound to this storage's database as it is open now.
    const SyncRunScope scope = _scopeFor(storage, true);
    const QString deviceUid = scope.deviceUid;
    LibraryController& library = m_deps.library();
    const QString storageId = storage.id;
    const std::optional<SyncStateEntity> record
        = co_await _step(scope, [&] { return library.getSyncState(deviceUid, storageId, vaultId); });
    const qint64 cursor = record ? record->lastCursor : 0;
    logLine(u"Sync started: cursor=%1."_s.arg(cursor));
    if (!record) {
        // First sync of this storage with this server storage on this device: the whole library goes.
        co_await _step(scope, [&] { return library.scanIfNeeded(true); });
        co_await _step(scope, [&] { return library.enqueueInitialMergeSnapshot(storage); });
        // The snapshot is queued once: a run that fails or stops from here on is continued by the next,
        // from the beginning of the feed, without queueing the whole library again.
        co_await _step(scope, [&] { return library.saveSyncState(0, deviceUid, storageId, vaultId); });
    }
    const UnifiedSyncRunResult result
        = co_await _step(scope, [&] { return _runUnifiedSync(cursor, storage, vaultId); });
    co_await _step(
        scope, [&] { return library.saveSyncState(result.cursor, deviceUid, storageId, vaultId); });
    co_await _step(scope, [&] { return library.refreshStateFromDbOnWorker(); });
    if (result.heldAtEvent) {
        setState(m_state.copyWith(SyncStatus::error, std::nullopt, undecryptableMetadataMessage));
    } else if (result.unresolvedRepublish != 0) {
        setState(m_state.copyWith(SyncStatus::error, std::nullopt, kPendingUploadMessage));
    } else {
        // Up to date; items another device sealed under a different master password were passed over,
        // which is said once, by the sync that passed them (or, for those a downloads-only sync passed, by
        // the next full sync).
        int unreadable = result.unreadable;
        if (m_unreadableNotTold.first == vaultId) {
            unreadable += std::exchange(m_unreadableNotTold, {}).second;
        }
        std::optional<QString> notice;
        if (unreadable > 0) {
            notice = _unreadableItemsNotice(unreadable);
        }
        logLine(u"Sync up to date: cursor=%1 passes=%2."_s.arg(result.cursor).arg(m_stats.passes));
        setState(m_state.copyWith(SyncStatus::upToDate, QDateTime::currentDateTime(), notice, std::nullopt,
            std::nullopt, std::nullopt, !notice));
    }
}

QCoro::Task<> SyncController::_handleSyncFailure(
    std::exception_ptr failure, StorageInfo storage, QString vaultId)
{
    const auto alive = m_alive.token();
    std::optional<SyncApiException> apiError;
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const SyncApiException& error) {
        apiError = error;
        text = error.toString();
    } catch (const std::exception& error) {
        text = QString::fromUtf8(error.what());
    } catch (...) {
        text = u"unknown failure"_s;
    }
    logLine(u"Sync failed: "_s + text);
    const std::optional<int> status = apiError ? apiError->statusCode() : std::nullopt;
    if (status == 401) {
        AuthController& auth = m_deps.auth;
        co_await auth.logout();
        if (*alive) {
            setState(SyncState {});
        }
    } else if (status == 429) {
        _showQuotaBlock(_registerQuotaBlock(*apiError, vaultId));
    } else if (status == 404) {
        co_await _handleMissingVault(storage);
        if (*alive) {
            setState(SyncState {}.copyWith(std::nullopt, std::nullopt, kVaultDeletedMessage));
        }
    } else {
        setState(m_state.copyWith(SyncStatus::error, std::nullopt, apiError ? apiError->message() : text));
    }
}

QCoro::Task<SyncResult> SyncController::_exchange(QString vaultId, SyncRequest request)
{
    VaultRepository& repository = m_deps.vaultRepository();
    // One key per pass: every retry of the pass is the same request to the service.
    const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto alive = m_alive.token();
    const auto requests = std::make_shared<int>(0);
    std::function<QCoro::Task<SyncResult>()> call = [&repository, vaultId, request, key, requests] {
        ++*requests;
        return repository.sync(vaultId, request, key);
    };
    const std::shared_ptr<RetryJitter> jitter = m_jitter;
    RetrySleep sleep = m_timings.retrySleep;
    std::exception_ptr failure;
    SyncResult result;
    try {
        result = co_await _withRetry<SyncResult>(std::move(call), *jitter, 4, std::move(sleep));
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive) {
        m_stats.requests += *requests;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

void SyncController::_logTrackUpsertsWithoutContent(const QList<PreparedOperationEntry>& entries) const
{
    int uploads = 0;
    int without = 0;
    QStringList sample;
    for (const PreparedOperationEntry& prepared : entries) {
        if (prepared.operation.type != SyncOperationType::trackUpsert) {
            continue;
        }
        ++uploads;
        const Json& payload = prepared.operation.payload;
        if (_normalizeSha256(jsonMember(payload, "content_sha256"))) {
            continue;
        }
        ++without;
        const QString uid = jsonString(payload, "track_uid").value_or(QString());
        if (!uid.isEmpty() && sample.size() < 5) {
            sample.append(uid);
        }
    }
    if (without > 0) {
        logLine(u"Sync warning: track_upsert without content_sha256=%1/%2 sampleTrackUids=[%3]"_s.arg(without)
                    .arg(uploads)
                    .arg(sample.join(u", "_s)));
    }
}

QCoro::Task<UnifiedSyncRunResult> SyncController::_runUnifiedSync(
    qint64 cursor, StorageInfo storage, QString vaultId)
{
    const SyncRunScope scope = _scopeFor(storage, true);
    const auto alive = scope.alive;
    const qint64 runStartCursor = cursor;
    const QDateTime deadline = QDateTime::currentDateTime().addMSecs(m_timings.deadline.count());
    const std::chrono::milliseconds stallWait = m_timings.stallWait;
    const QString storageId = storage.id;
    LibraryController& library = m_deps.library();
    // Uploads of the last pass, reported by the next request; a sync that ended before reporting them
    // leaves them to the next sync of the same server storage.
    QList<UploadedContent> uploadedToReport;
    if (m_unreportedUploads.first == vaultId) {
        uploadedToReport = std::exchange(m_unreportedUploads, {}).second;
    }
    int unresolved = 0;
    int stalls = 0;
    int round = 0;
    UnifiedSyncRunResult run;
    m_stats = SyncRunStats {};
    QElapsedTimer total;
    total.start();
    QElapsedTimer phase;

    // Nothing sealed leaves this device under keys that have not opened what is already sealed in this
    // server storage (a master password typed wrong would otherwise put the whole library beyond the
    // reach of every other device).
    co_await _step(scope, [&] { return _confirmKeyForVault(storage, vaultId); });

    // The cursor saved so far: every pass whose events were applied saves where it got to, so a sync that
    // fails or meets its deadline is continued by the next one from there.
    qint64 savedCursor = cursor;
    std::optional<QStringList> held;
    while (true) {
        if (QDateTime::currentDateTime() > deadline) {
            // Not an end: what is left is for the next sync, which starts after the usual gap.
            m_continueAfterDeadline = true;
            throw SyncApiException(kDeadlineMessage);
        }
        phase.start();
        const QList<OutboxEntry> entries
            = co_await _step(scope, [&] { return library.pendingOutbox(storageId, vaultId); });
        PreparedOperations prepared
            = co_await _step(scope, [&] { return _prepareOperations(entries, storage); });
        if (!prepared.dropIds.isEmpty()) {
            co_await _step(scope, [&] { return library.markOutboxSent(scope.library, prepared.dropIds); });
        }
        SyncRequest request;
        request.cursor = cursor;
        QList<qint64> sentIds;
        for (const PreparedOperationEntry& entry : std::as_const(prepared.entries)) {
            request.operations.append(entry.operation);
            sentIds.append(entry.entry.id);
        }
        _logTrackUpsertsWithoutContent(prepared.entries);

        // A sync's first pass is its tick: a back-off that ends before the next tick is over now, or the
        // content would wait a whole tick more.
        const std::chrono::milliseconds dueWithin
            = round == 0 ? m_timings.pollInterval : std::chrono::milliseconds(0);
        request.wantDownloads = co_await _step(scope, [&] { return _buildWantDownloadHashes(dueWithin); });
        request.downloadFailures = co_await _step(scope, [&] { return _buildDownloadFailures(vaultId); });
        if (!held) {
            m_landedContent.clear();
            held = co_await _step(scope, [&] { return buildInventoryPrefixes(); });
        }
        request.inventoryPrefixes = _inventoryOfPass(*held, request.operations);
        const qint64 startCursor = cursor;
        request.uploaded = uploadedToReport;
        const QStringList wanted = request.wantDownloads;
        const QStringList failures = request.downloadFailures;
        const int opsSent = int(request.operations.size());
        const bool uploadedSent = !request.uploaded.isEmpty();

        m_stats.preparingMs += phase.restart();
        _requireScope(scope);
        // What was sealed for this request was sealed under confirmed keys; keys replaced since then are not
        // confirmed (see _enrichPayloadForSync), and nothing of them goes.
        if (!m_deps.e2ee().isKeyConfirmedFor(vaultId)) {
            throw SyncStopped("the master password changed.");
        }
        SyncResult result;
        std::optional<SyncApiException> exchangeFailure;
        try {
            QCoro::Task<SyncResult> exchanging = _exchange(vaultId, request);
            result = co_await std::move(exchanging);
        } catch (const SyncApiException& error) {
            exchangeFailure = error;
        }
        if (!*alive) {
            throw SyncStopped("the program is closing.");
        }
        if (_afterStep) {
            _afterStep();
        }
        m_stats.exchangingMs += phase.restart();
        if (exchangeFailure) {
            const SyncApiException error = *exchangeFailure;
            const QList<PreparedOperationEntry> preparedEntries = prepared.entries;
            const int dropped = co_await _step(
                scope, [&] { return _skipOversizedTracksAfterSizeBytesError(error, preparedEntries); });
            if (dropped > 0) {
                continue;
            }
            throw error;
        }
        ++round;
        m_stats.passes = round;
        if (uploadedSent) {
            m_unreportedUploads = {};
        }
        // Accepted by the service: these entries leave the outbox of the database they were read from, also
        // when another storage has been opened meanwhile (they would be sent a second time otherwise).
        {
            QCoro::Task<> marking = library.markOutboxSent(scope.library, sentIds);
            co_await std::move(marking);
        }
        if (!*alive) {
            throw SyncStopped("the program is closing.");
        }
        _requireScope(scope);
        // Events before these come back are changes made elsewhere without knowing them, except on a read
        // from the very beginning, where everything before is history.
        if (runStartCursor > 0) {
            library._noteTrackUpsertsSent(_sentTrackContents(request.operations));
        }
        if (!failures.isEmpty()) {
            co_await _step(scope, [&] { return _removeReportedDownloadFailures(failures, vaultId); });
        }
        QElapsedTimer part;
        part.start();
        const AppliedEvents applied = co_await _step(scope, [&] { return _applyEvents(result.events); });
        m_stats.eventsMs += part.restart();
        run.unreadable += applied.unreadable;
        const qint64 newCursor = result.nextCursor >= 1 ? result.nextCursor : result.latestCursor;
        if (newCursor > cursor) {
            cursor = newCursor;
        }
        if (applied.heldAt) {
            // Nothing sealed of this page opened with this device's key: the events from there on are
            // read again by the next sync, after the right master password has been entered.
            cursor = std::max(startCursor, std::min(cursor, *applied.heldAt - 1));
        }
        // Saved as soon as the page is applied, before the content work of the pass, which may fail.
        if (cursor > savedCursor) {
            co_await _step(
                scope, [&] { return library.saveSyncState(cursor, scope.deviceUid, storageId, vaultId); });
            savedCursor = cursor;
        }
        if (!result.uploadedReady.isEmpty()) {
            co_await _step(scope, [&] { return _markContentsStorageReady(result.uploadedReady); });
        }
        part.restart();
        const RepublishOutcome republished
            = co_await _step(scope, [&] { return _processRepublishTasks(storage, result.republishTasks); });
        uploadedToReport = republished.uploaded;
        m_unreportedUploads = {vaultId, uploadedToReport};
        m_stats.uploadingMs += part.restart();
        const bool downloadProgress = co_await _step(scope,
            [&] { return _processDownloadUrls(result.downloadStatuses, result.downloads, wanted, storage); });
        m_stats.downloadingMs += part.elapsed();

        m_stats.applyingMs += phase.elapsed();
        m_stats.totalMs = total.elapsed();
        // What the pass parsed, opened and replaced is freed by now.
        releaseFreedMemorySoon();

        const bool activity = !result.events.isEmpty() || !result.uploadedReady.isEmpty();
        const bool outgoing = opsSent > 0 || uploadedSent || !uploadedToReport.isEmpty();
        const bool advanced = cursor > startCursor;
        const bool more = result.hasMoreEvents;
        const bool stalled = more && !advanced && result.events.isEmpty();
        // A pass whose downloads made progress is followed by another: the next wanted contents go in the
        // same sync rather than a tick later.
        const bool quiet = !activity && !outgoing && !advanced && !more && !downloadProgress;
        if (quiet && !result.republishTasks.isEmpty()) {
            unresolved = int(result.republishTasks.size());
            logLine(u"Sync paused: unresolved republish tasks=%1."_s.arg(unresolved));
        }
        logLine(u"Sync round=%1 ops=%2 events=%3 republish=%4 uploadedReady=%5 downloadUrls=%6 "
                u"downloadStatuses=%7 downloadProgress=%8 hasMoreEvents=%9 cursor=%10"_s.arg(round)
                    .arg(opsSent)
                    .arg(result.events.size())
                    .arg(result.republishTasks.size())
                    .arg(result.uploadedReady.size())
                    .arg(result.downloads.size())
                    .arg(result.downloadStatuses.size())
                    .arg(boolText(downloadProgress), boolText(more))
                    .arg(cursor));
        if (applied.heldAt) {
            logLine(u"Sync paused: sealed metadata does not open with this device's master password; "
                    u"cursor kept at %1."_s.arg(cursor));
            run.heldAtEvent = applied.heldAt;
            break;
        }
        if (stalled) {
            ++stalls;
            if (stalls >= 3) {
                logLine(u"Sync paused: server reports has_more_events without cursor progress."_s);
                break;
            }
            co_await _step(scope, [&] { return QCoro::sleepFor(stallWait); });
        } else {
            stalls = 0;
        }
        if (quiet) {
            break;
        }
    }
    run.cursor = cursor;
    run.unresolvedRepublish = unresolved;
    co_return run;
}

}  // namespace corvan
