/*
 * Turns the start of a request into a checked RequestHead or a ready refusal, and takes paths and
 * queries apart. readRequestHead keeps no state between calls: after Incomplete, the same bytes
 * must be passed again with more behind them, and the scan starts over. It splits the lines into
 * fields first, then checks the rules that span fields, and sets Complete only at the very end.
 * pathSegments and queryParameter split the raw text before they hand the parts to percentDecoded.
 */
#include "http_head.h"

#include <algorithm>
#include <array>

namespace corvan::service {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The view ends before the literal's NUL, so '\0' is not found here and counts as no token
    // character.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Field values: visible characters, blanks and bytes above 0x7f; no control character.
bool isFieldValue(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed: 0xC3 would then be negative and fail the >= 0x20 test, though
        // bytes above 0x7f are allowed.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || byte >= 0x20 ? byte != 0x7f : false;
    });
}

std::string lowered(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string_view withoutBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether a comma-separated field value (Connection) names `token`, ignoring case.
bool listNames(std::string_view value, std::string_view token)
{
    // `token` must be lower case, as only the list side is lowered. For "keep-alive, Close" and
    // "close", the first round compares "keep-alive"; the second trims and lowers " Close" and
    // matches.
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (lowered(withoutBlanks(value.substr(0, comma))) == token) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

HeadResult refused(int status, const char* message, const char* code)
{
    // Starts from a fresh result, so nothing parsed before the refusal is carried along. The text
    // behind the two pointers is not copied and must outlive the result, as literals do.
    HeadResult result;
    result.state = HeadResult::State::Refused;
    result.status = status;
    result.message = message;
    result.code = code;
    return result;
}

HeadResult badRequest(const char* message)
{
    return refused(400, message, "INVALID_REQUEST");
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr std::array singletons {"host", "content-length", "authorization", "expect", "idempotency-key"};

}  // namespace

// Gives the first match as a pointer into `fields`, which holds only until that vector is changed
// or destroyed.
const std::string* RequestHead::field(std::string_view lowerName) const
{
    for (const auto& [name, value] : fields) {
        if (name == lowerName) {
            return &value;
        }
    }
    return nullptr;
}

std::string_view RequestHead::path() const
{
    const std::string_view text(target);
    return text.substr(0, text.find('?'));
}

std::string_view RequestHead::query() const
{
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

HeadResult readRequestHead(std::string_view bytes, const HeadLimits& limits)
{
    // Blank lines before the request line are allowed (and count towards the limit).
    std::size_t start = 0;
    // Only whole CR LF pairs are skipped. A lone CR at the end stays, as its LF may come with the
    // next bytes.
    while (bytes.size() >= start + 2 && bytes[start] == '\r' && bytes[start + 1] == '\n') {
        start += 2;
    }
    const std::size_t end = bytes.find("\r\n\r\n", start);
    if (end == std::string_view::npos) {
        // With maxBytes already here and no end found, the finished head would have to be longer
        // than the limit.
        if (bytes.size() >= limits.maxBytes) {
            return refused(431, "The request head is too large.", "HEADERS_TOO_LARGE");
        }
        // A line break without its CR, or a byte no head may hold, is refused at once rather than when the
        // head is complete: nothing valid can follow.
        for (std::size_t i = start; i < bytes.size(); ++i) {
            const char c = bytes[i];
            // A CR as the last byte passes, since its LF may still be on the way; a stray CR
            // further inside is caught once the head is complete.
            if ((c == '\n' && (i == 0 || bytes[i - 1] != '\r')) || c == '\0') {
                return badRequest("The request head is not well-formed.");
            }
        }
        return {};
    }
    // Counted from the start of `bytes`, skipped blank lines included. For one CR LF, then "GET /
    // HTTP/1.0" and its two line ends, start is 2, end is 16 and consumed is 20, while `text`
    // below holds 16 bytes.
    const std::size_t consumed = end + 4;
    if (consumed > limits.maxBytes) {
        return refused(431, "The request head is too large.", "HEADERS_TOO_LARGE");
    }
    const std::string_view text = bytes.substr(start, end + 2 - start);  // every line with its CR LF

    HeadResult result;
    RequestHead& head = result.head;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < text.size()) {
        const std::size_t lineEnd = text.find("\r\n", lineStart);
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
            return badRequest("The request head is not well-formed.");
        }
        if (first) {
            first = false;
            const auto space1 = line.find(' ');
            const auto space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
            if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos) {
                return badRequest("The request line is not well-formed.");
            }
            const std::string_view method = line.substr(0, space1);
            const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
            const std::string_view version = line.substr(space2 + 1);
            if (!isToken(method) || method.size() > 16) {
                return badRequest("The request method is not well-formed.");
            }
            if (target.empty() || target.front() != '/'
                || !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
                return badRequest("The request target is not well-formed.");
            }
            if (version == "HTTP/1.1") {
                head.minorVersion = 1;
            } else if (version == "HTTP/1.0") {
                head.minorVersion = 0;
            } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.') {
                // "HTTP/2.0" has the shape tested here and gets 505, while "HTTP/2" has only six
                // characters and falls through to 400.
                return refused(505, "Only HTTP/1.0 and HTTP/1.1 are served.", "HTTP_VERSION_NOT_SUPPORTED");
            } else {
                return badRequest("The request line is not well-formed.");
            }
            head.method = std::string(method);
            head.target = std::string(target);
            continue;
        }
        if (line.empty() || line.front() == ' ' || line.front() == '\t') {
            // A folded line continues the previous field: obsolete, and read differently by different
            // parsers.
            return badRequest("Folded header lines are not accepted.");
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return badRequest("A header field is not well-formed.");
        }
        const std::string_view value = withoutBlanks(line.substr(colon + 1));
        if (!isFieldValue(value)) {
            return badRequest("A header field holds a control character.");
        }
        if (head.fields.size() >= limits.maxFields) {
            return refused(431, "The request has too many header fields.", "HEADERS_TOO_LARGE");
        }
        head.fields.emplace_back(lowered(line.substr(0, colon)), std::string(value));
    }
    if (first) {
        return badRequest("The request line is missing.");
    }

    for (const char* name : singletons) {
        if (std::count_if(
                head.fields.begin(), head.fields.end(), [name](const auto& f) { return f.first == name; })
            > 1) {
            return badRequest("A header field that must appear once appears more than once.");
        }
    }
    // Stands before the Content-Length check, so a request with both fields is refused and no
    // choice between two body lengths arises.
    if (head.field("transfer-encoding") != nullptr) {
        return refused(411, "Content-Length is required.", "LENGTH_REQUIRED");
    }
    if (const std::string* length = head.field("content-length")) {
        // Eighteen digits stay below 10^18, well inside 64 bits, so stoull cannot throw for range.
        // The digit test also keeps out signs and leading blanks, which stoull would accept.
        if (length->empty() || length->size() > 18
            || !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return badRequest("Content-Length is not a number.");
        }
        head.contentLength = std::stoull(*length);
    }
    if (head.minorVersion == 1 && head.field("host") == nullptr) {
        return badRequest("The Host header field is missing.");
    }
    // HTTP/1.0 closes by default, HTTP/1.1 stays open. Within one field "close" wins over
    // "keep-alive", since it is tested first.
    bool close = head.minorVersion == 0;
    for (const auto& [name, value] : head.fields) {
        if (name == "connection") {
            if (listNames(value, "close")) {
                close = true;
            } else if (listNames(value, "keep-alive")) {
                close = false;
            }
        }
    }
    head.keepAlive = !close;
    if (const std::string* expect = head.field("expect")) {
        if (lowered(*expect) != "100-continue") {
            return refused(417, "Only \"Expect: 100-continue\" is understood.", "EXPECTATION_FAILED");
        }
        // An HTTP/1.0 client does not know interim answers, so its expectation is accepted but not
        // flagged.
        head.expectContinue = head.minorVersion == 1;
    }
    result.state = HeadResult::State::Complete;
    result.consumed = consumed;
    return result;
}

