#pragma once

#include "api_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::service {

// Requests are JSON objects of bounded size and nesting; every reader below refuses with 400 and names
// the member, so a client learns what was wrong and nothing is applied.
constexpr std::size_t maxJsonBodyBytes = 8 * 1024 * 1024;
constexpr int maxJsonDepth = 32;

// What one body may hold. The tree of a body costs several times its text; bounding the number of values
// bounds it (about 150 bytes a value at most, plus the text of its strings).
// The reader keeps a token twice while it reads it; bounding every text and number bounds that too.
struct JsonLimits {
    std::size_t maxBytes = maxJsonBodyBytes;
    std::size_t maxValues = 24576;
    std::size_t maxText = 128 * 1024;  // bytes of one string as written (escapes included)

    // Sign-in, refresh, logout, app events.
    static JsonLimits small() { return {4 * 1024, 64, 1024}; }
    // Creating a vault.
    static JsonLimits vault() { return {16 * 1024, 64, 4 * 1024}; }
    // The sync exchange: 500 operations of a dozen members, 4000 prefixes and the lists, with room; the
    // longest text is a sealed metadata (64 KiB at most).
    static JsonLimits sync() { return {maxJsonBodyBytes, 24576, 128 * 1024}; }
};

// Parses a request body that must be a JSON object, counting values and depth while it reads: a body over
// the limits is refused (413 for its size, 400 otherwise) before its tree grows beyond them. A body with a
// NUL byte or anything after the object is refused too.
Json parseJsonObject(std::string_view body, const JsonLimits& limits = {});

// A member that must be text: missing, null or another type is refused. `maxLength` counts bytes.
std::string requireString(const Json& object, const char* name, std::size_t maxLength);
// Text when present and not null; another type is refused.
std::optional<std::string> optionalString(const Json& object, const char* name, std::size_t maxLength);
// The same without a copy: a view of the text inside `object`, valid while that member lives.
std::optional<std::string_view> optionalStringView(
    const Json& object, const char* name, std::size_t maxLength);
// A JSON integer (3.0 is a number but not an integer) when present and not null.
std::optional<std::int64_t> optionalInteger(const Json& object, const char* name);
std::optional<bool> optionalBool(const Json& object, const char* name);
// A list when present and not null, with at most `maxItems` elements.
const Json* optionalArray(const Json& object, const char* name, std::size_t maxItems);

// Trimmed of blanks (space, tab, CR, LF) at both ends.
std::string trimmed(std::string_view text);
std::string lowerCased(std::string_view text);
// The canonical content id: 64 lower-case hex characters after trimming and lower-casing, else nothing.
std::optional<std::string> normalizeContentId(std::string_view text);
bool isHex(std::string_view text);
bool isUuid(std::string_view text);

}  // namespace corvan::service
