#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvan::service {

class Connection;
struct Config;

// Daily usage per account and UTC day, against the configured quotas (0 = off). A quota that is used up
// refuses with 429 {"error", "code", "retry_after_seconds", "reset_at"}, the reset being the next UTC
// midnight. A transfer may start while the day's total is below its quota; the one that crosses it
// completes, and the next one is refused.
struct Usage {
    std::int64_t syncRequests = 0;
    std::int64_t uploadBytes = 0;
    std::int64_t downloadBytes = 0;
};

Usage usageToday(Connection& db, std::int64_t accountId, std::int64_t now);
void addUsage(Connection& db, std::int64_t accountId, std::int64_t now, const Usage& delta);

// Throw ApiError 429 when the quota is on and used up.
void requireSyncQuota(Connection& db, const Config& config, std::int64_t accountId, std::int64_t now);
void requireUploadQuota(Connection& db, const Config& config, std::int64_t accountId, std::int64_t now);
void requireDownloadQuota(Connection& db, const Config& config, std::int64_t accountId, std::int64_t now);

void pruneUsage(Connection& db, std::int64_t now);

// Counts one app event (only known names reach here) of a UTC day.
void countAppEvent(Connection& db, const std::string& day, const std::string& event);

// Idempotency-Key: the first successful answer to a request is kept for 24 hours under the account and
// key, with a hash of the request.
struct StoredAnswer {
    int status = 200;
    std::string body;
};
// Nothing for an unknown key; the stored answer for the same request; 409 for another request.
std::optional<StoredAnswer> findIdempotentAnswer(Connection& db, std::int64_t accountId,
    const std::string& key, const std::string& requestHash, std::int64_t now);
void storeIdempotentAnswer(Connection& db, std::int64_t accountId, const std::string& key,
    const std::string& requestHash, const StoredAnswer& answer, std::int64_t now);
void pruneIdempotency(Connection& db, std::int64_t now);

// A periodic job shared by every instance of the database: true (and the run recorded) when its last run
// is at least `intervalSeconds` ago, so that it runs once per interval whichever instance asks.
bool claimJob(Connection& db, const std::string& name, std::int64_t now, std::int64_t intervalSeconds);

}  // namespace corvan::service
