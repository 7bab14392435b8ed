// The two blob transfers of VaultRepository: PUT of a file to a pre-signed URL (on a thread of its own,
// see blob_upload.h) and GET of one into a file (on a network client of its own), each streamed between
// disk and network.
#include "services/vault_repository.h"

#include "core/worker.h"
#include "services/blob_upload.h"
#include "services/network_reply.h"
#include "services/sync_api_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// How much of an answer the network layer holds before it waits for the file to take it.
constexpr qint64 kReadBufferBytes = 1 << 20;

// Bytes of a download handed to the disk thread and not yet written, at most, before reading pauses.
constexpr qint64 kQueuedWriteBytes = 8 << 20;

// The one thread that does the file work of downloads, in the order it was asked for.
QThreadPool& downloadDiskPool()
{
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool();
        created->setMaxThreadCount(1);
        created->setExpiryTimeout(-1);
        return created;
    }();
    return *pool;
}

// A download's temporary file, used on the disk thread only; the event loop sees its counters. It is
// removed with the last reference unless moved into place.
class DownloadFile : public std::enable_shared_from_this<DownloadFile> {
public:
    // Creates the folder and an owner-only temporary file beside the target (so the final rename stays
    // on one file system). Empty, or what went wrong.
    QString open(const QString& folder, const QString& name)
    {
        if (!QDir().mkpath(folder)) {
            return u"Cannot create folder "_s + folder;
        }
        m_part = std::make_unique<QTemporaryFile>(QDir(folder).filePath(u"."_s + name + u".XXXXXX.part"_s));
        if (!m_part->open()) {
            return u"Cannot create a temporary file in "_s + folder + u": "_s + m_part->errorString();
        }
        return {};
    }
    void append(QByteArray piece, QThreadPool& pool)
    {
        m_queued += piece.size();
        pool.start([self = shared_from_this(), piece = std::move(piece)] { self->write(piece); });
    }
    qint64 queued() const { return m_queued; }
    bool failed() const { return m_failed; }
    // After every write: flushed. Empty, or what went wrong.
    QString finish()
    {
        if (m_failed) {
            const std::lock_guard lock(m_errorMutex);
            return m_error;
        }
        if (!m_part->flush()) {
            return u"Cannot write "_s + m_part->fileName() + u": "_s + m_part->errorString();
        }
        return {};
    }
    // Syncing a large body takes hundreds of milliseconds: on a shared worker, so that the disk thread
    // goes on with the other downloads' writes. Empty, or what went wrong.
    QString sync() const
    {
        if (::fsync(m_part->handle()) != 0) {
            return u"Cannot write "_s + m_part->fileName() + u": "_s
                + QString::fromLocal8Bit(std::strerror(errno));
        }
        return {};
    }
    QString moveTo(const QString& path)
    {
        if (std::rename(
                QFile::encodeName(m_part->fileName()).constData(), QFile::encodeName(path).constData())
            != 0) {
            return u"Cannot move the download to "_s + path;
        }
        // It is the target now.
        m_part->setAutoRemove(false);
        return {};
    }

private:
    void write(const QByteArray& piece)
    {
        if (!m_failed && m_part->write(piece) != piece.size()) {
            const std::lock_guard lock(m_errorMutex);
            m_error = u"Cannot write "_s + m_part->fileName() + u": "_s + m_part->errorString();
            m_failed = true;
        }
        m_queued -= piece.size();
    }

    std::unique_ptr<QTemporaryFile> m_part;
    std::atomic<qint64> m_queued = 0;
    std::atomic<bool> m_failed = false;
    std::mutex m_errorMutex;
    QString m_error;
};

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

// Headers that say where a request's body ends or where it goes: set by the client, never by an intent.
bool isFramingHeader(const QString& name)
{
    static const QStringList framing {u"Content-Length"_s, u"Transfer-Encoding"_s, u"Connection"_s, u"Host"_s,
        u"Expect"_s, u"Upgrade"_s, u"TE"_s, u"Trailer"_s};
    return framing.contains(name.trimmed(), Qt::CaseInsensitive);
}

// Uploads wait on the network for as long as it takes: they get threads of their own, so they never hold
// up the shared pool's short jobs. When the program ends, transfers still running give up within a slice.
struct UploadThreads {
    QThreadPool pool;
    std::atomic<bool> closing {false};
    UploadThreads() = default;
    UploadThreads(const UploadThreads&) = delete;
    UploadThreads& operator=(const UploadThreads&) = delete;
    ~UploadThreads()
    {
        closing.store(true);
        pool.waitForDone();
    }
};

