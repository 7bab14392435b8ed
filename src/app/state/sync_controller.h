#pragma once

#include "core/async.h"
#include "core/json.h"
#include "models/e2ee_models.h"
#include "models/outbox_entry.h"
#include "models/storage_info.h"
#include "models/sync_exchange.h"
#include "models/sync_models.h"
#include "services/sync_retry.h"
#include "state/library_controller.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthController;
class ContentDownloads;
class DownloadFailureQueueStore;
class E2eeController;
class LibraryController;
class StorageController;
class SyncApiException;
class VaultRepository;
class VaultsController;
struct AuthState;
struct StorageState;

// Whether the window is the active one. Only `resumed` runs full syncs; any other state runs the
// downloads-only sync instead.
enum class AppLifecycleState { resumed, inactive, hidden, paused };

// A sync run, or one step of it, ended because what it was started for no longer holds: the controller is
// gone, the library has another storage (or the same one with another link) open or is changing it, or the
// account changed. Not a failure: nothing was written anywhere else, and what the run did not finish is
// still pending for the next one.
class SyncStopped final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a sync run (or one step of it) was started for; checked after every suspension.
struct SyncRunScope {
    AliveFlag::Token alive;
    LibraryBinding library;
    // The signed-in device the run works for; empty for a step that does not depend on the account.
    QString deviceUid;
};

// A daily quota or rate limit the service reported for one account and server storage.
struct QuotaBlockInfo {
    std::optional<QString> code;  // upper-case
    QDateTime until;  // local time
};

struct UnifiedSyncRunResult {
    qint64 cursor = 0;  // the highest cursor reached
    int unresolvedRepublish = 0;  // upload requests of the last pass this device could not serve
    // The run stopped before this event: its sealed metadata, like every other sealed item of its page,
    // did not open (a master password other than the account's); the cursor stays before it.
    std::optional<qint64> heldAtEvent;
    // Sealed items passed over because they do not open with the account's confirmed key.
    int unreadable = 0;
};

// What applying a page of remote events came to.
struct AppliedEvents {
    // The first event not applied because nothing sealed of the page opened with keys not yet confirmed
    // for the server storage: the cursor must not pass it.
    std::optional<qint64> heldAt;
    int unreadable = 0;  // sealed items that did not open and were passed over
};

// An outbox entry and the wire form it is sent in.
struct PreparedOperationEntry {
    OutboxEntry entry;
    SyncOperation operation;
};

struct PreparedOperations {
    QList<PreparedOperationEntry> entries;  // in outbox order
    QList<qint64> dropIds;  // outbox ids to delete without sending
};

// Where the time of the last full sync went (diagnostics and benchmarks).
struct SyncRunStats {
    int passes = 0;  // exchanges answered
    int requests = 0;  // requests sent, retries included
    qint64 preparingMs = 0;  // outbox read, content ids and sealing
    qint64 exchangingMs = 0;  // waiting on the service, retries included
    qint64 applyingMs = 0;  // opening and applying remote events, content work of the passes
    // Of applyingMs: the events alone, serving upload requests, and downloads.
    qint64 eventsMs = 0;
    qint64 uploadingMs = 0;
    qint64 downloadingMs = 0;
    qint64 totalMs = 0;
};

// The sync run's waits. The defaults are the product's; tests shorten them.
struct SyncTimings {
    std::chrono::milliseconds pollInterval {20000};  // background trigger
    std::chrono::milliseconds minimumGap {2000};  // after an attempt, unforced triggers wait this long
    std::chrono::milliseconds stallWait {150};  // between passes that made no progress
    std::chrono::milliseconds deadline {180000};  // one full sync at most
    std::chrono::milliseconds localChangeDelay {300};  // from a local change to the sync that sends it
    // Whether a long poll of the service's change feed (where it has one) wakes syncs on news.
    bool followChangeFeed = true;
    // While the feed answers, the tick syncs only this long after the last sync.
    std::chrono::milliseconds feedSafetyInterval {300000};
    RetrySleep retrySleep;  // waits between retries of one exchange; empty: the event loop's
};

