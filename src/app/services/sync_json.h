#pragma once

#include "core/lenient_json.h"

#include <QString>

#include <optional>

namespace corvan {

// The lenient readers of the service's answers (jsonMember, _asInt, _asBool) are in core/lenient_json.h.

// The canonical form of a content id: the text trimmed and lower-cased, kept only when it is exactly 64
// characters of 0-9 and a-f; nothing otherwise.
std::optional<QString> _normalizeSha256(const std::optional<QString>& value);
std::optional<QString> _normalizeSha256(const Json& value);

}  // namespace corvan
