#include "sync_request.h"

#include "json_input.h"

#include <set>

namespace corvan::service {

namespace {

constexpr std::size_t maxUidLength = 200;
constexpr std::size_t maxShortText = 1024;
// Sealed metadata holds a path, a title, an artist, a format and a duration: a few KiB at most.
constexpr std::size_t maxSealedText = 64 * 1024;
// Members the service does not know are kept and handed to every device, so each is small.
constexpr std::size_t maxUnknownMember = 1024;

// Every member of each operation type the service reads; any other is "unknown".
bool isKnownMember(const std::string& type, const std::string& name)
{
    static const std::set<std::string> track {"track_uid", "content_sha256", "size_bytes",
        "metadata_ciphertext", "metadata_nonce", "format", "added_at", "has_local_file", "relative_path",
        "title", "artist", "filename", "duration_ms", "storage_state"};
    static const std::set<std::string> playlist {"playlist_uid", "name", "track_uid", "added_at"};
    return type.rfind("track_", 0) == 0 ? track.contains(name) : playlist.contains(name);
}

// A payload stays within maxPayloadBytes as text, and members nobody reads within maxUnknownMember each.
void checkPayloadSize(const std::string& type, const Json& payload)
{
    std::size_t total = 2;
    for (const auto& [name, value] : payload.items()) {
        const std::size_t size = name.size() + 4 + value.dump().size();
        if (!isKnownMember(type, name) && size > maxUnknownMember) {
            throw invalidRequest("Member \"" + name.substr(0, 64) + "\" of an operation is too large.");
        }
        total += size;
    }
    if (total > maxPayloadBytes) {
        throw invalidRequest("An operation's payload is too large.");
    }
}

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
    checkPayloadSize("track_upsert", payload);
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
    track.metadataCiphertext = optionalStringView(payload, "metadata_ciphertext", maxSealedText);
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

SyncOperation parseOperation(Json& element, std::int64_t maxUploadBytes)
{
    if (!element.is_object()) {
        throw invalidRequest("Every element of \"operations\" must be an object.");
    }
    const std::string type = requireString(element, "type", maxShortText);
    const auto payloadMember = element.find("payload");
    if (payloadMember == element.end() || !payloadMember->is_object()) {
        throw invalidRequest("Member \"payload\" of an operation must be an object.");
    }
    Json& payload = *payloadMember;
    if (type == "track_upsert") {
        return parseTrackUpsert(std::move(payload), maxUploadBytes);
    }
    if (type == "track_delete" || type.rfind("playlist_", 0) == 0) {
        checkPayloadSize(type, payload);
    }
    SyncOperation operation {type, std::move(payload), std::nullopt, false};
    const Json& checked = operation.payload;
    if (type == "track_delete") {
        TrackUpsert deleted;
        deleted.trackUid = requireUid(checked, "track_uid");
        operation.track = std::move(deleted);
    } else if (type == "playlist_upsert") {
        requireUid(checked, "playlist_uid");
        optionalString(checked, "name", maxSealedText);
    } else if (type == "playlist_delete") {
        requireUid(checked, "playlist_uid");
    } else if (type == "playlist_item_add" || type == "playlist_item_remove") {
        requireUid(checked, "playlist_uid");
        requireUid(checked, "track_uid");
        optionalString(checked, "added_at", maxShortText);
    } else {
        throw invalidRequest("Unknown operation type \"" + type.substr(0, 64) + "\".");
    }
    return operation;
}

}  // namespace

SyncRequest parseSyncRequest(Json& body, std::int64_t maxEventsPerPage, std::int64_t maxUploadBytes)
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

    if (optionalArray(body, "operations", maxOperationsPerSync) != nullptr) {
        // Payloads move out of the body's tree: one copy of each at a time.
        for (Json& element : body["operations"]) {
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