// The sync of the selected storage with the server storage linked to it: the full sync (a loop of passes
// of POST /v1/vaults/{id}/sync that sends the outbox and applies remote events until neither side has
// anything left), its triggers, quota blocks, and the linkage flows (link, unlink, a server storage that
// disappeared), which keep the storage's cursors and outbox consistent with its link.
class SyncController final : public QObject {
    Q_OBJECT

public:
    // Holders read only when an operation needs them, so creating the sync controller at the first
    // frame creates nothing else.
    struct Dependencies {
        StorageController& storage;
        AuthController& auth;
        std::function<LibraryController&()> library;
        std::function<VaultsController&()> vaults;
        std::function<E2eeController&()> e2ee;
        std::function<VaultRepository&()> vaultRepository;
    };

    // Follows the account and the selected storage from construction on, observes the application's
    // active state and starts the background timer.
    explicit SyncController(Dependencies dependencies, SyncTimings timings = {}, QObject* parent = nullptr);
    ~SyncController() override;

    const SyncState& state() const { return m_state; }
    // A full sync is running.
    bool isSyncing() const { return m_isSyncing; }
    const SyncRunStats& lastRunStats() const { return m_stats; }

    // Syncs the selected storage with its linked server storage; completes when the attempt has ended
    // and never fails. While the account is signed out, no storage is selected or it is not linked, the
    // state returns to its initial value (sync off). Runs the downloads-only sync instead while the
    // window is not active.
    QCoro::Task<> syncSelectedStorage(bool force = false);
    // Records the application's state; becoming active starts a forced sync.
    void didChangeAppLifecycleState(AppLifecycleState state);
    AppLifecycleState lifecycleState() const { return m_lifecycleState; }
    // Local changes went into the outbox (LibraryController::localChangesQueued): while the window is
    // active a full sync follows within `localChangeDelay` (once the usual gap after the last one has
    // passed), instead of waiting for the next tick. A burst of changes makes one sync; one that comes
    // while a sync runs is sent by it or by one right after it.
    void onLocalChangesQueued();
    // The service's change feed told of news for the linked server storage (SyncChangeFeed): while the
    // window is active a full sync follows as for a local change; otherwise the downloads-only sync runs
    // (once more after one that is running).
    void onServiceNews();
    // The change feed answered a poll of this server storage and is expected to answer the next within
    // `for`: until then the background tick leaves the work to it (a full sync still runs when the last
    // one is older than `feedSafetyInterval`).
    void noteChangeFeedHealthy(QString vaultId, std::chrono::milliseconds forHowLong);
    // A 429 met outside the sync (playback) blocks the sync of that server storage too.
    void registerRateLimitFromError(const SyncApiException& error, const QString& vaultId);
    // Stops the timer and the lifecycle observation.
    void dispose();

    // Links the storage to a server storage: the link is recorded (storage list, linkage file, settings),
    // this device's cursors of the storage for any server storage and the storage's whole outbox are
    // dropped, so the next sync starts from the beginning with the whole library, and a sync starts.
    QCoro::Task<> linkStorageToVault(StorageInfo storage, QString vaultId);
    // Removes the link and this device's cursor for the server storage it had. The library stays as it is;
    // pending operations stay addressed to the old server storage and are never sent elsewhere.
    QCoro::Task<> unlinkStorageFromVault(StorageInfo storage);
    // The linked server storage is gone: unlink, then reload the server-storage list.
    QCoro::Task<> _handleMissingVault(StorageInfo storage);

    // The pass loop of one full sync, from `cursor`.
    QCoro::Task<UnifiedSyncRunResult> _runUnifiedSync(qint64 cursor, StorageInfo storage, QString vaultId);

