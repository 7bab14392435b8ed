#pragma once

#include "core/json.h"
#include "models/outbox_entry.h"
#include "models/vault_models.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvan {

// One change of a server storage's event feed.
struct VaultEvent {
    qint64 id = 0;
    QString type;  // empty when missing
    Json payload = Json::object();  // an empty object when missing or not an object

    friend bool operator==(const VaultEvent&, const VaultEvent&) = default;
};

// Availability of one content on the service. Wire texts, in order: "ready", "pending_upload", "expired",
// "missing", "unrecoverable", "unknown".
enum class DownloadContentStatus { ready, pendingUpload, expired, missing, unrecoverable, unknown };

QString downloadContentStatusToApi(DownloadContentStatus status);
// Trimmed and lower-cased; any other text is `unknown`.
DownloadContentStatus downloadContentStatusFromApi(const QString& text);

// A whole number (seconds, bytes, milliseconds): an integer; a number truncated; a text parsed;
// otherwise nothing.
std::optional<qint64> readWholeNumber(const Json& value);

// A download offer, an element of "download_urls".
struct ContentDownloadUrl {
    QString contentSha256;  // as received; empty when missing
    QString status;  // wire text of its DownloadContentStatus ("ready" when missing and a URL is given)
    std::optional<QString> downloadUrl;  // trimmed
    std::optional<qint64> retryAfterSeconds;
    std::optional<QString> relativePath;
    std::optional<QString> metadataCiphertext;
    std::optional<QString> metadataNonce;

    static ContentDownloadUrl fromJson(const Json& json);

    friend bool operator==(const ContentDownloadUrl&, const ContentDownloadUrl&) = default;
};

// Availability of one wanted content that is not offered (yet), an element of "download_statuses".
struct DownloadAvailabilityStatus {
    QString contentSha256;  // as received; empty when missing
    QString status;  // wire text of its DownloadContentStatus
    std::optional<qint64> retryAfterSeconds;

    static DownloadAvailabilityStatus fromJson(const Json& json);

    friend bool operator==(const DownloadAvailabilityStatus&, const DownloadAvailabilityStatus&) = default;
};

// A request of the service to upload the blob of one content, an element of "republish_tasks".
struct RepublishTask {
    QString contentSha256;  // empty when missing
    UploadIntent uploadIntent;  // empty URL and no headers when missing

    static RepublishTask fromJson(const Json& json);

    friend bool operator==(const RepublishTask&, const RepublishTask&) = default;
};

// A blob uploaded on the service's request, reported in the next exchange.
struct UploadedContent {
    QString contentSha256;

    // {"content_sha256": id}
    Json toJson() const;

    friend bool operator==(const UploadedContent&, const UploadedContent&) = default;
};

// What serving the upload requests of one answer achieved.
// One republish task's file sealed for upload, or why it could not be (`skipped` empty with no
// `contentId`: the task named no valid content id).
struct SealedUpload {
    QString contentId;
    UploadIntent intent;
    std::optional<QString> blob;  // the sealed temporary file
    QString skipped;
};

// One upload request as served: uploaded, or why not.
struct ServedUpload {
    QString contentId;
    bool uploaded = false;
    bool skipped = false;  // nothing was sent: no file, it changed, or sealing failed
    QString failure;
};

struct RepublishOutcome {
    QList<UploadedContent> uploaded;  // reported in the next exchange
    int unserved = 0;  // requests this device could not serve (no file, sealing or upload failed)
};

// The body of POST /v1/vaults/{id}/sync.
struct SyncRequest {
    static constexpr int eventLimit = 500;

    qint64 cursor = 0;
    QList<SyncOperation> operations;
    QStringList inventoryPrefixes;
    QList<UploadedContent> uploaded;
    QStringList wantDownloads;
    QStringList downloadFailures;

    // Members in the order "cursor", "limit", "operations", "inventory_sha256_prefixes", "uploaded",
    // "want_downloads", "download_failures"; each list only when it is not empty.
    Json toJson() const;
};

// The answer of the exchange. Every member may be missing (a missing list is empty) and list elements of
// the wrong kind are skipped.
struct SyncResult {
    QList<VaultEvent> events;
    QStringList uploadedReady;
    QList<RepublishTask> republishTasks;
    // The download members read together: offers that are "ready" with a URL become downloads, every
    // other offer with a content id and every status element an availability status, keyed by content
    // id (a later one replaces an earlier one in the earlier one's place).
    QList<ContentDownloadUrl> downloads;
    QList<DownloadAvailabilityStatus> downloadStatuses;
    qint64 appliedOps = 0;
    qint64 latestCursor = 0;
    qint64 nextCursor = 0;
    bool hasMoreEvents = false;

    static SyncResult fromJson(const Json& json);
};

}  // namespace corvan
