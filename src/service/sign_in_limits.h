#pragma once

#include <cstdint>
#include <string>

namespace corvan::service {

class Connection;

// Rates of sign-in work, each a token bucket: `capacity` at once, refilled at `capacity` per hour. The
// buckets are rows of the database (rate_buckets), so every instance that shares it counts against the
// same ones and a restart refills nothing:
//  - code requests per source (the client's address; IPv6 by its /64);
//  - codes sent (mails) by the whole service;
//  - wrong codes (and tries without a code) per source, and wrong codes of the whole service.
// A wrong code also uses up its code's own five tries; codes belong to the address that asked for them, so
// nobody else's tries or requests touch them.
struct SignInRates {
    std::int64_t codeRequestsPerSource = 30;
    std::int64_t codesSent = 300;
    std::int64_t failuresPerSource = 30;
    std::int64_t failures = 300;
};

// Every call runs inside the caller's write transaction (whose commit makes it count) and locks the
// buckets it reads, a source's before the service's, so concurrent requests of several instances never
// spend the same token twice. `now` is wall-clock seconds (the instances share no monotonic clock).
class SignInLimits {
public:
    explicit SignInLimits(SignInRates rates) : m_rates(rates) { }

    // Takes one code request of `source` and one code to send; false (with the seconds to wait) when either
    // is used up, and then nothing is taken.
    bool takeCodeRequest(
        Connection& db, const std::string& source, double now, std::int64_t& retryAfter) const;
    // Gives back a code that was not sent after all.
    void returnCode(Connection& db, double now) const;
    // Whether `source` may try a code now (its and the service's wrong-code budgets are not used up).
    bool mayVerify(Connection& db, const std::string& source, double now, std::int64_t& retryAfter) const;
    // Counts a wrong code; `againstACode` is false for a try where the address had no code.
    void countFailure(Connection& db, const std::string& source, bool againstACode, double now) const;
    // Forgets buckets that are full again (untouched for an hour).
    static void prune(Connection& db, double now);

private:
    SignInRates m_rates;
};

}  // namespace corvan::service
