#include "clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace corvan::service {

namespace {

std::tm utcFields(std::int64_t unixSeconds)
{
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm fields {};
    gmtime_r(&seconds, &fields);
    return fields;
}

}  // namespace

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string isoUtcFromMillis(std::int64_t unixMillis)
{
    const std::int64_t seconds = unixMillis >= 0 ? unixMillis / 1000 : (unixMillis - 999) / 1000;
    const std::tm fields = utcFields(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
        fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
        static_cast<int>(unixMillis - seconds * 1000));
    return text;
}

std::string utcDay(std::int64_t unixSeconds)
{
    const std::tm fields = utcFields(unixSeconds);
    char text[64];
    std::snprintf(
        text, sizeof text, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    return text;
}

std::int64_t nextUtcMidnight(std::int64_t unixSeconds)
{
    constexpr std::int64_t day = 86400;
    const std::int64_t floor = unixSeconds >= 0 ? unixSeconds / day : (unixSeconds - day + 1) / day;
    return (floor + 1) * day;
}

}  // namespace corvan::service
