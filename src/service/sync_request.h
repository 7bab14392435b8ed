#pragma once

#include "api_error.h"
#include "vault_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvan::service {

// Caps of one sync exchange; a longer list is refused, not cut.
constexpr std::size_t maxOperationsPerSync = 500;
constexpr std::size_t maxInventoryPrefixes = 4000;
constexpr std::size_t maxWantedDownloads = 100;
constexpr std::size_t maxDownloadFailures = 100;
constexpr std::size_t maxUploadedReports = 500;
// The text of one operation's payload, at most.
constexpr std::size_t maxPayloadBytes = 80 * 1024;

struct SyncOperation {
    std::string type;
    Json payload;  // as received
    // For "track_upsert" and "track_delete": the track state the service keeps.
    std::optional<TrackUpsert> track;
    bool hasLocalFile = false;
};

// The body of POST /v1/vaults/{id}/sync, validated whole before anything is applied.
struct SyncRequest {
    std::int64_t cursor = 0;
    std::int64_t limit = 0;  // already capped by the page size
    std::vector<SyncOperation> operations;
    std::vector<std::string> inventoryPrefixes;  // 12 lower-case hex characters each
    // Shorter than the cap a device sends at most: the device's whole inventory.
    bool inventoryComplete = true;
    std::vector<std::string> uploaded;  // content ids
    std::vector<std::string> wantDownloads;  // content ids, without repeats
    std::vector<std::string> downloadFailures;  // content ids, without repeats
};

// Throws ApiError 400 for a member of the wrong type, a missing member, an unknown operation type, an
// over-long list or an operation payload over its size (a member the service does not know over 1 KiB, a
// whole payload over maxPayloadBytes); 400 "TRACK_TOO_LARGE" with "max_size_bytes" for a track above the
// upload limit. The operations' payloads are moved out of `body`.
SyncRequest parseSyncRequest(Json& body, std::int64_t maxEventsPerPage, std::int64_t maxUploadBytes);

}  // namespace corvan::service
