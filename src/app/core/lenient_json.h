#pragma once

#include "core/json.h"

namespace corvan {

// Lenient readers of JSON that another program wrote (the service's answers, and the records made of
// them). They never fail: a member of the wrong kind reads as the neutral value, so one odd member does
// not spoil a whole answer.

// The member `key` of `object`; null when `object` is not an object or has no such member.
const Json& jsonMember(const Json& object, const char* key);

// An integer gives itself; any other number its value truncated toward zero (clamped to the 64-bit
// range); anything else, text and null included, gives 0.
qint64 _asInt(const Json& value);

// A boolean gives itself; a number is true unless zero; text is trimmed and lower-cased, then "true"
// and "1" give true, "false" and "0" false, any other text `fallback`; anything else gives `fallback`.
bool _asBool(const Json& value, bool fallback = false);

}  // namespace corvan
