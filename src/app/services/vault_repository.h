#pragma once

#include "core/json.h"
#include "models/sync_exchange.h"
#include "models/vault_models.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace corvan {

class SyncApiClient;

// A blob transfer that failed. `statusCode` is the HTTP status when an answer arrived (also when its
// body was then cut off), absent otherwise (no connection, time-out, a refused URL, a local file error).
class BlobTransferError : public std::runtime_error {
public:
    explicit BlobTransferError(const QString& message, std::optional<int> statusCode = std::nullopt);

    const std::optional<int>& statusCode() const { return m_statusCode; }
    QString message() const { return QString::fromStdString(what()); }

private:
    std::optional<int> m_statusCode;
};

// The answer of a change poll (GET /v1/vaults/{id}/changes).
struct VaultChanges {
    bool changed = false;  // the server storage has events after the cursor the poll named
    qint64 latestCursor = 0;
    bool uploadRequested = false;  // the service asks this device for content it holds

    friend bool operator==(const VaultChanges&, const VaultChanges&) = default;
};

// How long a blob transfer may take, phase by phase.
struct BlobTransferTimeouts {
    // From the start until the request has gone out on an open connection.
    std::chrono::milliseconds connect {15000};
    // The longest silence while the answer is received.
    std::chrono::milliseconds receive {180000};
    // The longest silence while an upload's body is sent.
    std::chrono::milliseconds send {180000};
};

// The server-storage endpoints of the service (through the shared client, authenticated) and the two
// blob transfers to and from pre-signed URLs. The transfers use a network client of their own per call,
// with no base URL, no default headers and no Authorization (the URL itself is the permission); they
// stream between disk and network, never holding a whole file in memory, and do not follow redirects.
// Like the service client they speak plain http only to this machine (loopback), https otherwise.
class VaultRepository {
public:
    explicit VaultRepository(SyncApiClient& api, BlobTransferTimeouts timeouts = {});

    // GET /v1/vaults: the "vaults" objects in order (an absent list is empty; other elements are skipped).
    QCoro::Task<QList<VaultInfo>> listVaults();
    // POST /v1/vaults {"name", "sync_mode": "merge_all"}: the new server storage.
    QCoro::Task<VaultInfo> createVault(QString name);
    // DELETE /v1/vaults/{id}.
    QCoro::Task<> deleteVault(QString vaultId);
    // GET /v1/vaults/{vaultId}/tracks/{trackUid}/download-url.
    QCoro::Task<DownloadInfo> getDownloadUrl(QString trackUid, QString vaultId);
    // POST /v1/vaults/{vaultId}/sync, authenticated, with "Idempotency-Key" (one key per pass, the same
    // on every retry of it). Throws SyncApiException.
    QCoro::Task<SyncResult> sync(QString vaultId, SyncRequest request, QString idempotencyKey);
    // GET /v1/vaults/{vaultId}/changes?cursor=&wait=, authenticated: answered by the service as soon as
    // the server storage has news after `cursor`, or after `wait` without any.
    QCoro::Task<VaultChanges> changes(QString vaultId, qint64 cursor, std::chrono::seconds wait);

    // PUT of the file's bytes to the intent's URL with every header of the intent and "Content-Length".
    // The answer's body is ignored. Throws BlobTransferError.
    QCoro::Task<> uploadFile(QString filePath, UploadIntent intent);
    // GET of the URL into the file, creating its folder. The body goes to an owner-only temporary file in
    // that folder, which replaces the file only once the whole body arrived with a 2xx status; on any
    // failure it is removed and the file is left as it was. With `durable` the body is synced to disk
    // (on a worker thread) before it replaces the file; a transient file that is read once and deleted
    // right after (a blob about to be opened) skips that. Throws BlobTransferError.
    QCoro::Task<> downloadFile(QString filePath, QString url, bool durable = true);

    static QList<VaultInfo> _vaultsFromJson(const Json& answer);

private:
    SyncApiClient& m_api;
    BlobTransferTimeouts m_timeouts;
};

}  // namespace corvan
