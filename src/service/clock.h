#pragma once

#include <cstdint>
#include <string>

namespace corvan::service {

// Wall-clock time as Unix time. Stored instants are integer seconds; texts on the wire are UTC ISO-8601
// with milliseconds and a trailing "Z".
std::int64_t nowSeconds();
std::int64_t nowMillis();
// Seconds of a clock that never goes back (for rates), with a fraction.
double monotonicSeconds();

std::string isoUtcFromMillis(std::int64_t unixMillis);
// The UTC calendar day of an instant, "YYYY-MM-DD": the unit of the daily quotas.
std::string utcDay(std::int64_t unixSeconds);
// The first second of the UTC day after the one holding the instant.
std::int64_t nextUtcMidnight(std::int64_t unixSeconds);

}  // namespace corvan::service
