#include "quotas.h"

#include "api_error.h"
#include "clock.h"
#include "config.h"
#include "database.h"

namespace corvan::service {

namespace {

constexpr std::int64_t idempotencyLifetime = 24 * 3600;

[[noreturn]] void refuse(const char* message, const char* code, std::int64_t now)
{
    const std::int64_t reset = nextUtcMidnight(now);
    Json extra = Json::object();
    extra["retry_after_seconds"] = std::max<std::int64_t>(1, reset - now);
    extra["reset_at"] = isoUtcFromMillis(reset * 1000);
    throw ApiError(429, message, code, std::move(extra));
}

}  // namespace

Usage usageToday(Connection& db, std::int64_t accountId, std::int64_t now)
{
    Statement query = db.prepare(
        "SELECT sync_requests, upload_bytes, download_bytes FROM usage WHERE account_id = ? AND day = ?");
    query.bind(1, accountId).bind(2, utcDay(now));
    if (!query.step()) {
        return {};
    }
    return Usage {query.integer(0), query.integer(1), query.integer(2)};
}

void addUsage(Connection& db, std::int64_t accountId, std::int64_t now, const Usage& delta)
{
    db.prepare("INSERT INTO usage (account_id, day, sync_requests, upload_bytes, download_bytes) "
               "VALUES (?, ?, ?, ?, ?) ON CONFLICT (account_id, day) DO UPDATE SET "
               "sync_requests = usage.sync_requests + excluded.sync_requests, "
               "upload_bytes = usage.upload_bytes + excluded.upload_bytes, "
               "download_bytes = usage.download_bytes + excluded.download_bytes")
        .bind(1, accountId)
        .bind(2, utcDay(now))
        .bind(3, delta.syncRequests)
        .bind(4, delta.uploadBytes)
        .bind(5, delta.downloadBytes)
        .run();
}

void requireSyncQuota(Connection& db, const Config& config, std::int64_t accountId, std::int64_t now)
{
    if (config.quotaSyncRequests > 0
        && usageToday(db, accountId, now).syncRequests >= config.quotaSyncRequests) {
        refuse("Daily sync limit reached.", "SYNC_DAILY_QUOTA_EXCEEDED", now);
    }
}

void requireUploadQuota(Connection& db, const Config& config, std::int64_t accountId, std::int64_t now)
{
    if (config.quotaUploadBytes > 0
        && usageToday(db, accountId, now).uploadBytes >= config.quotaUploadBytes) {
        refuse("Daily upload limit reached.", "UPLOAD_DAILY_QUOTA_EXCEEDED", now);
    }
}

void requireDownloadQuota(Connection& db, const Config& config, std::int64_t accountId, std::int64_t now)
{
    if (config.quotaDownloadBytes > 0
        && usageToday(db, accountId, now).downloadBytes >= config.quotaDownloadBytes) {
        refuse("Daily download limit reached.", "EGRESS_DAILY_QUOTA_EXCEEDED", now);
    }
}

void pruneUsage(Connection& db, std::int64_t now)
{
    db.prepare("DELETE FROM usage WHERE day < ?").bind(1, utcDay(now - 35 * 86400)).run();
}

void countAppEvent(Connection& db, const std::string& day, const std::string& event)
{
    db.prepare("INSERT INTO app_events (day, event, count) VALUES (?, ?, 1) "
               "ON CONFLICT (day, event) DO UPDATE SET count = app_events.count + 1")
        .bind(1, day)
        .bind(2, event)
        .run();
}

std::optional<StoredAnswer> findIdempotentAnswer(Connection& db, std::int64_t accountId,
    const std::string& key, const std::string& requestHash, std::int64_t now)
{
    Statement query = db.prepare("SELECT request_hash, status, response FROM idempotency "
                                 "WHERE account_id = ? AND key = ? AND created_at > ?");
    query.bind(1, accountId).bind(2, key).bind(3, now - idempotencyLifetime);
    if (!query.step()) {
        return std::nullopt;
    }
    if (query.blob(0) != requestHash) {
        throw ApiError(
            409, "This Idempotency-Key was already used for another request.", "IDEMPOTENCY_KEY_REUSED");
    }
    return StoredAnswer {static_cast<int>(query.integer(1)), query.text(2)};
}

void storeIdempotentAnswer(Connection& db, std::int64_t accountId, const std::string& key,
    const std::string& requestHash, const StoredAnswer& answer, std::int64_t now)
{
    db.prepare("INSERT INTO idempotency (account_id, key, request_hash, status, response, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (account_id, key) DO UPDATE SET "
               "request_hash = excluded.request_hash, status = excluded.status, "
               "response = excluded.response, created_at = excluded.created_at")
        .bind(1, accountId)
        .bind(2, key)
        .bindBlob(3, requestHash)
        .bind(4, static_cast<std::int64_t>(answer.status))
        .bindUnowned(5, answer.body)
        .bind(6, now)
        .run();
}

bool claimJob(Connection& db, const std::string& name, std::int64_t now, std::int64_t intervalSeconds)
{
    db.prepare("INSERT INTO jobs (name, last_run) VALUES (?, 0) ON CONFLICT DO NOTHING").bind(1, name).run();
    db.prepare("UPDATE jobs SET last_run = ? WHERE name = ? AND last_run <= ?")
        .bind(1, now)
        .bind(2, name)
        .bind(3, now - intervalSeconds)
        .run();
    return db.changes() > 0;
}

void pruneIdempotency(Connection& db, std::int64_t now)
{
    db.prepare("DELETE FROM idempotency WHERE created_at <= ?").bind(1, now - idempotencyLifetime).run();
}

}  // namespace corvan::service
