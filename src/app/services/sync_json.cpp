#include "services/sync_json.h"

using namespace Qt::StringLiterals;

namespace corvan {

std::optional<QString> _normalizeSha256(const std::optional<QString>& value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString text = value->trimmed().toLower();
    if (text.size() != 64) {
        return std::nullopt;
    }
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<QString> _normalizeSha256(const Json& value)
{
    return value.is_string() ? _normalizeSha256(std::optional(fromStd(value.get<std::string>())))
                             : std::nullopt;
}

}  // namespace corvan
