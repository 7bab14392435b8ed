#include "sync_request.h"

#include "json_input.h"

#include <set>

namespace corvan::service {

namespace {

constexpr std::size_t maxUidLength = 200;
constexpr std::size_t maxShortText = 1024;
constexpr std::size_t maxSealedText = 256 * 1024;

std::string requireUid(const Json& payload, const char* name)
{
    std::string uid = trimmed(requireString(payload, name, maxUidLength));
    if (uid.empty()) {
        throw invalidRequest(std::string("Member \"") + name + "\" must not be empty.");
    }
    return uid;
}

std::string contentIdOf(const std::string& text, const char* where)
{
    auto id = normalizeContentId(text);
    if (!id) {
        throw invalidRequest(std::string(where) + " must hold content ids of 64 hex characters.");
    }
    return *id;
}

// Content ids from a list of texts, each once, in the order given.
std::vector<std::string> contentIdList(const Json& body, const char* name, std::size_t maxItems)
{
    std::vector<std::string> ids;
    const Json* list = optionalArray(body, name, maxItems);
    if (list == nullptr) {
        return ids;
    }
    std::set<std::string> seen;
    for (const Json& element : *list) {
        if (!element.is_string()) {
            throw invalidRequest(std::string("Member \"") + name + "\" must hold texts.");
        }
        std::string id
            = contentIdOf(element.get<std::string>(), (std::string("Member \"") + name + "\"").c_str());
        if (seen.insert(id).second) {
            ids.push_back(std::move(id));
        }
    }
    return ids;
}

SyncOperation parseTrackUpsert(Json payload, std::int64_t maxUploadBytes)
{
    SyncOperation operation {"track_upsert", Json(), TrackUpsert {}, false};
    TrackUpsert& track = *operation.track;
    track.trackUid = requireUid(payload, "track_uid");
    if (const auto id = optionalString(payload, "content_sha256", maxShortText)) {
        track.contentId = contentIdOf(*id, "Member \"content_sha256\"");
    }
    track.sizeBytes = optionalInteger(payload, "size_bytes");
    if (track.sizeBytes && *track.sizeBytes < 0) {
        throw invalidRequest("Member \"size_bytes\" must not be negative.");
    }
    if (maxUploadBytes > 0 && track.sizeBytes && *track.sizeBytes > maxUploadBytes) {
        Json extra = Json::object();
        extra["max_size_bytes"] = maxUploadBytes;
        throw ApiError(400, "Track is larger than the service accepts.", "TRACK_TOO_LARGE", std::move(extra));
    }
    track.metadataCiphertext = optionalString(payload, "metadata_ciphertext", maxSealedText);
    track.metadataNonce = optionalString(payload, "metadata_nonce", maxShortText);
    track.format = optionalString(payload, "format", maxShortText);
    track.addedAt = optionalString(payload, "added_at", maxShortText);
    operation.hasLocalFile = optionalBool(payload, "has_local_file").value_or(false);
    // Members of a plain (unsealed) upsert: only their types are checked.
    for (const char* name : {"relative_path", "title", "artist", "filename"}) {
        optionalString(payload, name, maxSealedText);
    }
    optionalInteger(payload, "duration_ms");
    // The availability is the service's to say: it is added to every upsert it hands out.
    payload.erase("storage_state");
    operation.payload = std::move(payload);
    return operation;
}

SyncOperation parseOperation(const Json& element, std::int64_t maxUploadBytes)
{
    if (!element.is_object()) {
        throw invalidRequest("Every element of \"operations\" must be an object.");
    }
    const std::string type = requireString(element, "type", maxShortText);
    const auto payloadMember = element.find("payload");
    if (payloadMember == element.end() || !payloadMember->is_object()) {
        throw invalidRequest("Member \"payload\" of an operation must be an object.");
    }
    const Json& payload = *payloadMember;
    if (type == "track_upsert") {
        return parseTrackUpsert(payload, maxUploadBytes);
    }
    SyncOperation operation {type, payload, std::nullopt, false};
    if (type == "track_delete") {
        TrackUpsert deleted;
        deleted.trackUid = requireUid(payload, "track_uid");
        operation.track = std::move(deleted);
    } else if (type == "playlist_upsert") {
        requireUid(payload, "playlist_uid");
        optionalString(payload, "name", maxSealedText);
    } else if (type == "playlist_delete") {
        requireUid(payload, "playlist_uid");
    } else if (type == "playlist_item_add" || type == "playlist_item_remove") {
        requireUid(payload, "playlist_uid");
        requireUid(payload, "track_uid");
        optionalString(payload, "added_at", maxShortText);
    } else {
        throw invalidRequest("Unknown operation type \"" + type.substr(0, 64) + "\".");
    }
    return operation;
}

}  // namespace

SyncRequest parseSyncRequest(const Json& body, std::int64_t maxEventsPerPage, std::int64_t maxUploadBytes)
{
    SyncRequest request;
    request.cursor = optionalInteger(body, "cursor").value_or(0);
    if (request.cursor < 0) {
        throw invalidRequest("Member \"cursor\" must not be negative.");
    }
    const std::int64_t limit = optionalInteger(body, "limit").value_or(maxEventsPerPage);
    if (limit < 1) {
        throw invalidRequest("Member \"limit\" must be at least 1.");
    }
    request.limit = std::min(limit, maxEventsPerPage);

    if (const Json* operations = optionalArray(body, "operations", maxOperationsPerSync)) {
        for (const Json& element : *operations) {
            request.operations.push_back(parseOperation(element, maxUploadBytes));
        }
    }

    if (const Json* prefixes = optionalArray(body, "inventory_sha256_prefixes", maxInventoryPrefixes)) {
        std::set<std::string> seen;
        for (const Json& element : *prefixes) {
            if (!element.is_string()) {
                throw invalidRequest("Member \"inventory_sha256_prefixes\" must hold texts.");
            }
            std::string prefix = lowerCased(trimmed(element.get<std::string>()));
            if (prefix.size() != 12 || !isHex(prefix)) {
                throw invalidRequest("Inventory prefixes must be 12 hex characters.");
            }
            if (seen.insert(prefix).second) {
                request.inventoryPrefixes.push_back(std::move(prefix));
            }
        }
        request.inventoryComplete = prefixes->size() < maxInventoryPrefixes;
    }

    if (const Json* uploaded = optionalArray(body, "uploaded", maxUploadedReports)) {
        std::set<std::string> seen;
        for (const Json& element : *uploaded) {
            if (!element.is_object()) {
                throw invalidRequest("Every element of \"uploaded\" must be an object.");
            }
            std::string id
                = contentIdOf(requireString(element, "content_sha256", maxShortText), "Member \"uploaded\"");
            if (seen.insert(id).second) {
                request.uploaded.push_back(std::move(id));
            }
        }
    }

    request.wantDownloads = contentIdList(body, "want_downloads", maxWantedDownloads);
    request.downloadFailures = contentIdList(body, "download_failures", maxDownloadFailures);
    return request;
}

}  // namespace corvan::service
