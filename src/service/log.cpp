/*
 * Builds each time-stamped log line before taking the lock on standard error, so concurrent lines
 * can land slightly out of time order.
 */
#include "log.h"

#include "clock.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace corvan::service {

void logLine(std::string_view line)
{
    static std::mutex mutex;
    std::string text = isoUtcFromMillis(nowMillis());
    text += ' ';
    text += line;
    text += '\n';
    const std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace corvan::service
