#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace corvan {

class SyncApiClient;

// The account's key-derivation salt as the service hands it out. The salt is not a secret: it only
// makes one account's keys differ from another's.
struct CryptoContext {
    QString saltBase64;  // as sent, trimmed
    QByteArray salt;  // decoded; at least one byte

    friend bool operator==(const CryptoContext&, const CryptoContext&) = default;
};

// GET /v1/crypto/context, authenticated.
class CryptoContextRepository {
public:
    explicit CryptoContextRepository(SyncApiClient& api);

    // Throws SyncApiException: the client's errors, and status 500 "Crypto context is missing salt." or
    // "Crypto context salt has invalid format." for an answer without a usable salt.
    QCoro::Task<CryptoContext> getContext();

    // The salt of an answer: the first of "salt", "user_salt" and "context"."salt" that is present and not
    // null, any JSON value taken as text (a text as it is, anything else in its JSON form) and trimmed; it
    // must be standard Base64 of at least one byte.
    static CryptoContext _contextFromJson(const Json& answer);

private:
    SyncApiClient& m_api;
};

}  // namespace corvan
