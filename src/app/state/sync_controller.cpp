/*
 * Decides when a sync runs and looks after what outlives a single run: the published state, the
 * quota blocks and the link between a storage and its vault. Poll ticks, service news, local
 * changes, sign-in, a changed selection and the application's return to the front end in
 * syncSelectedStorage, or, for ticks and news while the application is not resumed, in a
 * downloads-only sync. Changes that arrive while a sync is running only set a flag, and a shared
 * timer spaces out the syncs that local changes ask for. Linking and unlinking first change the
 * storage record, then clear the sync records that belonged to the old link.
 */
#include "state/sync_controller.h"

#include "core/log.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/vaults_controller.h"

#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Returns a copy, so the record stays usable across a suspension even if the list of storages
// changes meanwhile; an id that is not listed gives nullopt.
std::optional<StorageInfo> storageWithId(const StorageController& storage, const QString& id)
{
    for (const StorageInfo& info : storage.state().storages) {
        if (info.id == id) {
            return info;
        }
    }
    return std::nullopt;
}

// An empty id counts as no link, the same as an absent one.
bool hasLink(const std::optional<QString>& vaultId)
{
    return vaultId && !vaultId->isEmpty();
}

// Only the active state maps to resumed, the one in which full syncs are started by ticks and
// news. A value outside the four cases falls through to inactive, which leaves downloads only.
AppLifecycleState lifecycleFromApplication(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::paused;
    }
    return AppLifecycleState::inactive;
}

// A positive whole number of seconds: an integer; a number truncated; a text parsed. Below 1 is absent.
std::optional<qint64> positiveSeconds(const Json& value)
{
    const std::optional<qint64> seconds = readWholeNumber(value);
    if (!seconds || *seconds < 1) {
        return std::nullopt;
    }
    return seconds;
}

// Blank text becomes absent, which lets _registerQuotaBlock move on to its second source for the
// code. Upper case matters because _quotaRetryMessage compares exactly: "
// sync_daily_quota_exceeded " becomes "SYNC_DAILY_QUOTA_EXCEEDED".
std::optional<QString> upperTrimmed(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    const QString value = text->trimmed().toUpper();
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

}  // namespace

SyncController::SyncController(Dependencies dependencies, SyncTimings timings, QObject* parent)
    : QObject(parent),
      m_deps(std::move(dependencies)),
      m_timings(std::move(timings)),
      m_jitter(std::make_shared<RetryJitter>())
{
    // The window's active state: only a change is a notification. Until one arrives the application
    // counts as active (a program started without focus information, as under the offscreen platform
    // before a window is shown, syncs fully).
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The connection is kept so that dispose can cut it while the object still exists.
        m_lifecycleConnection = connect(application, &QGuiApplication::applicationStateChanged, this,
            &SyncController::_onApplicationStateChanged);
    }
    m_pollTimer.setInterval(m_timings.pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, &SyncController::_onPollTick);
    m_pollTimer.start();
    m_localChangeTimer.setSingleShot(true);
    connect(&m_localChangeTimer, &QTimer::timeout, this, [this] {
        // The application may have left the front, or a sync may have begun, between the start of
        // the timer and its firing, so both are tested again here.
        if (m_disposed || m_lifecycleState != AppLifecycleState::resumed) {
            return;
        }
        if (m_isSyncing) {
            m_localChangesDuringSync = true;
            return;
        }
        // Forced: _scheduleLocalChangeSync waited for the gap already.
        runDetached(syncSelectedStorage(true), u"Sync failed: "_s);
    });
    connect(&m_deps.auth, &AuthController::stateChanged, this, &SyncController::_onAuthChanged);
    connect(&m_deps.storage, &StorageController::stateChanged, this, &SyncController::_onStorageChanged);
    // Created after the account was restored: that sign-in is not missed.
    if (m_deps.auth.state().isLoggedIn()) {
        // The zero delay puts the sync off until the event loop runs, after construction is
        // complete. With this as context, the call is dropped if the controller is destroyed
        // first.
        QTimer::singleShot(0, this, [this] { runDetached(syncSelectedStorage(), u"Sync failed: "_s); });
    }
}

SyncController::~SyncController() = default;

