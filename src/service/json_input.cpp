/*
 * Turns the text of a request body into a JSON object within given limits, then reads single
 * members out of it with checks of type, length and range. parseJsonObject checks the raw text
 * first and only then lets a SAX parser feed BoundedBuilder, which can stop the parse at the first
 * value too many. The optional readers look members up through member(), so null and absent mean
 * the same to them, and a wrong type throws. The functions at the end trim, lower-case and test
 * plain text such as ids.
 */
#include "json_input.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace corvan::service {

namespace {

std::string quoted(const char* name)
{
    return std::string("\"") + name + "\"";
}

// Whether every string of the text is at most `maxText` bytes long and every other token (numbers, true,
// false, null) at most 64: checked on the text before it is parsed, in one pass.
bool tokensWithin(std::string_view text, std::size_t maxText)
{
    constexpr std::size_t maxBareToken = 64;
    bool inString = false;
    bool escaped = false;
    // Bytes of the current token so far. A string's count starts after its opening quote and
    // includes backslashes, so a\"b counts as 4.
    std::size_t length = 0;
    for (const char c : text) {
        if (inString) {
            // The byte after a backslash never ends the string, and the second backslash of a pair
            // does not escape what follows it. Both bytes still count.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
                length = 0;
                continue;
            }
            if (++length > maxText) {
                return false;
            }
        } else if (c == '"') {
            inString = true;
            length = 0;
        } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == ' '
            || c == '\t' || c == '\r' || c == '\n') {
            // A separator ends a bare token: 64 digits in a row pass, the 65th is refused.
            length = 0;
        } else if (++length > maxBareToken) {
            return false;
        }
    }
    // Malformed text, such as a string left open, can pass here; the parser refuses it later.
    return true;
}

// Builds the tree while it reads, refusing at once what goes past the limits.
class BoundedBuilder {
public:
    explicit BoundedBuilder(std::size_t maxValues) : m_maxValues(maxValues) { }

