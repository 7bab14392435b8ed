#include "services/sync_retry.h"

#include "services/sync_api_exception.h"

#include <QRandomGenerator>

namespace corvan {

RetryJitter::RetryJitter() : m_engine(QRandomGenerator::system()->generate())
{
}

RetryJitter::RetryJitter(std::uint32_t seed) : m_engine(seed)
{
}

int RetryJitter::nextMs()
{
    return std::uniform_int_distribution<int>(0, 249)(m_engine);
}

QCoro::Task<> retrySleepFor(std::chrono::milliseconds wait)
{
    co_await QCoro::sleepFor(wait);
}

bool _isRetryable(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SyncApiException& error) {
        const auto status = error.statusCode();
        if (!status) {
            return true;
        }
        return !((*status >= 400 && *status <= 404) || *status == 409 || *status == 429);
    } catch (...) {
        return true;
    }
}

std::chrono::milliseconds _retryDelay(int attempt, int jitterMs)
{
    return std::chrono::milliseconds((qint64(500) << attempt) + jitterMs);
}

}  // namespace corvan