    // Remote events, applied one after another to the open storage; one failing event never stops the
    // others. While the keys are not confirmed for the storage's server storage and nothing sealed of the
    // page opens, nothing from the first sealed event on is applied (see AppliedEvents::heldAt); once
    // confirmed, sealed items that do not open are passed over and counted.
    QCoro::Task<AppliedEvents> _applyEvents(QList<VaultEvent> events);
    static const QString undecryptableMetadataMessage;
    // What the user is told, once, of sealed items passed over.
    static QString _unreadableItemsNotice(int count);

    // Key confirmation: unless the keys held now are confirmed for the server storage, its feed is read
    // from the beginning to its first sealed items; the keys are confirmed when one of them opens, or when
    // nothing in it is sealed (this device is the first to write to it). Fails with the undecryptable
    // metadata message when sealed items are there and none opens: nothing is sent then.
    QCoro::Task<> _confirmKeyForVault(StorageInfo storage, QString vaultId);
    // The sealed items of the first page of the server storage's feed that has any (none when nothing in
    // it is sealed). `inventory` goes with each request, so that the service's record of what this device
    // holds stays as it is.
    // Nothing when `maxPages` pages were read without coming to a sealed item or the end.
    QCoro::Task<std::optional<QList<SealedSample>>> _firstSealedSamples(
        QString vaultId, QStringList inventory, int maxPages);
    // For checking a master password as it is typed: the first sealed items of each server storage of the
    // account (at most a few storages).
    QCoro::Task<QList<VaultSealedSamples>> _sealedSamplesOfAccount();
    // The inventory of a request: the content of every track upsert it carries with the file here first
    // (so the service can ask for it in the same answer), then what is held, distinct, at most 4000.
    static QStringList _inventoryWithSentContent(
        const QStringList& held, const QList<SyncOperation>& operations);
    // The inventory of one pass of a sync: `held`, read once at the sync's start (a file check per
    // track), takes in front what landed since the last pass and the content `operations` send (held for
    // the rest of the sync), and goes with `operations` as above.
    QStringList _inventoryOfPass(QStringList& held, const QList<SyncOperation>& operations);
    // The track upserts among `operations` that carry a content id with the file here: (track uid, id).
    static QList<std::pair<QString, QString>> _sentTrackContents(const QList<SyncOperation>& operations);
    QCoro::Task<std::optional<Json>> _decodeTrackUpsertPayload(Json payload);
    QCoro::Task<QString> _decodePlaylistNameIfNeeded(QString name, QString playlistUid);

    // Outgoing operations.
    QCoro::Task<PreparedOperations> _prepareOperations(QList<OutboxEntry> entries, StorageInfo storage);
    QCoro::Task<Json> _enrichPayloadForSync(Json payload, StorageInfo storage, SyncOperationType type);
    QCoro::Task<int> _skipOversizedTracksAfterSizeBytesError(
        SyncApiException error, QList<PreparedOperationEntry> entries);

    // Quota blocks of one account and server storage, in memory only.
    std::optional<QString> _quotaScopeKey(const QString& vaultId) const;
    QuotaBlockInfo _registerQuotaBlock(const SyncApiException& error, const QString& vaultId);
    std::optional<QuotaBlockInfo> _activeQuotaBlockForScope(const QString& vaultId);
    static QString _quotaRetryMessage(const QuotaBlockInfo& block);

    // ---- Content transfer (upload and download of blobs, the failed-download queue and the
    // ---- downloads-only sync). Defined in sync_content.cpp.

    // The blob downloader and the failed-download queue, given by the composition root after
    // construction; read only when content moves. Without them no content is asked for or moved.
    struct ContentTransfer {
        std::function<ContentDownloads&()> downloads;
        std::function<DownloadFailureQueueStore&()> failureQueue;
    };
    void setContentTransfer(ContentTransfer transfer) { m_content = std::move(transfer); }
    // Back-off of a content after a failed download or a wait the service asked for.
    static constexpr std::chrono::seconds downloadRetryDelay {30};