// An equal state emits nothing, so callers may set it freely. Listeners get the replaced state
// beside the new one, which m_state already holds when the signal goes out.
void SyncController::setState(SyncState next)
{
    if (next == m_state) {
        return;
    }
    const SyncState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

void SyncController::dispose()
{
    // Stopping the timers is not enough: onLocalChangesQueued and onServiceNews are called from
    // elsewhere and test this flag before they start anything.
    m_disposed = true;
    m_pollTimer.stop();
    m_localChangeTimer.stop();
    disconnect(m_lifecycleConnection);
}

void SyncController::didChangeAppLifecycleState(AppLifecycleState state)
{
    // Recorded before the sync starts, since the state also steers later ticks and news. Each call
    // with resumed starts a forced sync, even a repeated one; _onApplicationStateChanged filters
    // repeats out.
    m_lifecycleState = state;
    if (state == AppLifecycleState::resumed) {
        runDetached(syncSelectedStorage(true), u"Sync failed: "_s);
    }
}

void SyncController::_onApplicationStateChanged(Qt::ApplicationState state)
{
    const AppLifecycleState next = lifecycleFromApplication(state);
    if (next == m_lifecycleState) {
        return;
    }
    didChangeAppLifecycleState(next);
}

void SyncController::onLocalChangesQueued()
{
    if (m_disposed || m_lifecycleState != AppLifecycleState::resumed) {
        return;  // the downloads-only sync sends nothing; the next full sync takes them
    }
    if (m_isSyncing) {
        m_localChangesDuringSync = true;
        return;
    }
    // A running timer is left alone: restarting it at each change would let a steady stream of
    // edits push the sync back without end.
    if (!m_localChangeTimer.isActive()) {
        _scheduleLocalChangeSync();
    }
}

void SyncController::onServiceNews()
{
    if (m_disposed) {
        return;
    }
    // In front, news takes the same road as a local change and so shares its timer and gap.
    // Otherwise only downloads run, with a flag of their own for news that arrives during one.
    if (m_lifecycleState == AppLifecycleState::resumed) {
        onLocalChangesQueued();
        return;
    }
    if (m_isDownloadSyncing) {
        m_newsDuringDownloadSync = true;
        return;
    }
    runDetached(_syncDownloadsOnlyForSelectedStorage(), u"Sync failed: "_s);
}

// Waits for the longer of the change delay and what is left of the minimum gap. With a delay of
// 2000 ms and a gap of 10000 ms, a sync that ended 3000 ms ago gives max(2000, 7000) = 7000 ms;
// one that ended 12000 ms ago gives 2000 ms.
void SyncController::_scheduleLocalChangeSync()
{
    qint64 wait = m_timings.localChangeDelay.count();
    if (m_lastSyncFinishedAt) {
        const qint64 sinceLast = m_lastSyncFinishedAt->msecsTo(QDateTime::currentDateTime());
        wait = std::max(wait, m_timings.minimumGap.count() - sinceLast);
    }
    m_localChangeTimer.start(int(std::max<qint64>(wait, 0)));
}

void SyncController::noteChangeFeedHealthy(QString vaultId, std::chrono::milliseconds forHowLong)
{
    // One entry only: a note for another vault replaces the earlier one, and _onPollTick trusts it
    // just for the vault it names.
    m_feedHealthyUntil = {vaultId, QDateTime::currentDateTime().addMSecs(forHowLong.count())};
}

void SyncController::_onPollTick()
{
    if (m_disposed) {
        return;
    }
    // The change feed brings news as it comes: with nothing left to retry, the tick only makes sure a
    // sync runs now and then. Work of its own (downloads backed off, a sync that did not end up to date)
    // it still does at every tick.
    const std::optional<StorageInfo>& selected = m_deps.storage.state().selected;
    const QDateTime now = QDateTime::currentDateTime();
    // Any back-off entry, even one whose time has passed, keeps the ticks working. The status
    // counts only in front, because a downloads-only sync is all that would follow otherwise.
    const bool nothingToRetry = m_downloadNotBefore.isEmpty()
        && (m_state.status == SyncStatus::upToDate || m_lifecycleState != AppLifecycleState::resumed);
    // The tick is skipped only when every condition holds. With a safety interval of 10 minutes, a
    // sync that ended 4 minutes ago lets it pass and one that ended 11 minutes ago does not;
    // before any sync has ended, the tick always goes on.
    if (nothingToRetry && selected && selected->linkedVaultId
        && *selected->linkedVaultId == m_feedHealthyUntil.first && now < m_feedHealthyUntil.second
        && m_lastAnySyncEndedAt
        && m_lastAnySyncEndedAt->msecsTo(now) < m_timings.feedSafetyInterval.count()) {
        return;
    }
    if (m_lifecycleState == AppLifecycleState::resumed) {
        runDetached(syncSelectedStorage(), u"Sync failed: "_s);
    } else {
        runDetached(_syncDownloadsOnlyForSelectedStorage(), u"Sync failed: "_s);
    }
}

void SyncController::_onAuthChanged(const AuthState& previous, const AuthState& next)
{
    // Signing out drops the quota blocks and the whole published state. Of the other changes, only
    // the step from signed out to signed in starts a sync.
    if (!next.isLoggedIn()) {
        m_quotaBlocks.clear();
        setState(SyncState {});
        return;
    }
    if (!previous.isLoggedIn()) {
        runDetached(syncSelectedStorage(), u"Sync failed: "_s);
    }
}

void SyncController::_onStorageChanged(const StorageState& previous, const StorageState& next)
{
    // Only the id, the folder and the link make a different selection; a change in another field
    // starts no sync. Two empty selections compare equal.
    const auto key = [](const std::optional<StorageInfo>& selected) {
        return selected ? std::optional(std::tuple(selected->id, selected->path, selected->linkedVaultId))
                        : std::nullopt;
    };
    if (key(previous.selected) == key(next.selected)) {
        return;
    }
    // These hashes were gathered under the selection being left. The test spares a needless state
    // update when there are none.
    if (!m_state.unrecoverableContentHashes.isEmpty()) {
        setState(m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, false, false, false, true));
    }
    runDetached(syncSelectedStorage(), u"Sync failed: "_s);
}

