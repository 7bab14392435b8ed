#include "sign_in_limits.h"

#include <algorithm>
#include <cmath>

namespace corvan::service {

namespace {

constexpr double hour = 3600;
// More sources than this and full buckets are dropped at once, so the tables stay small under a flood.
constexpr std::size_t pruneAbove = 100000;

}  // namespace

double SignInLimits::level(Bucket& bucket, std::int64_t capacity, double now)
{
    const auto full = static_cast<double>(capacity);
    if (bucket.tokens < 0) {
        bucket.tokens = full;
    } else {
        bucket.tokens = std::min(full, bucket.tokens + (now - bucket.updated) * full / hour);
    }
    bucket.updated = now;
    return bucket.tokens;
}

std::int64_t SignInLimits::wait(const Bucket& bucket, std::int64_t capacity, double needed)
{
    const double missing = needed - bucket.tokens;
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(missing * hour / static_cast<double>(capacity))));
}

bool SignInLimits::takeCodeRequest(const std::string& source, double now, std::int64_t& retryAfter)
{
    const std::lock_guard lock(m_mutex);
    if (m_requests.size() > pruneAbove) {
        pruneLocked(now);
    }
    Bucket& mine = m_requests[source];
    const double own = level(mine, m_rates.codeRequestsPerSource, now);
    const double all = level(m_sent, m_rates.codesSent, now);
    if (own < 1) {
        retryAfter = wait(mine, m_rates.codeRequestsPerSource, 1);
        return false;
    }
    if (all < 1) {
        retryAfter = wait(m_sent, m_rates.codesSent, 1);
        return false;
    }
    mine.tokens -= 1;
    m_sent.tokens -= 1;
    return true;
}

void SignInLimits::returnCode(double now)
{
    const std::lock_guard lock(m_mutex);
    level(m_sent, m_rates.codesSent, now);
    m_sent.tokens = std::min(static_cast<double>(m_rates.codesSent), m_sent.tokens + 1);
}

bool SignInLimits::mayVerify(const std::string& source, double now, std::int64_t& retryAfter)
{
    const std::lock_guard lock(m_mutex);
    if (m_sourceFailures.size() > pruneAbove) {
        pruneLocked(now);
    }
    Bucket& mine = m_sourceFailures[source];
    const double own = level(mine, m_rates.failuresPerSource, now);
    const double all = level(m_failures, m_rates.failures, now);
    if (own < 1) {
        retryAfter = wait(mine, m_rates.failuresPerSource, 1);
        return false;
    }
    if (all < 1) {
        retryAfter = wait(m_failures, m_rates.failures, 1);
        return false;
    }
    return true;
}

void SignInLimits::countFailure(const std::string& source, bool againstACode, double now)
{
    const std::lock_guard lock(m_mutex);
    if (m_sourceFailures.size() > pruneAbove) {
        pruneLocked(now);
    }
    Bucket& mine = m_sourceFailures[source];
    level(mine, m_rates.failuresPerSource, now);
    mine.tokens = std::max(0.0, mine.tokens - 1);
    // Only guesses at a real code count for the whole service: tries without a code cannot sign anybody
    // in, so they must not be a way to hold everybody else's sign-in back.
    if (againstACode) {
        level(m_failures, m_rates.failures, now);
        m_failures.tokens = std::max(0.0, m_failures.tokens - 1);
    }
}

void SignInLimits::prune(double now)
{
    const std::lock_guard lock(m_mutex);
    pruneLocked(now);
}

void SignInLimits::pruneLocked(double now)
{
    const auto dropFull = [now](std::unordered_map<std::string, Bucket>& table, std::int64_t capacity) {
        for (auto it = table.begin(); it != table.end();) {
            it = level(it->second, capacity, now) >= static_cast<double>(capacity) ? table.erase(it)
                                                                                   : std::next(it);
        }
    };
    dropFull(m_requests, m_rates.codeRequestsPerSource);
    dropFull(m_sourceFailures, m_rates.failuresPerSource);
}

}  // namespace corvan::service
