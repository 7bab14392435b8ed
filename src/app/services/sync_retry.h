#pragma once

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <exception>
#include <functional>
#include <random>
#include <type_traits>

namespace corvan {

// The random part of the retry waits: 0 to 249 ms, uniformly, from one pseudo-random generator seeded
// from the system's entropy. Its owner (the sync engine) keeps one for the whole run.
class RetryJitter {
public:
    RetryJitter();
    explicit RetryJitter(std::uint32_t seed);

    int nextMs();

private:
    std::mt19937 m_engine;
};

// How a retry waits; tests pass one that records the waits instead of sleeping through them.
using RetrySleep = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

// Sleeps on the event loop.
QCoro::Task<> retrySleepFor(std::chrono::milliseconds wait);

// Whether a failure is worth another attempt: everything except a SyncApiException with status 400 to
// 404, 409 or 429 (the request itself is wrong, conflicting or over a limit; sending it again will not
// help).
bool _isRetryable(std::exception_ptr failure);

// The wait after the `attempt`-th failure (counting from 1): 500 × 2^attempt ms plus the jitter.
std::chrono::milliseconds _retryDelay(int attempt, int jitterMs);

// Runs `call` and repeats it on a retryable failure, up to `maxAttempts` attempts in all, waiting
// _retryDelay between attempts (about 1 s, 2 s, 4 s; `sleep`, when given, does the waiting). The last
// failure, or the first one that is not retryable, is rethrown. Callers that await it pass the call and
// the sleep as named locals (see core/async.h).
template <class T>
QCoro::Task<T> _withRetry(
    std::function<QCoro::Task<T>()> call, RetryJitter& jitter, int maxAttempts, RetrySleep sleep)
{
    int attempt = 0;
    while (true) {
        std::exception_ptr failure;
        try {
            QCoro::Task<T> running = call();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(running);
                co_return;
            } else {
                T value = co_await std::move(running);
                co_return value;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        ++attempt;
        if (!_isRetryable(failure) || attempt >= maxAttempts) {
            std::rethrow_exception(failure);
        }
        const std::chrono::milliseconds wait = _retryDelay(attempt, jitter.nextMs());
        if (sleep) {
            co_await sleep(wait);
        } else {
            co_await retrySleepFor(wait);
        }
    }
}

// The same with the event loop's sleep.
template <class T>
QCoro::Task<T> _withRetry(std::function<QCoro::Task<T>()> call, RetryJitter& jitter, int maxAttempts = 4)
{
    return _withRetry<T>(std::move(call), jitter, maxAttempts, RetrySleep());
}

}  // namespace corvan