    // Content ids of tracks known here without their file, at most 100, none backed off beyond
    // `dueWithin` from now.
    QCoro::Task<QStringList> _buildWantDownloadHashes(
        std::chrono::milliseconds dueWithin = std::chrono::milliseconds(0));
    // The contents are stored on the service now: their downloads are no longer backed off.
    void _clearDownloadBackOff(const QStringList& contentIds);
    // Content ids whose download failed with 404 and are due to be reported for this server storage.
    QCoro::Task<QStringList> _buildDownloadFailures(QString vaultId);
    // First 12 characters of the content ids held locally, distinct, at most 4000.
    QCoro::Task<QStringList> buildInventoryPrefixes();
    static constexpr int inventoryPrefixLength = 12;
    static constexpr int maxInventoryPrefixes = 4000;
    // Removes content ids reported in "download_failures" from the failed-download queue.
    QCoro::Task<> _removeReportedDownloadFailures(QStringList contentIds, QString vaultId);
    // "uploaded_ready": the tracks of these contents become storage-ready.
    QCoro::Task<> _markContentsStorageReady(QStringList contentIds);
    // Serves "republish_tasks", up to `uploadsInFlight` at once: the contents uploaded now, in the order
    // of the requests, and how many requests could not be served.
    QCoro::Task<RepublishOutcome> _processRepublishTasks(StorageInfo storage, QList<RepublishTask> tasks);
    // Checks one republish task and seals its file (nothing of the controller is used once it waits).
    QCoro::Task<SealedUpload> _sealForRepublish(StorageInfo storage, RepublishTask task);
    // Upload requests served at once by one pass.
    static constexpr int uploadsInFlight = 4;
    // Seals and uploads one requested content; never fails.
    QCoro::Task<ServedUpload> _serveRepublishTask(StorageInfo storage, RepublishTask task);
    // Downloads offered content and backs off the rest: whether a track became locally available.
    QCoro::Task<bool> _processDownloadUrls(QList<DownloadAvailabilityStatus> statuses,
        QList<ContentDownloadUrl> downloads, QStringList wanted, StorageInfo storage);
    // Downloads offered in one pass at once.
    static constexpr int downloadsInFlight = 4;
    // What the downloads of one pass came to.
    struct DownloadTally {
        QStringList downloaded;  // landed, or found in place
        QStringList clear;  // no longer unrecoverable
        bool progress = false;  // a track became locally available
    };
    // Downloads one offered content into the storage and records it (or backs it off); adds to `tally`.
    QCoro::Task<> _downloadOffered(SyncRunScope scope, ContentDownloadUrl download, StorageInfo storage,
        QDateTime now, std::shared_ptr<DownloadTally> tally);
    void _backOffDownload(const QDateTime& now, const QString& id, std::chrono::seconds wait);
    void _markHashesAsUnrecoverable(const QStringList& contentIds);
    void _clearHashesFromUnrecoverable(const QStringList& contentIds);
    // The lighter exchange while the window is not active: no operations, no uploads; never fails and
    // never changes the visible state.
    QCoro::Task<> _syncDownloadsOnlyForSelectedStorage();

