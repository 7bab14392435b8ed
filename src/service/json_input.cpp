/*
 * Turns a request body into a checked JSON object, reads typed members out of it, and normalises
 * or checks ids. parseJsonObject comes first and tests size, nesting, syntax and type in that
 * order, so the parser sees only bounded input. The readers then look a member up through
 * member(), which makes null and missing the same, and throw when the type or size does not fit.
 * The text helpers report a mismatch through their return value instead.
 */
#include "json_input.h"

#include <algorithm>
#include <cctype>

namespace corvan::service {

namespace {

std::string quoted(const char* name)
{
    return std::string("\"") + name + "\"";
}

// Nesting deeper than any request needs is refused before parsing, so neither the parser nor the
// recursive serialiser of a stored payload can be driven into deep recursion.
bool nestingWithin(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings do not nest: {"a":"[["} has depth 1. The escaped flag keeps \"
        // from ending the string early.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // The outermost object counts too: with a limit of 32, the 33rd open bracket is
            // refused.
            if (++depth > maxDepth) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            // Stray closers can take the depth below zero; the parser rejects such text at the
            // first of them.
            --depth;
        }
    }
    return true;
}

const Json* member(const Json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    // Points into the object, so it is valid only while that object lives unchanged.
    return &*found;
}

}  // namespace

Json parseJsonObject(std::string_view body)
{
    if (body.size() > maxJsonBodyBytes) {
        throw ApiError(413, "Request body is too large.", "PAYLOAD_TOO_LARGE");
    }
    if (!nestingWithin(body, maxJsonDepth)) {
        throw ApiError(400, "Request body is nested too deeply.", "INVALID_JSON");
    }
    // The last argument turns parse exceptions off; bad syntax comes back as a discarded value.
    Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) {
        throw ApiError(400, "Request body is not valid JSON.", "INVALID_JSON");
    }
    if (!parsed.is_object()) {
        throw ApiError(400, "Request body must be a JSON object.", "INVALID_JSON");
    }
    return parsed;
}

std::string requireString(const Json& object, const char* name, std::size_t maxLength)
{
    // An empty string counts as present and passes; callers that need content must check for it.
    std::optional<std::string> value = optionalString(object, name, maxLength);
    if (!value) {
        throw invalidRequest("Member " + quoted(name) + " is required.");
    }
    return std::move(*value);
}

std::optional<std::string> optionalString(const Json& object, const char* name, std::size_t maxLength)
{
    const Json* value = member(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw invalidRequest("Member " + quoted(name) + " must be a string.");
    }
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > maxLength) {
        throw invalidRequest("Member " + quoted(name) + " is too long.");
    }
    return text;
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* name)
{
    const Json* value = member(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // as well. This branch must come first, or 9223372036854775808 would turn negative in the
    // conversion below.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) {
            throw invalidRequest("Member " + quoted(name) + " is out of range.");
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value->is_number_integer()) {
        throw invalidRequest("Member " + quoted(name) + " must be an integer.");
    }
    return value->get<std::int64_t>();
}

std::optional<bool> optionalBool(const Json& object, const char* name)
{
    const Json* value = member(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw invalidRequest("Member " + quoted(name) + " must be true or false.");
    }
    return value->get<bool>();
}

const Json* optionalArray(const Json& object, const char* name, std::size_t maxItems)
{
    const Json* value = member(object, name);
    if (value == nullptr) {
        return nullptr;
    }
    if (!value->is_array()) {
        throw invalidRequest("Member " + quoted(name) + " must be a list.");
    }
    if (value->size() > maxItems) {
        throw invalidRequest(
            "Member " + quoted(name) + " has more than " + std::to_string(maxItems) + " elements.");
    }
    // The elements are unchecked, and the pointer lives no longer than the object.
    return value;
}

std::string trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string lowerCased(std::string_view text)
{
    std::string lower(text);
    // std::tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool isHex(std::string_view text)
{
    // Upper-case digits fail, and empty text passes, so callers check the length themselves.
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> normalizeContentId(std::string_view text)
{
    // Trimming comes before the length check so that blanks do not count, and lower-casing before
    // isHex, which refuses A to F.
    std::string id = lowerCased(trimmed(text));
    if (id.size() != 64 || !isHex(id)) {
        return std::nullopt;
    }
    return id;
}

bool isUuid(std::string_view text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes sit between groups of 8, 4, 4, 4 and 12 digits. Version and variant are not
        // checked, and upper-case digits are refused.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text.substr(i, 1))) {
            return false;
        }
    }
    return true;
}

}  // namespace corvan::service
