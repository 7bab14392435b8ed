// The two blob transfers of VaultRepository: PUT of a file to a pre-signed URL and GET of one into a
// file, each on a network client of its own, streamed between disk and network.
#include "services/vault_repository.h"

#include "core/worker.h"
#include "services/network_reply.h"
#include "services/sync_api_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTemporaryFile>

#include <qcoro/qcoronetworkreply.h>

#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// How much of an answer the network layer holds before it waits for the file to take it.
constexpr qint64 kReadBufferBytes = 1 << 20;

// The URL, when it is one the transfers may use: https, or plain http to this machine. Anything else
// (another scheme, such as a local file, or plain http to another host) is refused before any traffic.
QUrl checkedUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()
        || !SyncApiClient::_isSecureTransport(url)) {
        throw BlobTransferError(
            u"Refusing to transfer a blob to or from this URL; it must be https, or plain "
            u"http to this machine."_s);
    }
    return url;
}

bool isHeaderText(const QString& text)
{
    return !text.contains(u'\r') && !text.contains(u'\n') && !text.contains(QChar(0));
}

QNetworkRequest transferRequest(const QUrl& url, std::chrono::milliseconds silence)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(silence.count()));
    return request;
}

std::optional<int> statusOf(const QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional(status.toInt()) : std::nullopt;
}

bool isSuccess(const std::optional<int>& status)
{
    return status && *status >= 200 && *status < 300;
}

// The error of a transfer that did not succeed, with the status of its answer when one arrived.
BlobTransferError failureOf(QNetworkReply& reply, bool connectTimedOut, const QString& action)
{
    const std::optional<int> status = statusOf(reply);
    const QNetworkReply::NetworkError error = reply.error();
    QString reason;
    if (connectTimedOut) {
        reason = u"connecting timed out"_s;
    } else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        // Nothing else aborts a transfer: the transfer timeout did.
        reason = u"no data moved in time"_s;
    } else if (error != QNetworkReply::NoError && !network::restatesStatus(error)) {
        reason = reply.errorString();
    } else if (status) {
        reason = u"HTTP status "_s + QString::number(*status);
        const QString phrase
            = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
        if (!phrase.isEmpty()) {
            reason += u' ' + phrase;
        }
    } else {
        reason = u"no answer"_s;
    }
    // The message names the failure, never the URL: its query is the permission.
    return BlobTransferError(action + u" failed: "_s + reason, status);
}

}  // namespace

// Both transfers touch nothing of the repository after their first suspension: everything they use is
// a local of the coroutine. Arguments of awaited calls are named locals (see core/async.h).

QCoro::Task<> VaultRepository::uploadFile(QString filePath, UploadIntent intent)
{
    const BlobTransferTimeouts timeouts = m_timeouts;
    const QUrl url = checkedUrl(intent.uploadUrl);
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw BlobTransferError(u"Cannot read "_s + filePath + u": "_s + file.errorString());
    }
    // Sent exactly as the intent says, with the length of this file.
    QNetworkRequest request = transferRequest(url, timeouts.send);
    bool hasContentType = false;
    for (const auto& [name, value] : std::as_const(intent.headers)) {
        if (name.trimmed().isEmpty() || !isHeaderText(name) || !isHeaderText(value)) {
            throw BlobTransferError(u"The upload intent holds a header that cannot be sent."_s);
        }
        if (name.compare(u"Content-Length"_s, Qt::CaseInsensitive) == 0) {
            continue;
        }
        hasContentType = hasContentType || name.compare(u"Content-Type"_s, Qt::CaseInsensitive) == 0;
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    if (!hasContentType) {
        // Without one the network layer would label the body as a web form.
        request.setRawHeader("Content-Type", "application/octet-stream");
    }
    request.setRawHeader("Content-Length", QByteArray::number(file.size()));

    // A client of its own: nothing of the service client's configuration, cookies or connections.
    const std::unique_ptr<QNetworkAccessManager, network::DeleteLater> client(new QNetworkAccessManager());
    const network::ReplyPtr reply(client->put(request, &file));
    const std::shared_ptr<bool> connectTimedOut = network::armConnectTimeout(reply.get(), timeouts.connect);
    QNetworkReply* pending = reply.get();
    if (!pending->isFinished()) {
        co_await pending;
    }
    const std::optional<int> status = statusOf(*reply);
    if (isSuccess(status) && reply->error() == QNetworkReply::NoError) {
        co_return;
    }
    throw failureOf(*reply, *connectTimedOut, u"Upload"_s);
}

