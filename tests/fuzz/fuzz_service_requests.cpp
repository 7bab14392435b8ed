// The sync service's readers of request bodies on arbitrary bytes: the body parser, the member readers the
// auth and vault endpoints use, and the whole sync request. A refusal is an ApiError with status 400 (or
// 413 for a body over the limit) and nothing else; what the sync reader accepts keeps its caps and shapes.
#include "fuzz_require.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const Json object = parseJsonObject(body);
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