// Quota blocks.

std::optional<QString> SyncController::_quotaScopeKey(const QString& vaultId) const
{
    // Blocks are kept per account and vault, so one account's limit does not hold back another.
    // The email is lowercased to give one key for any spelling; without it the device stands in,
    // so device d1 and vault v1 give "d1::v1", and with neither the vault stands alone. A blank
    // vault has no key.
    const QString vault = vaultId.trimmed();
    if (vault.isEmpty()) {
        return std::nullopt;
    }
    const AuthState& auth = m_deps.auth.state();
    QString account = auth.email.value_or(QString()).trimmed().toLower();
    if (account.isEmpty()) {
        account = auth.deviceUid.trimmed();
    }
    return account.isEmpty() ? vault : account + u"::"_s + vault;
}

QuotaBlockInfo SyncController::_registerQuotaBlock(const SyncApiException& error, const QString& vaultId)
{
    const QDateTime now = QDateTime::currentDateTime();
    static const Json noBody = Json::object();
    // An empty object stands in for a body that is absent or not an object, so the lookups below
    // need no tests of their own.
    const Json& body = error.data() && error.data()->is_object() ? *error.data() : noBody;
    std::optional<QString> code = upperTrimmed(jsonString(body, "code"));
    if (!code) {
        code = upperTrimmed(error.code());
    }
    const std::optional<qint64> retryAfter = positiveSeconds(jsonMember(body, "retry_after_seconds"));
    std::optional<QDateTime> resetAt;
    if (const std::optional<QString> text = jsonString(body, "reset_at")) {
        const QDateTime parsed = QDateTime::fromString(text->trimmed(), Qt::ISODateWithMs);
        if (parsed.isValid()) {
            resetAt = parsed.toLocalTime();
        }
    }
    QDateTime until;
    // A relative wait comes first, as it does not depend on the service's clock agreeing with this
    // one. A reset time counts only if it is still ahead; failing both, the block lasts 86400
    // seconds, one day. A retry_after_seconds of 90 therefore wins over any reset_at.
    if (retryAfter) {
        until = now.addSecs(*retryAfter);
    } else if (resetAt && *resetAt > now) {
        until = *resetAt;
    } else {
        until = now.addSecs(86400);
    }
    QuotaBlockInfo block {code, until};
    // Without a key the block is not stored, but the caller still gets it to show.
    if (const std::optional<QString> scope = _quotaScopeKey(vaultId)) {
        m_quotaBlocks.insert(*scope, block);
    }
    return block;
}

std::optional<QuotaBlockInfo> SyncController::_activeQuotaBlockForScope(const QString& vaultId)
{
    const std::optional<QString> scope = _quotaScopeKey(vaultId);
    if (!scope) {
        return std::nullopt;
    }
    const auto found = m_quotaBlocks.constFind(*scope);
    if (found == m_quotaBlocks.cend()) {
        return std::nullopt;
    }
    // Expired blocks are removed when they are looked up, not by a timer; at the exact end time
    // the block still holds.
    if (QDateTime::currentDateTime() > found->until) {
        m_quotaBlocks.erase(found);
        return std::nullopt;
    }
    return *found;
}

