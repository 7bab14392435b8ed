#include "services/sync_api_client.h"

#include "core/errors.h"
#include "core/worker.h"
#include "services/certificate_pin.h"
#include "services/network_reply.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// A page of 500 sync events is about a megabyte of JSON, which takes the event loop 10-20 ms to parse:
// answers from this size on are parsed on a worker.
constexpr qsizetype kParseOnWorkerBytes = 64 * 1024;

// Why a call without an answer ended, when this client knows better than the network layer.
enum class Deadline { none, connect, transfer };

std::optional<Json> decodeErrorBody(const QByteArray& bytes)
{
    if (bytes.trimmed().isEmpty()) {
        return std::nullopt;
    }
    try {
        return parseJson(bytes);
    } catch (const Json::exception&) {
        // Kept as received, as text (invalid UTF-8 replaced, so the value can always be written out).
        return Json(QString::fromUtf8(bytes).toStdString());
    }
}

using network::restatesStatus;

QString describeFailure(QNetworkReply& reply, Deadline deadline)
{
    switch (deadline) {
    case Deadline::connect:
        return u"Connecting to the service timed out."_s;
    case Deadline::transfer:
        return u"The service did not respond in time."_s;
    case Deadline::none:
        break;
    }
    const QNetworkReply::NetworkError error = reply.error();
    if (error != QNetworkReply::NoError && !restatesStatus(error)) {
        // Transport descriptions ("Connection refused", "Host ... not found", "SSL handshake failed: ...")
        // never hold a header.
        return reply.errorString();
    }
    // A status answer: the network layer's own text would repeat the whole URL; the reason phrase is
    // what a reader needs.
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
    return reason.isEmpty() ? u"Request failed"_s : reason;
}

}  // namespace

const QString SyncApiClient::certificateUntrustedCode = u"CERTIFICATE_UNTRUSTED"_s;
const QString SyncApiClient::certificateChangedCode = u"CERTIFICATE_CHANGED"_s;
const QString SyncApiClient::insecureTransportMessage
    = u"Refusing to send credentials over plain HTTP to another machine; the service must be reached over "
      u"https."_s;

namespace {

SyncApiException certificateFailure(const network::CertificateCheck& check)
{
    const bool changed = check.outcome == network::CertificateCheck::Outcome::changed;
    QString message = changed
        ? u"The sync service shows another certificate than the one trusted for it; it is refused"_s
        : u"The sync service's certificate is not trusted: no authority this computer knows vouches for it"_s;
    std::optional<Json> data;
    if (!check.presentedSha256.isEmpty()) {
        message += u" (SHA-256 "_s + network::fingerprintText(check.presentedSha256) + u')';
        data = Json {{"certificate_sha256", network::fingerprintHex(check.presentedSha256).toStdString()}};
    }
    return SyncApiException(message + u'.', std::nullopt, std::move(data),
        changed ? SyncApiClient::certificateChangedCode : SyncApiClient::certificateUntrustedCode);
}

}  // namespace

SyncApiClient::SyncApiClient(QUrl baseUrl, SyncApiTimeouts timeouts, QObject* parent)
    : QObject(parent),
      m_baseUrl(std::move(baseUrl)),
      m_timeouts(timeouts),
      m_network(new QNetworkAccessManager(this))
{
}

SyncApiClient::~SyncApiClient() = default;

void SyncApiClient::setServer(QUrl baseUrl, std::optional<QByteArray> pinnedCertificate)
{
    // A connection kept open to the same origin was accepted under the old pin. (Connections to another
    // origin are never reused for this one; dropping the cache also ends calls in flight, so only then.)
    const bool rulesChanged
        = network::isSameOrigin(baseUrl, m_baseUrl) && pinnedCertificate != m_pinnedCertificate;
    m_baseUrl = std::move(baseUrl);
    m_pinnedCertificate = std::move(pinnedCertificate);
    if (rulesChanged) {
        m_network->clearConnectionCache();
    }
}

void SyncApiClient::setAccessToken(std::optional<QString> token)
{
    m_accessToken = std::move(token);
}

bool SyncApiClient::_isSecureTransport(const QUrl& baseUrl)
{
    const QString scheme = baseUrl.scheme().toLower();
    if (scheme == u"https"_s) {
        return true;
    }
    if (scheme != u"http"_s) {
        return false;
    }
    const QString host = baseUrl.host();
    QHostAddress address;
    if (address.setAddress(host)) {
        return address.isLoopback();
    }
    return host.compare(u"localhost"_s, Qt::CaseInsensitive) == 0;
}

QUrl SyncApiClient::_urlFor(const QString& path, const Query& query) const
{
    if (!path.startsWith(u'/') || path.contains(u'?') || path.contains(u'#')) {
        throw ArgumentError(u"path"_s, u"must begin with \"/\" and hold no query or fragment"_s);
    }
    QString basePath = m_baseUrl.path(QUrl::FullyEncoded);
    while (basePath.endsWith(u'/')) {
        basePath.chop(1);
    }
    QUrl url = m_baseUrl;
    url.setPath(basePath + path, QUrl::StrictMode);
    if (!query.isEmpty()) {
        QByteArray encoded;
        for (const auto& [name, value] : query) {
            if (!encoded.isEmpty()) {
                encoded += '&';
            }
            encoded += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        }
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    } else {
        url.setQuery(QString());
    }
    url.setFragment(QString());
    return url;
}

