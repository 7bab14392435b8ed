#pragma once

#include "core/json.h"

#include <QString>

#include <optional>

namespace corvan {

// Lenient readers for the service's answers. They never fail: a member of the wrong kind reads as the
// neutral value, so one odd member does not spoil a whole answer.

// The member `key` of `object`; null when `object` is not an object or has no such member.
const Json& jsonMember(const Json& object, const char* key);

// An integer gives itself; any other number its value truncated toward zero (clamped to the 64-bit
// range); anything else, text and null included, gives 0.
qint64 _asInt(const Json& value);

// A boolean gives itself; a number is true unless zero; text is trimmed and lower-cased, then "true"
// and "1" give true, "false" and "0" false, any other text `fallback`; anything else gives `fallback`.
bool _asBool(const Json& value, bool fallback = false);

// The canonical form of a content id: the text trimmed and lower-cased, kept only when it is exactly 64
// characters of 0-9 and a-f; nothing otherwise.
std::optional<QString> _normalizeSha256(const std::optional<QString>& value);
std::optional<QString> _normalizeSha256(const Json& value);

}  // namespace corvan
