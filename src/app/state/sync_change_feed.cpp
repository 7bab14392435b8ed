/*
 * Runs a self-renewing long poll: _kick starts one for the current account and storage, _poll
 * awaits the answer, and an outcome that calls for another poll leads back to _kick, directly or
 * through the m_retry timer that _again sets. A change of account or selected storage raises
 * m_generation, by which a poll still suspended for the old conditions finds out that it is stale.
 * News is handed to the SyncController, and the end of a sync then lets the next poll start early.
 * m_polling, m_retry and m_waitingForSync together hold back a second poll of the same generation.
 */
#include "state/sync_change_feed.h"

#include "core/log.h"
#include "services/info_repository.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"

#include <QRandomGenerator>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

struct Target {
    QString vaultId;
    QString storageId;
    QString deviceUid;
};

// What a poll is for now: the signed-in device and the selected storage's server storage.
std::optional<Target> targetOf(const AuthController& auth, const StorageController& storage)
{
    const std::optional<StorageInfo>& selected = storage.state().selected;
    // A link made only of blanks counts as no link, matching the trimmed id returned below.
    if (!auth.state().isLoggedIn() || auth.state().deviceUid.isEmpty() || !selected
        || !selected->linkedVaultId || selected->linkedVaultId->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return Target {selected->linkedVaultId->trimmed(), selected->id, auth.state().deviceUid};
}

}  // namespace

SyncChangeFeed::SyncChangeFeed(Dependencies dependencies, SyncChangeFeedTimings timings, QObject* parent)
    : QObject(parent),
      m_deps(std::move(dependencies)),
      m_timings(timings)
{
    m_retry.setSingleShot(true);
    // Also the way out when no sync ends after news: the flag must be cleared first, or _kick
    // would return at once.
    connect(&m_retry, &QTimer::timeout, this, [this] {
        m_waitingForSync = false;
        _kick();
    });
    connect(&m_deps.auth, &AuthController::stateChanged, this,
        [this](const AuthState& previous, const AuthState& next) {
            if (previous.isLoggedIn() != next.isLoggedIn() || previous.deviceUid != next.deviceUid) {
                // Another account or another server (the address changes only while signed out): the
                // feed is asked for anew.
                m_feedAsked = false;
                m_feedWait.reset();
                _onConditionsChanged();
            }
        });
    connect(&m_deps.storage, &StorageController::stateChanged, this,
        [this](const StorageState& previous, const StorageState& next) {
            // Only id, path and link count, so a change elsewhere in the storage list leaves the
            // running poll alone. No selection compares as three empty strings.
            const auto key = [](const std::optional<StorageInfo>& storage) {
                return storage
                    ? std::tuple(storage->id, storage->path, storage->linkedVaultId.value_or(QString()))
                    : std::tuple(QString(), QString(), QString());
            };
            if (key(previous.selected) != key(next.selected)) {
                _onConditionsChanged();
            }
        });
    m_syncEnded = connect(&m_deps.sync, &SyncController::syncEnded, this, [this] {
        if (m_waitingForSync) {
            m_waitingForSync = false;
            // Stopped before the kick, because _kick does nothing while this timer is active.
            m_retry.stop();
            _kick();
        }
    });
    // The first poll starts from the event loop, after the constructor has returned.
    QTimer::singleShot(0, this, [this] { _kick(); });
}

SyncChangeFeed::~SyncChangeFeed() = default;

void SyncChangeFeed::dispose()
{
    m_disposed = true;
    // Makes a suspended poll stale, so it starts no timer and reports no news when it resumes.
    ++m_generation;
    m_retry.stop();
    disconnect(m_syncEnded);
}

void SyncChangeFeed::_onConditionsChanged()
{
    // Raised before _kick, so a poll still out for the old conditions does not hold back the new
    // one. Back-off starts over, since earlier failures belonged to those conditions.
    ++m_generation;
    m_failures = 0;
    m_waitingForSync = false;
    m_retry.stop();
    _kick();
}

void SyncChangeFeed::_again(std::chrono::milliseconds after)
{
    // Starting a running timer restarts it, so the latest delay replaces the earlier one.
    m_retry.start(int(std::max<qint64>(after.count(), 0)));
}

void SyncChangeFeed::_kick()
{
    if (m_disposed || m_waitingForSync || m_retry.isActive()) {
        return;
    }
    if (m_polling && m_pollingGeneration == m_generation) {
        return;
    }
    const std::optional<Target> target = targetOf(m_deps.auth, m_deps.storage);
    if (!target) {
        return;  // a change of the account or of the storage kicks again
    }
    // Both fields are set before _poll is called, since the task runs at once up to its first
    // suspension and may already clear m_polling there.
    m_polling = true;
    m_pollingGeneration = m_generation;
    runDetached(_poll(m_generation, target->vaultId, target->storageId, target->deviceUid),
        u"Change feed failed: "_s);
}

