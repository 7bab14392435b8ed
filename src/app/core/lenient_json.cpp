#include "core/lenient_json.h"

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace corvan {

const Json& jsonMember(const Json& object, const char* key)
{
    static const Json null;
    if (!object.is_object()) {
        return null;
    }
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

qint64 _asInt(const Json& value)
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    if (value.is_number_unsigned()) {
        const auto number = value.get<Json::number_unsigned_t>();
        return number > Json::number_unsigned_t(max) ? max : qint64(number);
    }
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (std::isnan(number)) {
            return 0;
        }
        // 2^63 is exactly representable; anything at or beyond it saturates.
        if (number >= 9223372036854775808.0) {
            return max;
        }
        if (number <= -9223372036854775808.0) {
            return std::numeric_limits<qint64>::min();
        }
        return qint64(number);
    }
    return 0;
}

bool _asBool(const Json& value, bool fallback)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        const QString text = fromStd(value.get<std::string>()).trimmed().toLower();
        if (text == u"true"_s || text == u"1"_s) {
            return true;
        }
        if (text == u"false"_s || text == u"0"_s) {
            return false;
        }
    }
    return fallback;
}

}  // namespace corvan