    enum class Failure { None, Syntax, TooDeep, TooMany };

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    // The parser reports non-negative integers as unsigned, negative ones as signed and those too
    // big for 64 bits as floats; optionalInteger relies on these stored types.
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
    bool string(std::string& value) { return add(Json(std::move(value))); }
    // JSON text has no binary values, but the SAX interface demands the method.
    bool binary(Json::binary_t&) { return fail(Failure::Syntax); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(std::string& name)
    {
        // The value follows its name as the next event, so one name is enough at any depth: an
        // inner object overwrites it only after that object itself has been placed.
        m_key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        return fail(Failure::Syntax);
    }

    Failure failure() const { return m_failure; }
    // Leaves the builder's tree moved from, so it is for one call, after failure() has been
    // checked.
    Json take() { return std::move(m_root); }

private:
    // Keeps the first reason only. The false it returns travels back through the handler and makes
    // the parser stop.
    bool fail(Failure failure)
    {
        if (m_failure == Failure::None) {
            m_failure = failure;
        }
        return false;
    }

    // Stores the value as the root, or in the innermost open container, and returns where it now
    // lives so that open() can descend into it.
    Json* place(Json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated name overwrites the earlier value, so the last one wins; both have been
        // counted by then.
        Json& slot = parent[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool add(Json value)
    {
        // Counted before it is stored: with a limit of 64 the 64th value is placed and the 65th
        // refused. Containers count too, names do not.
        if (++m_values > m_maxValues) {
            return fail(Failure::TooMany);
        }
        place(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        if (++m_values > m_maxValues) {
            return fail(Failure::TooMany);
        }
        // The stack holds the containers already open, so 32 may be nested and the 33rd is
        // refused.
        if (static_cast<int>(m_stack.size()) >= maxJsonDepth) {
            return fail(Failure::TooDeep);
        }
        m_stack.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    std::size_t m_maxValues;
    std::size_t m_values = 0;
    Failure m_failure = Failure::None;
    Json m_root;
    // The open containers, outermost first, as pointers into m_root. Only the last one ever grows,
    // so an array that reallocates moves no element that is still on the stack.
    std::vector<Json*> m_stack;
    std::string m_key;
};

// Finds a member that is present and not null, else gives nullptr. The pointer leads into `object`
// and is valid only while that member lives.
const Json* member(const Json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

}  // namespace

Json parseJsonObject(std::string_view body, const JsonLimits& limits)
{
    if (body.size() > limits.maxBytes) {
        throw ApiError(413, "Request body is too large.", "PAYLOAD_TOO_LARGE");
    }
    // JSON text never holds a raw NUL (inside strings it must be escaped); the reader would take one for the
    // end of the input and ignore what follows.
    if (body.find('\0') != std::string_view::npos) {
        throw ApiError(400, "Request body is not valid JSON.", "INVALID_JSON");
    }
    if (!tokensWithin(body, limits.maxText)) {
        throw ApiError(400, "A text or number in the request body is too long.", "INVALID_REQUEST");
    }
    BoundedBuilder builder(limits.maxValues);
    // The final true makes the parser refuse anything but blanks after the first value.
    const bool parsed
        = Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::detail::input_format_t::json, true);
    switch (builder.failure()) {
    case BoundedBuilder::Failure::TooDeep:
        throw ApiError(400, "Request body is nested too deeply.", "INVALID_JSON");
    case BoundedBuilder::Failure::TooMany:
        throw ApiError(400, "Request body holds too many values.", "INVALID_JSON");
    // Plain syntax errors share the refusal below, which also covers a parse that failed with no
    // reason recorded.
    case BoundedBuilder::Failure::Syntax:
    case BoundedBuilder::Failure::None:
        break;
    }
    if (!parsed || builder.failure() != BoundedBuilder::Failure::None) {
        throw ApiError(400, "Request body is not valid JSON.", "INVALID_JSON");
    }
    Json object = builder.take();
    // A bare number, string or list is valid JSON and parses well, so the root's type needs its
    // own check.
    if (!object.is_object()) {
        throw ApiError(400, "Request body must be a JSON object.", "INVALID_JSON");
    }
    return object;
}

std::string requireString(const Json& object, const char* name, std::size_t maxLength)
{
    // An empty string counts as present and passes; callers that need some text must check for it.
    std::optional<std::string> value = optionalString(object, name, maxLength);
    if (!value) {
        throw invalidRequest("Member " + quoted(name) + " is required.");
    }
    return std::move(*value);
}

std::optional<std::string_view> optionalStringView(
    const Json& object, const char* name, std::size_t maxLength)
{
    const Json* value = member(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw invalidRequest("Member " + quoted(name) + " must be a string.");
    }
    // Taken by reference, because the returned view must point at the text inside `object` and not
    // at a temporary copy.
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > maxLength) {
        throw invalidRequest("Member " + quoted(name) + " is too long.");
    }
    // An escaped NUL ("\u0000") is valid JSON, but no text the service keeps may hold one (PostgreSQL's
    // texts cannot, and a uid with one would read differently wherever it goes).
    if (text.find('\0') != std::string::npos) {
        throw invalidRequest("Member " + quoted(name) + " must not hold a NUL character.");
    }
    return std::string_view(text);
}

std::optional<std::string> optionalString(const Json& object, const char* name, std::size_t maxLength)
{
    const std::optional<std::string_view> text = optionalStringView(object, name, maxLength);
    if (!text) {
        return std::nullopt;
    }
    return std::string(*text);
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* name)
{
    const Json* value = member(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Unsigned values come first because is_number_integer() is true for them too. Without the
    // range check, 9223372036854775808 would turn negative in the conversion.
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

// An empty list gives a non-null pointer, so callers can tell it from an absent one. The types of
// the elements are left for the caller to check.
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
    return value;
}

std::string trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // The test for empty comes first, since front() needs a character; text of blanks alone ends
    // up empty.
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
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Accepts lower-case digits only, and also empty text, so callers check the length themselves.
bool isHex(std::string_view text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> normalizeContentId(std::string_view text)
{
    // Lower-cased before the test, since isHex refuses capitals.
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
        // The dashes of the 8-4-4-4-12 form: 8, then 8+1+4 = 13, 18 and 23. Every other place must
        // be a lower-case hex digit; version and variant are not looked at.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text.substr(i, 1))) {
            return false;
        }
    }
    return true;
}

}  // namespace corvan::service