// The ids are taken by value because the coroutine outlives the Target that _kick read them from.
QCoro::Task<> SyncChangeFeed::_poll(quint64 generation, QString vaultId, QString storageId, QString deviceUid)
{
    const auto alive = m_alive.token();
    // The alive flag is tested first, so no member is read once the feed is destroyed.
    const auto current = [&] { return *alive && !m_disposed && generation == m_generation; };
    const auto done = [&] {
        // Only the latest poll may clear the flag: if generation 3 ends while 4 is out,
        // m_pollingGeneration is 4 and m_polling stays true.
        if (*alive && m_pollingGeneration == generation) {
            m_polling = false;
        }
    };
    std::optional<std::chrono::milliseconds> retryAfter;
    bool news = false;
    bool uploadOnly = false;
    try {
        AuthController& auth = m_deps.auth;
        const bool authorized = co_await auth.ensureAuthorized();
        if (!current()) {
            done();
            if (*alive) {
                _kick();
            }
            co_return;
        }
        if (!authorized) {
            done();
            co_return;  // signed out: the account change kicks again
        }
        if (!m_feedAsked) {
            InfoRepository& info = m_deps.info();
            m_feedWait = co_await info.changeFeedWait();
            if (!*alive) {
                co_return;
            }
            m_feedAsked = true;
            if (!m_feedWait) {
                logLine(u"Change feed: the sync service has none; syncs follow the timer."_s);
            }
        }
        if (!m_feedWait) {
            done();
            if (current()) {
                m_feedAsked = false;  // asked again later: the service may be updated meanwhile
                _again(m_timings.featureRecheck);
            }
            co_return;
        }
        // The cursor of the storage's last saved page: news is what lies beyond it.
        LibraryController& library = m_deps.library();
        const std::optional<StorageInfo>& open = library.state().storage;
        // The cursor is read through the library, so it must have this very storage open, not the
        // one selected before.
        if (!library.isDatabaseOpen() || !open || open->id != storageId) {
            done();
            if (current()) {
                _again(std::chrono::milliseconds(500));  // the storage is still opening
            }
            co_return;
        }
        const std::optional<SyncStateEntity> record
            = co_await library.getSyncState(deviceUid, storageId, vaultId);
        if (!current()) {
            done();
            if (*alive) {
                _kick();
            }
            co_return;
        }
        // Without a saved record the poll asks from cursor 0.
        const qint64 cursor = record ? record->lastCursor : 0;
        const std::chrono::seconds wait = std::min(m_timings.wait, *m_feedWait);
        VaultRepository& vaults = m_deps.vaults();
        const VaultChanges changes = co_await vaults.changes(vaultId, cursor, wait);
        if (!*alive) {
            co_return;
        }
        ++m_answered;
        m_failures = 0;
        // The next answer comes within its wait (and the moment it takes to ask again).
        m_deps.sync.noteChangeFeedHealthy(
            vaultId, std::chrono::milliseconds(wait) + std::chrono::seconds(10));
        news = changes.changed || changes.uploadRequested;
        // True only for an upload request without changes; when both are set, the longer wait for
        // a sync applies.
        uploadOnly = !changes.changed && changes.uploadRequested;
    } catch (const SyncApiException& error) {
        if (!*alive) {
            co_return;
        }
        const std::optional<int> status = error.statusCode();
        if (status == 404 && m_feedWait) {
            // The feed went away (or the server storage did: the sync says so).
            m_feedAsked = false;
            m_feedWait.reset();
        }
        // With the defaults, failures 0, 1 and 3 give 1, 2 and 8 s; 6 gives 64 s, cut to 60. The
        // exponent stops at 10 to bound the shift. The jitter then picks from the upper half, so 8
        // s becomes 4 to 8 s.
        std::chrono::milliseconds wait = m_timings.firstRetry * (1 << std::min(m_failures, 10));
        wait = std::min(wait, m_timings.maxRetry);
        // Jittered, so devices cut off together do not come back together.
        wait = std::chrono::milliseconds(
            wait.count() / 2 + qint64(QRandomGenerator::global()->bounded(double(wait.count()) / 2)));
        if (error.data() && error.data()->is_object()) {
            // Applied after the cap and the jitter, so the service can lengthen the wait beyond
            // maxRetry but not shorten it: 120 here means 120 s.
            const qint64 seconds = _asInt(jsonMember(*error.data(), "retry_after_seconds"));
            if (seconds > 0) {
                wait = std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(seconds));
            }
        }
        // Counted after the wait is computed, so the first failure waits by firstRetry undoubled.
        ++m_failures;
        retryAfter = wait;
    }
    // Must come before _kick, which would otherwise take this finished poll for one still out.
    done();
    // A stale poll sets neither the timer nor m_waitingForSync, which now serve the newer
    // generation.
    if (!current()) {
        _kick();
        co_return;
    }
    if (retryAfter) {
        _again(*retryAfter);
        co_return;
    }
    if (news) {
        m_deps.sync.onServiceNews();
        // Polled again once the sync it starts has moved the cursor past the news (or after a while).
        m_waitingForSync = true;
        _again(uploadOnly ? m_timings.afterUploadRequest : m_timings.afterNews);
        if (uploadOnly) {
            m_waitingForSync = false;  // the timer alone: an unserved request would wake at once
        }
        co_return;
    }
    // The wait ran out without news: a fresh poll follows at once and reads the saved cursor
    // again.
    _kick();
}

}  // namespace corvan