QCoro::Task<> VaultRepository::downloadFile(QString filePath, QString url, bool durable)
{
    const BlobTransferTimeouts timeouts = m_timeouts;
    const QUrl source = checkedUrl(url);
    const QFileInfo target(filePath);
    const QString folder = target.absolutePath();
    if (!QDir().mkpath(folder)) {
        throw BlobTransferError(u"Cannot create folder "_s + folder);
    }
    // Owner-only, beside the target (so the final rename stays on one file system), and removed on any
    // failure when it goes out of scope.
    QTemporaryFile part(QDir(folder).filePath(u"."_s + target.fileName() + u".XXXXXX.part"_s));
    if (!part.open()) {
        throw BlobTransferError(
            u"Cannot create a temporary file in "_s + folder + u": "_s + part.errorString());
    }

    const std::unique_ptr<QNetworkAccessManager, network::DeleteLater> client(new QNetworkAccessManager());
    const network::ReplyPtr reply(client->get(transferRequest(source, timeouts.receive)));
    reply->setReadBufferSize(kReadBufferBytes);
    const std::shared_ptr<bool> connectTimedOut = network::armConnectTimeout(reply.get(), timeouts.connect);

    // Body pieces go to the file as they arrive; only a 2xx answer's body is kept. Declared after the
    // reply, so the connection ends before the reply is handed back to the event loop.
    qint64 written = 0;
    bool writeFailed = false;
    QString writeError;
    const auto drain = [&] {
        QNetworkReply& answer = *reply;
        const QByteArray piece = answer.readAll();
        if (writeFailed || piece.isEmpty() || !isSuccess(statusOf(answer))) {
            return;
        }
        if (part.write(piece) != piece.size()) {
            writeFailed = true;
            writeError = part.errorString();
            answer.abort();
            return;
        }
        written += piece.size();
    };
    QObject receiver;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &receiver, drain);

    QNetworkReply* pending = reply.get();
    if (!pending->isFinished()) {
        co_await pending;
    }
    if (reply->isOpen()) {
        drain();
    }
    if (writeFailed) {
        throw BlobTransferError(
            u"Cannot write "_s + part.fileName() + u": "_s + writeError, statusOf(*reply));
    }
    const std::optional<int> status = statusOf(*reply);
    if (!isSuccess(status) || reply->error() != QNetworkReply::NoError) {
        throw failureOf(*reply, *connectTimedOut, u"Download"_s);
    }
    // The network layer reports a connection closed before the announced length as an error; a body it
    // did not decode itself must also have exactly that length.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && !reply->hasRawHeader("Content-Encoding")
        && announced.toLongLong() != written) {
        throw BlobTransferError(u"Download failed: the answer ended early"_s, status);
    }
    if (!part.flush()) {
        throw BlobTransferError(u"Cannot write "_s + part.fileName() + u": "_s + part.errorString(), status);
    }
    if (durable) {
        // Syncing a large body takes hundreds of milliseconds: not on the event loop. The file stays open
        // (and its descriptor valid) until this coroutine ends.
        const int handle = part.handle();
        QCoro::Task<int> syncing = onWorkerThread([handle] { return ::fsync(handle); });
        const int synced = co_await std::move(syncing);
        if (synced != 0) {
            throw BlobTransferError(
                u"Cannot write "_s + part.fileName() + u": "_s + part.errorString(), status);
        }
    }
    const QString partPath = part.fileName();
    if (std::rename(
            QFile::encodeName(partPath).constData(), QFile::encodeName(target.absoluteFilePath()).constData())
        != 0) {
        throw BlobTransferError(u"Cannot move the download to "_s + target.absoluteFilePath(), status);
    }
    // It is the target now.
    part.setAutoRemove(false);
}

}  // namespace corvan
