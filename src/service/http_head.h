#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvan::service {

// The head of one HTTP/1.x request, read strictly: what is not plainly well-formed is refused, never
// repaired or guessed at, so that no proxy in front can read the same bytes as another request.
struct RequestHead {
    std::string method;
    std::string target;  // as sent: origin form, "/..." with an optional "?query"
    int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
    // Field names lower-cased; values exactly as sent, without the blanks around them (never
    // percent-decoded).
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::uint64_t> contentLength;
    bool keepAlive = true;
    bool expectContinue = false;

    // The one value of a field, or nothing when it is absent.
    const std::string* field(std::string_view lowerName) const;
    std::string_view path() const;  // the target up to "?"
    std::string_view query() const;  // after "?", empty when there is none
};

struct HeadLimits {
    std::size_t maxBytes = 16 * 1024;  // request line, fields and the blank line
    std::size_t maxFields = 64;
};

// The outcome of reading the bytes received so far.
struct HeadResult {
    enum class State { Incomplete, Complete, Refused };
    State state = State::Incomplete;
    std::size_t consumed = 0;  // bytes of the head, blank line included (Complete)
    RequestHead head;  // (Complete)
    // (Refused) the answer: 400, 411 (a body framed other than by Content-Length), 431 (too large),
    // 505 (another HTTP version); a text for people and a code.
    int status = 0;
    const char* message = "";
    const char* code = "";
};

// Reads a request head from the start of `bytes`. Empty lines before the request line are skipped (some
// clients send a line break after a body). Rules: every line ends in CR LF; the method is a token; the
// target begins with "/" and holds visible ASCII only; the version is HTTP/1.0 or HTTP/1.1; a field is
// `token ":" value` with no blank before the colon, no folded lines, and no control characters in the value;
// Host, Content-Length, Authorization, Expect and Idempotency-Key appear at most once; Content-Length is
// 1 to 18 digits; Transfer-Encoding is refused whatever its value (bodies are framed by Content-Length
// only); HTTP/1.1 needs one Host.
HeadResult readRequestHead(std::string_view bytes, const HeadLimits& limits);

// Percent-decoding of one path segment or query part ("+" is a blank in a query); nothing when a "%" is
// not followed by two hex digits.
std::optional<std::string> percentDecoded(std::string_view text, bool plusIsBlank);

// The path split at "/" and each segment decoded (a "%2F" stays inside its segment); nothing when a
// segment cannot be decoded.
std::optional<std::vector<std::string>> pathSegments(std::string_view path);

// The decoded value of a query parameter ("" when absent or undecodable).
std::string queryParameter(std::string_view query, std::string_view name);

}  // namespace corvan::service