std::optional<std::string> percentDecoded(std::string_view text, bool plusIsBlank)
{
    std::string decoded;
    decoded.reserve(text.size());
    // One pass over the input, never over the output: "%2541" gives "%41", not "A".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A "%" too near the end yields -1 just like a bad digit, so the text is never read
            // past its end.
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            decoded += ' ';
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::optional<std::vector<std::string>> pathSegments(std::string_view path)
{
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    path.remove_prefix(1);
    // Runs once more after the last slash, so empty segments are kept: "/" gives one empty
    // segment, and "/a/" gives "a" and "".
    for (;;) {
        const auto slash = path.find('/');
        auto segment = percentDecoded(path.substr(0, slash), false);
        if (!segment) {
            return std::nullopt;
        }
        segments.push_back(std::move(*segment));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

std::string queryParameter(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        // Split before decoding, so an encoded "&" or "=" remains part of its key or value. A key
        // that cannot be decoded is passed over and the search goes on.
        const auto key = percentDecoded(pair.substr(0, equals), true);
        if (key && *key == name) {
            if (equals == std::string_view::npos) {
                return {};
            }
            // The first match ends the search: "a=1&a=2" gives "1". Only the first "=" splits, so
            // "a=b=c" gives "b=c".
            return percentDecoded(pair.substr(equals + 1), true).value_or(std::string());
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace corvan::service
