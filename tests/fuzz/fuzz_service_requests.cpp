// The sync service's readers of requests on arbitrary bytes: the request head reader, the body parser,
// the member readers the auth and vault endpoints use, and the whole sync request. A refusal is an
// ApiError with status 400 (or 413 for a body over the limit) and nothing else; what the sync reader
// accepts keeps its caps and shapes; a head is accepted only within its limits and with the strict rules
// (one Content-Length of digits, no Transfer-Encoding, no control characters in values).
#include "fuzz_require.h"
#include "http_head.h"
#include "json_input.h"
#include "sync_request.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

using namespace corvan;
using namespace corvan::service;

namespace {

bool lowerHex(const std::string& text, std::size_t length)
{
    return text.size() == length && isHex(text) && lowerCased(text) == text;
}

void checkSyncRequest(const SyncRequest& request)
{
    fuzz::require(request.operations.size() <= maxOperationsPerSync, "operations are capped");
    fuzz::require(request.limit >= 0 && request.limit <= 500, "the page limit is capped");
    fuzz::require(request.inventoryPrefixes.size() <= maxInventoryPrefixes, "inventory is capped");
    for (const std::string& prefix : request.inventoryPrefixes) {
        fuzz::require(lowerHex(prefix, 12), "inventory prefixes are 12 lower-case hex characters");
    }
    for (const auto* list : {&request.uploaded, &request.wantDownloads, &request.downloadFailures}) {
        for (const std::string& id : *list) {
            fuzz::require(lowerHex(id, 64), "content ids are 64 lower-case hex characters");
        }
    }
    fuzz::require(std::set<std::string>(request.wantDownloads.begin(), request.wantDownloads.end()).size()
            == request.wantDownloads.size(),
        "wanted downloads have no repeats");
    fuzz::require(
        std::set<std::string>(request.downloadFailures.begin(), request.downloadFailures.end()).size()
            == request.downloadFailures.size(),
        "failed downloads have no repeats");
    for (const SyncOperation& operation : request.operations) {
        if (operation.track && operation.track->contentId) {
            fuzz::require(lowerHex(*operation.track->contentId, 64), "a track's content id is canonical");
        }
    }
}

void checkHead(std::string_view bytes)
{
    HeadLimits limits;
    limits.maxBytes = 2048;
    limits.maxFields = 16;
    const HeadResult result = readRequestHead(bytes, limits);
    switch (result.state) {
    case HeadResult::State::Incomplete:
        fuzz::require(bytes.size() < limits.maxBytes, "an incomplete head stays below the limit");
        return;
    case HeadResult::State::Refused:
        fuzz::require(result.status == 400 || result.status == 411 || result.status == 417
                || result.status == 431 || result.status == 505,
            "a refused head has a refusal status");
        return;
    case HeadResult::State::Complete:
        break;
    }
    const RequestHead& head = result.head;
    fuzz::require(result.consumed <= bytes.size() && result.consumed <= limits.maxBytes, "a head is bounded");
    fuzz::require(head.fields.size() <= limits.maxFields, "header fields are bounded");
    fuzz::require(!head.target.empty() && head.target.front() == '/', "the target is a path");
    fuzz::require(head.field("transfer-encoding") == nullptr, "no Transfer-Encoding passes");
    int lengths = 0;
    for (const auto& [name, value] : head.fields) {
        lengths += name == "content-length" ? 1 : 0;
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            fuzz::require(byte == '\t' || (byte >= 0x20 && byte != 0x7f), "no control character in a value");
        }
    }
    fuzz::require(lengths <= 1, "at most one Content-Length");
    fuzz::require(head.contentLength.has_value() == (lengths == 1), "a Content-Length is read as given");
    if (const auto segments = pathSegments(head.path())) {
        fuzz::require(!segments->empty(), "a path has a segment");
    }
    (void)queryParameter(head.query(), "signature");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkHead(body);
    try {
        Json object = parseJsonObject(body);
        fuzz::require(object.is_object(), "a parsed body is an object");
        // The auth and vault endpoints' members.
        for (const char* name :
            {"email", "code", "device_uid", "platform", "refresh_token", "name", "sync_mode"}) {
            try {
                const std::string text = requireString(object, name, 320);
                fuzz::require(text.size() <= 320, "a text member is bounded");
                if (const auto id = normalizeContentId(text)) {
                    fuzz::require(lowerHex(*id, 64), "a normalised content id is canonical");
                }
            } catch (const ApiError& error) {
                fuzz::require(error.status() == 400, "a wrong member is a 400");
            }
        }
        checkSyncRequest(parseSyncRequest(object, 500, 1 << 20));
    } catch (const ApiError& error) {
        fuzz::require(error.status() == 400 || error.status() == 413, "a refused body is a 400 or 413");
    }
    return 0;
}
