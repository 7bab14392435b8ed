#pragma once

#include <string_view>

namespace corvan::service {

// Writes one line to standard error, prefixed with the UTC time. Lines from concurrent requests never
// interleave. Never pass a token, a one-time code, a request body, a signature or a query string: the log
// of a request is its method, its path, its status and its duration.
void logLine(std::string_view line);

}  // namespace corvan::service