    // The scope of work on `storage` starting now (with the account when `forRun`); throws SyncStopped
    // when the library does not have that storage open, settled.
    SyncRunScope _scopeFor(const StorageInfo& storage, bool forRun = false) const;
    // Throws SyncStopped unless the scope still holds. Touches nothing of the controller once it is gone.
    void _requireScope(const SyncRunScope& scope) const;
    // One step of a run: `make` starts it (it returns the step's task) only while the scope holds, so a
    // write never begins once the storage changed, and the scope is checked again when the step is done,
    // so nothing after it runs on a stale assumption. The one place that re-checks after a suspension.
    template <class Make>
    auto _step(SyncRunScope scope, Make make) -> decltype(make());
    // Called when a step of a run has finished, before its scope is checked: where a test changes the world
    // as a user could have while the step waited.
    std::function<void()> _afterStep;

Q_SIGNALS:
    void stateChanged(const corvan::SyncState& previous, const corvan::SyncState& next);
    // A full sync or a downloads-only sync attempt has ended (however it ended).
    void syncEnded();

private:
    void setState(SyncState next);
    void _onAuthChanged(const AuthState& previous, const AuthState& next);
    void _onStorageChanged(const StorageState& previous, const StorageState& next);
    void _onApplicationStateChanged(Qt::ApplicationState state);
    void _onPollTick();
    // Starts m_localChangeTimer for the earliest moment a sync for local changes may start.
    void _scheduleLocalChangeSync();
    void _showQuotaBlock(const QuotaBlockInfo& block);
    // Waits (briefly) until the library has the storage's database open; false when it does not.
    QCoro::Task<bool> _waitForLibraryOn(StorageInfo storage);
    QCoro::Task<> _runFullSync(StorageInfo storage, QString vaultId);
    // The failure of steps after the sync started, turned into the state the user sees.
    QCoro::Task<> _handleSyncFailure(std::exception_ptr failure, StorageInfo storage, QString vaultId);
    bool _libraryIsOn(const StorageInfo& storage) const;
    void _requireStorageFolder() const;
    static bool hasLinkedVault(const StorageInfo& storage);
    QCoro::Task<SyncResult> _exchange(QString vaultId, SyncRequest request);
    void _logTrackUpsertsWithoutContent(const QList<PreparedOperationEntry>& entries) const;

    Dependencies m_deps;
    SyncTimings m_timings;
    SyncState m_state;
    AppLifecycleState m_lifecycleState = AppLifecycleState::resumed;
    bool m_isSyncing = false;
    bool m_isDownloadSyncing = false;
    bool m_disposed = false;
    // The last full sync met its deadline with work left: the next one starts after the minimum gap.
    bool m_continueAfterDeadline = false;
    // Server storage id and the uploads of a sync's last pass that no request has reported yet.
    std::pair<QString, QList<UploadedContent>> m_unreportedUploads;
    // Server storage id and the sealed items the downloads-only sync passed over (it shows nothing): told
    // by the next full sync of that server storage that ends up to date.
    std::pair<QString, int> m_unreadableNotTold;
    std::optional<QDateTime> m_lastSyncFinishedAt;
    QTimer m_pollTimer;
    // A sync for local changes, due (see onLocalChangesQueued).
    QTimer m_localChangeTimer;
    // Local changes came while a full sync ran: another follows it.
    bool m_localChangesDuringSync = false;
    // News came while a downloads-only sync ran: another follows it.
    bool m_newsDuringDownloadSync = false;
    // The change feed of this server storage answers until then (see noteChangeFeedHealthy).
    std::pair<QString, QDateTime> m_feedHealthyUntil;
    // When the last sync of either kind ended (the tick's safety interval counts from it).
    std::optional<QDateTime> m_lastAnySyncEndedAt;
    QHash<QString, QuotaBlockInfo> m_quotaBlocks;
    SyncRunStats m_stats;
    QMetaObject::Connection m_lifecycleConnection;
    // Shared with running exchanges, which may outlive a wait of the controller.
    std::shared_ptr<RetryJitter> m_jitter;

    // Content transfer: earliest time of the next download attempt per content id, in memory only.
    QHash<QString, QDateTime> m_downloadNotBefore;
    // Content ids that landed here since the running sync last read them (for its inventory).
    QStringList m_landedContent;
    ContentTransfer m_content;

    AliveFlag m_alive;
};

template <class Make>
auto SyncController::_step(SyncRunScope scope, Make make) -> decltype(make())
{
    using Value = typename decltype(make())::value_type;
    _requireScope(scope);
    decltype(make()) task = make();
    if constexpr (std::is_void_v<Value>) {
        co_await std::move(task);
        if (!*scope.alive) {
            throw SyncStopped("the program is closing.");  // nothing of this object may be touched now
        }
        if (_afterStep) {
            _afterStep();
        }
        _requireScope(scope);
    } else {
        Value value = co_await std::move(task);
        if (!*scope.alive) {
            throw SyncStopped("the program is closing.");
        }
        if (_afterStep) {
            _afterStep();
        }
        _requireScope(scope);
        co_return value;
    }
}

}  // namespace corvan
