/*
 * Fetches the account's crypto context and reduces the JSON answer to its salt, kept both as
 * trimmed text and as decoded bytes. getContext awaits the answer and passes it to the static
 * _contextFromJson, which throws rather than return an empty salt.
 */
#include "services/crypto_context_repository.h"

#include "services/e2ee_formats.h"
#include "services/sync_api_client.h"
#include "services/sync_json.h"

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// The member when it is present and not null; null otherwise.
const Json& presentSalt(const Json& answer)
{
    // A null "salt" does not end the search: "user_salt" is tried next, then the nested member.
    // The result is a reference, so the answer must outlive its use.
    for (const char* key : {"salt", "user_salt"}) {
        const Json& value = jsonMember(answer, key);
        if (!value.is_null()) {
            return value;
        }
    }
    return jsonMember(jsonMember(answer, "context"), "salt");
}

}  // namespace

CryptoContextRepository::CryptoContextRepository(SyncApiClient& api) : m_api(api)
{
}

CryptoContext CryptoContextRepository::_contextFromJson(const Json& answer)
{
    const Json& value = presentSalt(answer);
    // A number such as 1234 becomes the text "1234" through dump() and must then pass the Base64
    // check like any other text.
    const QString text = (value.is_null() ? QString()
            : value.is_string()           ? fromStd(value.get<std::string>())
                                          : fromStd(value.dump()))
                             .trimmed();
    if (text.isEmpty()) {
        throw SyncApiException(u"Crypto context is missing salt."_s, 500);
    }
    const std::optional<QByteArray> salt = e2ee::decodeBase64(text);
    if (!salt || salt->isEmpty()) {
        throw SyncApiException(u"Crypto context salt has invalid format."_s, 500);
    }
    return {text, *salt};
}

QCoro::Task<CryptoContext> CryptoContextRepository::getContext()
{
    // Arguments of awaited calls are named locals (see core/async.h).
    const QString path = u"/v1/crypto/context"_s;
    SyncApiClient::Query query;
    const Json answer = co_await m_api.getJson(path, std::move(query), true);
    co_return _contextFromJson(answer);
}

}  // namespace corvan
