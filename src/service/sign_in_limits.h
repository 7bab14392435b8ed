#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvan::service {

// Rates of sign-in work, each a token bucket: `capacity` at once, refilled at `capacity` per hour. Held in
// memory by this instance (a restart refills them).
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

class SignInLimits {
public:
    explicit SignInLimits(SignInRates rates) : m_rates(rates) { }

    // Takes one code request of `source` and one code to send; false (with the seconds to wait) when either
    // is used up, and then nothing is taken.
    bool takeCodeRequest(const std::string& source, double now, std::int64_t& retryAfter);
    // Gives back a code that was not sent after all.
    void returnCode(double now);
    // Whether `source` may try a code now (its and the service's wrong-code budgets are not used up).
    bool mayVerify(const std::string& source, double now, std::int64_t& retryAfter);
    // Counts a wrong code; `againstACode` is false for a try where the address had no code.
    void countFailure(const std::string& source, bool againstACode, double now);
    // Forgets sources whose buckets are full again.
    void prune(double now);

private:
    void pruneLocked(double now);
    struct Bucket {
        double tokens = -1;  // -1: not used yet (full)
        double updated = 0;
    };
    static double level(Bucket& bucket, std::int64_t capacity, double now);
    static std::int64_t wait(const Bucket& bucket, std::int64_t capacity, double needed);

    SignInRates m_rates;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_requests;
    std::unordered_map<std::string, Bucket> m_sourceFailures;
    Bucket m_sent;
    Bucket m_failures;
};

}  // namespace corvan::service
