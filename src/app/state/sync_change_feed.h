#pragma once

#include "core/async.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthController;
class InfoRepository;
class LibraryController;
class StorageController;
class SyncController;
class VaultRepository;

struct SyncChangeFeedTimings {
    std::chrono::seconds wait {25};  // a poll's wait at most (the service may hold it less)
    std::chrono::milliseconds firstRetry {1000};  // after a failure; doubled up to `maxRetry`, jittered
    std::chrono::milliseconds maxRetry {60000};
    std::chrono::milliseconds featureRecheck {600000};  // a service without the feed, asked again
    // After news, the next poll waits for the sync it started, this long at most.
    std::chrono::milliseconds afterNews {30000};
    // After news of an upload request alone, the next poll waits this long at least: a device that
    // cannot serve it would otherwise be told again at once.
    std::chrono::milliseconds afterUploadRequest {20000};
};

// The long poll of the service's change feed: while the account is signed in and the selected storage is
// linked to a server storage, one poll is kept open (GET /v1/vaults/{id}/changes from the storage's
// saved cursor), and news it brings starts a sync at once (SyncController::onServiceNews) instead of
// waiting for the next tick. A service that does not announce the feed in /v1/info is asked again only
// after a while; until then, and whenever the feed fails, the 20 s tick does the work as it always did.
class SyncChangeFeed final : public QObject {
    Q_OBJECT

public:
    struct Dependencies {
        AuthController& auth;
        StorageController& storage;
        SyncController& sync;
        std::function<LibraryController&()> library;
        std::function<VaultRepository&()> vaults;
        std::function<InfoRepository&()> info;
    };

    SyncChangeFeed(Dependencies dependencies, SyncChangeFeedTimings timings = {}, QObject* parent = nullptr);
    ~SyncChangeFeed() override;

    // A poll is out.
    bool isPolling() const { return m_polling; }
    // Polls answered so far (diagnostics and tests).
    int pollsAnswered() const { return m_answered; }
    // Stops: no poll after this one, whose answer is dropped.
    void dispose();

private:
    // Starts a poll when the account and the storage allow one and none is out for them.
    void _kick();
    void _again(std::chrono::milliseconds after);
    QCoro::Task<> _poll(quint64 generation, QString vaultId, QString storageId, QString deviceUid);
    void _onConditionsChanged();

    Dependencies m_deps;
    SyncChangeFeedTimings m_timings;
    // Bumped whenever what the polls are for changes (account, storage, link): an older poll's answer is
    // dropped and a new poll may start beside it.
    quint64 m_generation = 0;
    bool m_polling = false;
    quint64 m_pollingGeneration = 0;
    bool m_disposed = false;
    int m_answered = 0;
    int m_failures = 0;
    // The feed's longest wait as the service announced it; absent until asked, or when it has none.
    std::optional<std::chrono::seconds> m_feedWait;
    bool m_feedAsked = false;
    QTimer m_retry;
    // Waiting for the sync that news started.
    bool m_waitingForSync = false;
    QMetaObject::Connection m_syncEnded;
    AliveFlag m_alive;
};

}  // namespace corvan