// An unknown or absent code gets the general wording, and the time is shown in the user's local
// zone.
QString SyncController::_quotaRetryMessage(const QuotaBlockInfo& block)
{
    const QString code = block.code.value_or(QString());
    QString prefix;
    if (code == u"UPLOAD_DAILY_QUOTA_EXCEEDED"_s) {
        prefix = u"Upload limit reached"_s;
    } else if (code == u"EGRESS_DAILY_QUOTA_EXCEEDED"_s) {
        prefix = u"The traffic limit has been reached"_s;
    } else if (code == u"SYNC_DAILY_QUOTA_EXCEEDED"_s) {
        prefix = u"Total synch limit reached"_s;
    } else {
        prefix = u"Synchronization limits have been reached"_s;
    }
    return prefix + u". Retry after "_s + block.until.toLocalTime().toString(u"yyyy-MM-dd HH:mm"_s) + u"."_s;
}

void SyncController::registerRateLimitFromError(const SyncApiException& error, const QString& vaultId)
{
    // Only status 429 is a quota refusal here; other errors leave the blocks untouched.
    if (vaultId.trimmed().isEmpty() || error.statusCode() != 429) {
        return;
    }
    const QuotaBlockInfo block = _registerQuotaBlock(error, vaultId);
    // The block is registered in any state, but published only in front.
    if (m_lifecycleState == AppLifecycleState::resumed) {
        _showQuotaBlock(block);
    }
}

void SyncController::_showQuotaBlock(const QuotaBlockInfo& block)
{
    // Changing a copy and setting it once keeps the other fields and sends a single signal for all
    // four.
    SyncState next = m_state;
    next.status = SyncStatus::quotaExceeded;
    next.nextRetryAt = block.until;
    next.quotaCode = block.code;
    next.errorMessage = _quotaRetryMessage(block);
    setState(std::move(next));
}

// Arguments of awaited calls are named locals throughout (see core/async.h). After every suspension a
// coroutine first checks that the controller still exists.

QCoro::Task<> SyncController::linkStorageToVault(StorageInfo storage, QString vaultId)
{
    // Taken before the first suspension: afterwards the controller may be gone, and the token is
    // what can be read without touching a member.
    const auto alive = m_alive.token();
    const QString storageId = storage.id;
    co_await m_deps.storage.linkStorageToVault(storageId, vaultId);
    if (!*alive) {
        co_return;
    }
    // Read again after linking, because the record passed in still carries the old link.
    const std::optional<StorageInfo> updated = storageWithId(m_deps.storage, storageId);
    const QString deviceUid = m_deps.auth.state().deviceUid;
    LibraryController& library = m_deps.library();
    if (!deviceUid.isEmpty()) {
        // Both cleanups are awaited before the sync at the end starts, so that it does not run on
        // records of the earlier link.
        co_await library.clearSyncStateForStorageDevice(deviceUid, storageId);
        if (!*alive) {
            co_return;
        }
    }
    // Changes made before an unlink and not sent yet still belong to that server storage: linked to it
    // again, they go out with the first sync (the snapshot holds no deletions); operations addressed to
    // any other server storage are of no use now.
    const QString keepVaultId = vaultId;
    co_await library.clearOutboxForStorage(storageId, keepVaultId);
    if (!*alive) {
        co_return;
    }
    if (updated && hasLink(updated->linkedVaultId)) {
        runDetached(syncSelectedStorage(), u"Sync failed: "_s);
    }
}

QCoro::Task<> SyncController::unlinkStorageFromVault(StorageInfo storage)
{
    const auto alive = m_alive.token();
    const QString storageId = storage.id;
    // The link as it stands now; the caller's record may be older.
    const std::optional<StorageInfo> current = storageWithId(m_deps.storage, storageId);
    // Read before unlinking, which takes the link away. The caller's record serves only when the
    // storage is no longer listed; a listed storage without a link gives an empty id, and no sync
    // state is cleared.
    const QString previousVaultId
        = (current ? current->linkedVaultId : storage.linkedVaultId).value_or(QString());
    co_await m_deps.storage.unlinkStorageFromVault(storageId);
    if (!*alive) {
        co_return;
    }
    const QString deviceUid = m_deps.auth.state().deviceUid;
    if (!previousVaultId.isEmpty() && !deviceUid.isEmpty()) {
        LibraryController& library = m_deps.library();
        co_await library.clearSyncStateForVaultDevice(deviceUid, storageId, previousVaultId);
    }
}

QCoro::Task<> SyncController::_handleMissingVault(StorageInfo storage)
{
    const auto alive = m_alive.token();
    co_await unlinkStorageFromVault(storage);
    // unlinkStorageFromVault also returns early when the controller is gone, so its completion
    // alone does not show that m_deps may be used.
    if (!*alive) {
        co_return;
    }
    VaultsController& vaults = m_deps.vaults();
    co_await vaults.refresh();
}

}  // namespace corvan
