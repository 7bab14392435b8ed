#include "models/e2ee_models.h"

#include <QStringDecoder>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// A text member, trimmed; empty when missing or not a text.
QString trimmedText(const Json& object, const char* key)
{
    return jsonString(object, key).value_or(QString()).trimmed();
}

Json textOrNull(const std::optional<QString>& text)
{
    return text ? Json(toStd(*text)) : Json(nullptr);
}

std::optional<qint64> parseDecimal(const QString& text)
{
    // Optional sign and decimal digits only: no hexadecimal, exponent or fraction.
    const QString digits = text.trimmed();
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const QChar c = digits.at(i);
        const bool sign = i == 0 && (c == u'+' || c == u'-') && digits.size() > 1;
        if (!sign && !(c >= u'0' && c <= u'9')) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<qint64> readDuration(const Json& object)
{
    const auto it = object.find("duration_ms");
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        return it->get<qint64>();
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return static_cast<qint64>(value);
    }
    if (it->is_number_float()) {
        // Truncated towards zero. A value outside 64 bits (or not finite) cannot be an integer duration.
        const double truncated = std::trunc(it->get<double>());
        const double limit = std::ldexp(1.0, 63);
        if (!std::isfinite(truncated) || truncated < -limit || truncated >= limit) {
            return std::nullopt;
        }
        return static_cast<qint64>(truncated);
    }
    if (it->is_string()) {
        return parseDecimal(fromStd(it->get<std::string>()));
    }
    return std::nullopt;
}

}  // namespace

Json E2eeMetadataPlain::toJson() const
{
    Json json = Json::object();
    json["v"] = 1;
    json["relative_path"] = toStd(relativePath);
    json["title"] = toStd(title);
    json["artist"] = textOrNull(artist);
    json["format"] = toStd(format);
    json["duration_ms"] = durationMs ? Json(*durationMs) : Json(nullptr);
    return json;
}

QByteArray E2eeMetadataPlain::toJsonBytes() const
{
    return QByteArray::fromStdString(toJson().dump());
}

std::optional<E2eeMetadataPlain> E2eeMetadataPlain::fromJson(const Json& json)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    E2eeMetadataPlain metadata;
    metadata.relativePath = trimmedText(json, "relative_path");
    if (metadata.relativePath.isEmpty()) {
        return std::nullopt;
    }
    metadata.title = trimmedText(json, "title");
    if (metadata.title.isEmpty()) {
        metadata.title = metadata.relativePath.mid(metadata.relativePath.lastIndexOf(u'/') + 1);
    }
    const QString artist = trimmedText(json, "artist");
    if (!artist.isEmpty()) {
        metadata.artist = artist;
    }
    metadata.format = trimmedText(json, "format").toLower();
    metadata.durationMs = readDuration(json);
    return metadata;
}

std::optional<E2eeMetadataPlain> E2eeMetadataPlain::fromJsonBytes(const QByteArray& bytes)
{
    // The JSON parser checks UTF-8 inside strings only; a stray byte elsewhere must not slip through either.
    QStringDecoder utf8(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    static_cast<void>(utf8.decode(bytes));
    if (utf8.hasError()) {
        return std::nullopt;
    }
    try {
        return fromJson(parseJson(bytes));
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

QString describe(const E2eeMetadataPlain& metadata)
{
    return fromStd(metadata.toJson().dump());
}

E2eeState E2eeState::copyWith(E2eeStatus newStatus, std::optional<QString> newErrorMessage,
    std::optional<QString> newSaltBase64, std::optional<bool> newHasStoredPassword, bool clearError) const
{
    E2eeState next = *this;
    next.status = newStatus;
    next.errorMessage = clearError ? std::nullopt : std::move(newErrorMessage);
    if (newSaltBase64) {
        next.saltBase64 = std::move(newSaltBase64);
    }
    if (newHasStoredPassword) {
        next.hasStoredPassword = *newHasStoredPassword;
    }
    return next;
}

QString e2eeStatusName(E2eeStatus status)
{
    switch (status) {
    case E2eeStatus::disabled:
        return u"disabled"_s;
    case E2eeStatus::loadingContext:
        return u"loadingContext"_s;
    case E2eeStatus::locked:
        return u"locked"_s;
    case E2eeStatus::unlocked:
        return u"unlocked"_s;
    case E2eeStatus::error:
        return u"error"_s;
    }
    return {};
}

QString describe(const E2eeState& state)
{
    return u"E2eeState(status="_s + e2eeStatusName(state.status) + u", errorMessage="_s
        + (state.errorMessage ? u'"' + *state.errorMessage + u'"' : u"none"_s) + u", saltBase64="_s
        + state.saltBase64.value_or(u"none"_s) + u", hasStoredPassword="_s
        + (state.hasStoredPassword ? u"true"_s : u"false"_s) + u')';
}

}  // namespace corvan
