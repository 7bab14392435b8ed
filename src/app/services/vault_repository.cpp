#include "services/vault_repository.h"

#include "services/sync_api_client.h"
#include "services/sync_json.h"

#include <QUrl>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Ids are the service's and the user's: encoded, so that none can change which path is asked for.
QString pathSegment(const QString& id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

}  // namespace

BlobTransferError::BlobTransferError(const QString& message, std::optional<int> statusCode)
    : std::runtime_error(message.toStdString()),
      m_statusCode(statusCode)
{
}

VaultRepository::VaultRepository(SyncApiClient& api, BlobTransferTimeouts timeouts)
    : m_api(api),
      m_timeouts(timeouts)
{
}

QList<VaultInfo> VaultRepository::_vaultsFromJson(const Json& answer)
{
    QList<VaultInfo> vaults;
    const Json& list = jsonMember(answer, "vaults");
    if (!list.is_array()) {
        return vaults;
    }
    for (const Json& element : list) {
        if (element.is_object()) {
            vaults.append(VaultInfo::fromJson(element));
        }
    }
    return vaults;
}

// Arguments of awaited calls are named locals throughout (see core/async.h); nothing of the repository
// is touched after a suspension.

QCoro::Task<QList<VaultInfo>> VaultRepository::listVaults()
{
    const QString path = u"/v1/vaults"_s;
    SyncApiClient::Query query;
    const Json answer = co_await m_api.getJson(path, std::move(query), true);
    co_return _vaultsFromJson(answer);
}

QCoro::Task<VaultInfo> VaultRepository::createVault(QString name)
{
    const QString path = u"/v1/vaults"_s;
    std::optional<Json> body = Json {{"name", toStd(name)}, {"sync_mode", "merge_all"}};
    SyncApiClient::Headers headers;
    const Json answer = co_await m_api.postJson(path, std::move(body), std::move(headers), true);
    co_return VaultInfo::fromJson(answer);
}

QCoro::Task<> VaultRepository::deleteVault(QString vaultId)
{
    const QString path = u"/v1/vaults/"_s + pathSegment(vaultId);
    co_await m_api.deleteJson(path);
}

QCoro::Task<DownloadInfo> VaultRepository::getDownloadUrl(QString trackUid, QString vaultId)
{
    const QString path = u"/v1/vaults/"_s + pathSegment(vaultId) + u"/tracks/"_s + pathSegment(trackUid)
        + u"/download-url"_s;
    SyncApiClient::Query query;
    const Json answer = co_await m_api.getJson(path, std::move(query), true);
    co_return DownloadInfo::fromJson(answer);
}

QCoro::Task<VaultChanges> VaultRepository::changes(QString vaultId, qint64 cursor, std::chrono::seconds wait)
{
    const QString path = u"/v1/vaults/"_s + pathSegment(vaultId) + u"/changes"_s;
    SyncApiClient::Query query {
        {u"cursor"_s, QString::number(cursor)}, {u"wait"_s, QString::number(wait.count())}};
    // The service holds the answer back for up to `wait`; a little more is the answer on its way.
    const Json answer
        = co_await m_api.getJsonWaiting(path, std::move(query), wait + std::chrono::seconds(15));
    VaultChanges changes;
    changes.changed = _asBool(jsonMember(answer, "changed"));
    changes.latestCursor = _asInt(jsonMember(answer, "latest_cursor"));
    changes.uploadRequested = _asBool(jsonMember(answer, "upload_requested"));
    co_return changes;
}

QCoro::Task<SyncResult> VaultRepository::sync(QString vaultId, SyncRequest request, QString idempotencyKey)
{
    const QString path = u"/v1/vaults/"_s + pathSegment(vaultId) + u"/sync"_s;
    std::optional<Json> body = request.toJson();
    SyncApiClient::Headers headers {{u"Idempotency-Key"_s, idempotencyKey}};
    const Json answer = co_await m_api.postJson(path, std::move(body), std::move(headers), true);
    co_return SyncResult::fromJson(answer);
}

}  // namespace corvan