UploadThreads& uploadThreads()
{
    static UploadThreads threads;
    return threads;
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
    network::FileUpload upload;
    upload.url = checkedUrl(intent.uploadUrl);
    upload.filePath = filePath;
    upload.pin = network::pinFor(upload.url, m_api.baseUrl(), m_api.pinnedCertificate());
    // Sent exactly as the intent says, with the length of this file; the framing is the client's own.
    bool hasContentType = false;
    for (const auto& [name, value] : std::as_const(intent.headers)) {
        if (name.trimmed().isEmpty() || !isHeaderText(name) || !isHeaderText(value) || name.contains(u':')) {
            throw BlobTransferError(u"The upload intent holds a header that cannot be sent."_s);
        }
        if (isFramingHeader(name)) {
            continue;
        }
        hasContentType = hasContentType || name.compare(u"Content-Type"_s, Qt::CaseInsensitive) == 0;
        upload.headers.append(std::pair(name.trimmed().toUtf8(), value.trimmed().toUtf8()));
    }
    if (!hasContentType) {
        upload.headers.append(std::pair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    }

    // A stopped sync destroys this coroutine mid-transfer: the transfer's thread then gives up within a
    // slice, as it does when the program ends.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto stopOnExit = qScopeGuard([stop] { stop->store(true); });
    UploadThreads& threads = uploadThreads();
    QCoro::Task<network::UploadAnswer> sending = onWorkerThread(
        [upload, timeouts, stop, &threads] {
            return network::putFileBlocking(
                upload, timeouts, [&] { return stop->load() || threads.closing.load(); });
        },
        &threads.pool);
    const network::UploadAnswer answer = co_await std::move(sending);
    if (isSuccess(answer.status)) {
        co_return;
    }
    QString reason = u"HTTP status "_s + QString::number(answer.status);
    if (!answer.reason.isEmpty()) {
        reason += u' ' + answer.reason;
    }
    throw BlobTransferError(u"Upload failed: "_s + reason, answer.status);
}

QCoro::Task<> VaultRepository::downloadFile(QString filePath, QString url, bool durable)
{
    const BlobTransferTimeouts timeouts = m_timeouts;
    const QUrl source = checkedUrl(url);
    const network::CertificatePin pin = network::pinFor(source, m_api.baseUrl(), m_api.pinnedCertificate());
    const QFileInfo target(filePath);
    const QString folder = target.absolutePath();
    // The file's side of the transfer (folder, temporary file, writes, flush, sync) runs on the disk
    // thread: a write waits when the system holds too much unwritten data, which on the event loop froze
    // the window for tens of milliseconds while many downloads landed.
    const auto file = std::make_shared<DownloadFile>();
    QCoro::Task<QString> opening = onWorkerThread(
        [file, folder, name = target.fileName()] { return file->open(folder, name); }, &downloadDiskPool());
    if (const QString failure = co_await std::move(opening); !failure.isEmpty()) {
        throw BlobTransferError(failure);
    }

    const std::unique_ptr<QNetworkAccessManager, network::DeleteLater> client(new QNetworkAccessManager());
    const network::ReplyPtr reply(client->get(transferRequest(source, timeouts.receive)));
    reply->setReadBufferSize(kReadBufferBytes);
    const auto certificate = std::make_shared<network::CertificateCheck>();
    network::applyCertificatePin(reply.get(), pin, certificate);
    const std::shared_ptr<bool> connectTimedOut = network::armConnectTimeout(reply.get(), timeouts.connect);

    // Body pieces go to the disk thread as they arrive; only a 2xx answer's body is kept. While more than
    // kQueuedWriteBytes wait for the disk, reading pauses (the network layer then holds up to its buffer
    // and the connection waits) and a timer looks again. Declared after the reply, so the connection ends
    // before the reply is handed back to the event loop.
    qint64 written = 0;
    QObject receiver;
    QTimer resume;
    resume.setInterval(5);
    const auto drain = [&] {
        QNetworkReply& answer = *reply;
        if (file->failed()) {
            answer.abort();
            return;
        }
        if (file->queued() > kQueuedWriteBytes) {
            resume.start();
            return;
        }
        resume.stop();
        const QByteArray piece = answer.readAll();
        if (piece.isEmpty() || !isSuccess(statusOf(answer))) {
            return;
        }
        written += piece.size();
        file->append(piece, downloadDiskPool());
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &receiver, drain);
    QObject::connect(&resume, &QTimer::timeout, &receiver, drain);

    QNetworkReply* pending = reply.get();
    if (!pending->isFinished()) {
        co_await pending;
    }
    if (reply->isOpen()) {
        // What is left after the end is read whatever the disk thread holds.
        resume.stop();
        const QByteArray rest = reply->readAll();
        if (!rest.isEmpty() && isSuccess(statusOf(*reply)) && !file->failed()) {
            written += rest.size();
            file->append(rest, downloadDiskPool());
        }
    }
    // Every queued write done, flushed and (when durable) synced: the disk thread runs its jobs in order.
    QCoro::Task<QString> finishing = onWorkerThread([file] { return file->finish(); }, &downloadDiskPool());
    const QString writeFailure = co_await std::move(finishing);
    if (!writeFailure.isEmpty()) {
        throw BlobTransferError(writeFailure, statusOf(*reply));
    }
    const std::optional<int> status = statusOf(*reply);
    if (certificate->outcome != network::CertificateCheck::Outcome::accepted) {
        throw BlobTransferError(u"Download failed: "_s + network::certificateRefusal(*certificate));
    }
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
    if (durable) {
        QCoro::Task<QString> syncing = onWorkerThread([file] { return file->sync(); });
        if (const QString failure = co_await std::move(syncing); !failure.isEmpty()) {
            throw BlobTransferError(failure, status);
        }
    }
    QCoro::Task<QString> placing = onWorkerThread(
        [file, to = target.absoluteFilePath()] { return file->moveTo(to); }, &downloadDiskPool());
    if (const QString failure = co_await std::move(placing); !failure.isEmpty()) {
        throw BlobTransferError(failure, status);
    }
}

}  // namespace corvan
