#include "sign_in_limits.h"

#include "database.h"

#include <algorithm>
#include <cmath>

namespace corvan::service {

namespace {

constexpr double hour = 3600;

struct Bucket {
    std::string name;
    std::int64_t capacity = 0;
    double tokens = 0;  // the level at `now`
};

// The bucket's level now, with the bucket locked for the rest of the transaction.
Bucket read(Connection& db, std::string name, std::int64_t capacity, double now)
{
    db.lock("rate bucket " + name);
    const auto full = static_cast<double>(capacity);
    Bucket bucket {std::move(name), capacity, full};
    Statement query = db.prepare("SELECT tokens, updated FROM rate_buckets WHERE name = ?");
    query.bind(1, bucket.name);
    if (query.step()) {
        const double elapsed = std::max(0.0, now - query.real(1));
        bucket.tokens = std::min(full, query.real(0) + elapsed * full / hour);
    }
    return bucket;
}

void write(Connection& db, const Bucket& bucket, double now)
{
    db.prepare(
          "INSERT INTO rate_buckets (name, tokens, updated) VALUES (?, ?, ?) ON CONFLICT (name) DO UPDATE "
          "SET tokens = excluded.tokens, updated = excluded.updated")
        .bind(1, bucket.name)
        .bind(2, bucket.tokens)
        .bind(3, now)
        .run();
}

std::int64_t wait(const Bucket& bucket, double needed)
{
    const double missing = needed - bucket.tokens;
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(missing * hour / static_cast<double>(bucket.capacity))));
}

}  // namespace

bool SignInLimits::takeCodeRequest(
    Connection& db, const std::string& source, double now, std::int64_t& retryAfter) const
{
    Bucket mine = read(db, "requests " + source, m_rates.codeRequestsPerSource, now);
    Bucket all = read(db, "codes sent", m_rates.codesSent, now);
    if (mine.tokens < 1) {
        retryAfter = wait(mine, 1);
        return false;
    }
    if (all.tokens < 1) {
        retryAfter = wait(all, 1);
        return false;
    }
    mine.tokens -= 1;
    all.tokens -= 1;
    write(db, mine, now);
    write(db, all, now);
    return true;
}

void SignInLimits::returnCode(Connection& db, double now) const
{
    Bucket all = read(db, "codes sent", m_rates.codesSent, now);
    all.tokens = std::min(static_cast<double>(m_rates.codesSent), all.tokens + 1);
    write(db, all, now);
}

bool SignInLimits::mayVerify(
    Connection& db, const std::string& source, double now, std::int64_t& retryAfter) const
{
    const Bucket mine = read(db, "failures " + source, m_rates.failuresPerSource, now);
    const Bucket all = read(db, "failures", m_rates.failures, now);
    if (mine.tokens < 1) {
        retryAfter = wait(mine, 1);
        return false;
    }
    if (all.tokens < 1) {
        retryAfter = wait(all, 1);
        return false;
    }
    return true;
}

void SignInLimits::countFailure(
    Connection& db, const std::string& source, bool againstACode, double now) const
{
    Bucket mine = read(db, "failures " + source, m_rates.failuresPerSource, now);
    mine.tokens = std::max(0.0, mine.tokens - 1);
    write(db, mine, now);
    // Only guesses at a real code count for the whole service: tries without a code cannot sign anybody
    // in, so they must not be a way to hold everybody else's sign-in back.
    if (againstACode) {
        Bucket all = read(db, "failures", m_rates.failures, now);
        all.tokens = std::max(0.0, all.tokens - 1);
        write(db, all, now);
    }
}

void SignInLimits::prune(Connection& db, double now)
{
    // A bucket refills completely within the hour: one untouched for longer is full, as a missing one is.
    db.prepare("DELETE FROM rate_buckets WHERE updated < ?").bind(1, now - hour).run();
}

}  // namespace corvan::service