// The three calls hand their arguments straight to one coroutine; they are not coroutines themselves.
QCoro::Task<Json> SyncApiClient::getJson(QString path)
{
    return _send(Verb::get, std::move(path), {}, std::nullopt, {}, false, false);
}

QCoro::Task<Json> SyncApiClient::getJson(QString path, Query query, bool requiresAuth)
{
    return _send(Verb::get, std::move(path), std::move(query), std::nullopt, {}, requiresAuth, false);
}

QCoro::Task<Json> SyncApiClient::postJson(QString path, Json data)
{
    return _send(Verb::post, std::move(path), {}, std::move(data), {}, false, false);
}

QCoro::Task<Json> SyncApiClient::postJson(
    QString path, std::optional<Json> data, Headers headers, bool requiresAuth, bool carriesSecret)
{
    return _send(
        Verb::post, std::move(path), {}, std::move(data), std::move(headers), requiresAuth, carriesSecret);
}

QCoro::Task<Json> SyncApiClient::deleteJson(QString path)
{
    return _send(Verb::del, std::move(path), {}, std::nullopt, {}, true, false);
}

QCoro::Task<Json> SyncApiClient::getJsonWaiting(QString path, Query query, std::chrono::milliseconds silence)
{
    return _send(Verb::get, std::move(path), std::move(query), std::nullopt, {}, true, false,
        std::max(silence, m_timeouts.transfer));
}

QCoro::Task<Json> SyncApiClient::_send(Verb verb, QString path, Query query, std::optional<Json> data,
    Headers headers, bool authenticated, bool carriesSecret, std::optional<std::chrono::milliseconds> silence)
{
    // Everything that can refuse the call happens before anything is sent.
    QByteArray authorization;
    if (authenticated) {
        if (!m_accessToken || m_accessToken->isEmpty()) {
            throw SyncApiException(u"Authorization required."_s, 401);
        }
        authorization = "Bearer " + m_accessToken->toUtf8();
    }
    if ((authenticated || carriesSecret) && !_isSecureTransport(m_baseUrl)) {
        throw SyncApiException(insecureTransportMessage);
    }

    QNetworkRequest request(_urlFor(path, query));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(silence.value_or(m_timeouts.transfer).count()));
    request.setRawHeader("Accept", "application/json");
    for (const auto& [name, value] : std::as_const(headers)) {
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    if (!authorization.isEmpty()) {
        request.setRawHeader("Authorization", authorization);
    }
    QByteArray body;
    if (data) {
        body = compactJson(*data);
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    }

    QNetworkReply* sent = nullptr;
    switch (verb) {
    case Verb::get:
        sent = m_network->get(request);
        break;
    case Verb::post:
        sent = m_network->post(request, body);
        break;
    case Verb::del:
        sent = m_network->deleteResource(request);
        break;
    }
    const network::ReplyPtr reply(sent);
    const auto certificate = std::make_shared<network::CertificateCheck>();
    network::applyCertificatePin(
        reply.get(), network::CertificatePin {m_pinnedCertificate, true}, certificate);
    const std::shared_ptr<bool> connectTimedOut = network::armConnectTimeout(reply.get(), m_timeouts.connect);

    QNetworkReply* pending = reply.get();
    if (!pending->isFinished()) {
        co_await pending;
    }

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const std::optional<int> status
        = statusAttribute.isValid() ? std::optional(statusAttribute.toInt()) : std::nullopt;
    // An aborted reply is closed: nothing to read.
    const QByteArray bytes = reply->isOpen() ? reply->readAll() : QByteArray();
    const QNetworkReply::NetworkError error = reply->error();
    const bool httpOk = status && *status >= 200 && *status < 300;
    if (httpOk && (error == QNetworkReply::NoError || restatesStatus(error))) {
        if (bytes.trimmed().isEmpty()) {
            co_return Json::object();
        }
        auto parse = [bytes]() -> std::optional<Json> {
            try {
                return parseJson(bytes);
            } catch (const Json::exception&) {
                return std::nullopt;
            }
        };
        std::optional<Json> parsed;
        if (bytes.size() >= kParseOnWorkerBytes) {
            QCoro::Task<std::optional<Json>> parsing = onWorkerThread(std::move(parse));
            parsed = co_await std::move(parsing);
        } else {
            parsed = parse();
        }
        if (!parsed) {
            throw SyncApiException(
                u"The service's answer is not JSON."_s, std::nullopt, decodeErrorBody(bytes));
        }
        Json decoded = std::move(*parsed);
        if (!decoded.is_object()) {
            throw SyncApiException(
                u"The service's answer is not a JSON object."_s, std::nullopt, std::move(decoded));
        }
        co_return decoded;
    }

    if (certificate->outcome != network::CertificateCheck::Outcome::accepted) {
        throw certificateFailure(*certificate);
    }
    Deadline deadline = Deadline::none;
    if (*connectTimedOut) {
        deadline = Deadline::connect;
    } else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        // Nothing else aborts a call: the network layer's transfer timeout did.
        deadline = Deadline::transfer;
    }
    const bool answered = status.has_value() && deadline == Deadline::none;
    SyncApiException failure = SyncApiException::fromFailure(answered ? status : std::nullopt,
        answered ? decodeErrorBody(bytes) : std::nullopt, describeFailure(*reply, deadline));
    failure.setTransportFailure(!answered);
    throw failure;
}

}  // namespace corvan
