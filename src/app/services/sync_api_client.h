#pragma once

#include "core/json.h"
#include "services/sync_api_exception.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace corvan {

// How long a call may take, phase by phase.
struct SyncApiTimeouts {
    // From the start of a call until its request has gone out on an open connection (name lookup, TCP
    // and TLS handshakes).
    std::chrono::milliseconds connect {10000};
    // The longest silence while the request body is sent or the answer received.
    std::chrono::milliseconds transfer {20000};
};

// The one client of the sync service's JSON API. Every call resolves its path ("/v1/...") against the
// base URL, sends "Accept: application/json", and ends in the decoded JSON object of a 2xx answer (an
// empty answer gives an empty object) or in a SyncApiException (statusCode absent when no answer
// arrived). Redirects are not followed and TLS certificate errors are never ignored.
//
// An authenticated call carries "Authorization: Bearer <token>" with the token held at the moment the
// call starts; without a token it fails with 401 "Authorization required." before anything is sent.
// Credentials (the bearer token, a refresh token or a one-time code in the body) travel only over https
// or over plain http to this machine (127.0.0.0/8, ::1, localhost); towards any other plain-http base
// URL such a call fails before anything is sent.
//
// Over https the system's trust decides, unless a certificate is pinned for the service (one the user
// compared and trusted because no authority vouches for it): then exactly that certificate is accepted
// there and any other is refused before a byte of the request is sent. A refused certificate ends the
// call in a SyncApiException without status whose code is `certificateUntrustedCode` (no pin) or
// `certificateChangedCode` (not the pinned one) and whose data is {"certificate_sha256": <64 hex>} when
// the peer showed one.
class SyncApiClient final : public QObject {
    Q_OBJECT

public:
    using Query = QList<std::pair<QString, QString>>;
    using Headers = QList<std::pair<QString, QString>>;

    static const QString certificateUntrustedCode;
    static const QString certificateChangedCode;
    // The message of a credential refused towards plain http to another machine.
    static const QString insecureTransportMessage;

    explicit SyncApiClient(QUrl baseUrl, SyncApiTimeouts timeouts = {}, QObject* parent = nullptr);
    ~SyncApiClient() override;

    const QUrl& baseUrl() const { return m_baseUrl; }
    // SHA-256 of the certificate pinned for the service (32 bytes), if any.
    const std::optional<QByteArray>& pinnedCertificate() const { return m_pinnedCertificate; }
    // Another service (or another pin): calls started from now on go there; connections kept open under
    // another pin for the same address are dropped. Written only by the server setting.
    void setServer(QUrl baseUrl, std::optional<QByteArray> pinnedCertificate);

    // The bearer token: one value, replaced whole. Written only by the account session.
    const std::optional<QString>& accessToken() const { return m_accessToken; }
    void setAccessToken(std::optional<QString> token);

    // `path` begins with "/" and is already URL-encoded; `query` values are encoded here. (Overloads
    // instead of defaulted class arguments: callers await these, see core/async.h.)
    QCoro::Task<Json> getJson(QString path);
    QCoro::Task<Json> getJson(QString path, Query query, bool requiresAuth = false);
    // `data` is sent as the JSON body. `carriesSecret` marks a body that holds a credential, which is held
    // to the same transport rule as the bearer token.
    QCoro::Task<Json> postJson(QString path, Json data);
    QCoro::Task<Json> postJson(QString path, std::optional<Json> data, Headers headers,
        bool requiresAuth = false, bool carriesSecret = false);
    // Always authenticated.
    QCoro::Task<Json> deleteJson(QString path);
    // An authenticated GET whose answer may be held back by the service for up to `silence` (a long
    // poll): that long without a byte is not a time-out.
    QCoro::Task<Json> getJsonWaiting(QString path, Query query, std::chrono::milliseconds silence);

    // Whether credentials may be sent to this base URL: https, or plain http to a loopback host.
    static bool _isSecureTransport(const QUrl& baseUrl);

private:
    enum class Verb { get, post, del };

    QCoro::Task<Json> _send(Verb verb, QString path, Query query, std::optional<Json> data, Headers headers,
        bool authenticated, bool carriesSecret,
        std::optional<std::chrono::milliseconds> silence = std::nullopt);
    QUrl _urlFor(const QString& path, const Query& query) const;

    QUrl m_baseUrl;
    std::optional<QByteArray> m_pinnedCertificate;
    SyncApiTimeouts m_timeouts;
    QNetworkAccessManager* m_network;
    std::optional<QString> m_accessToken;
};

}  // namespace corvan
