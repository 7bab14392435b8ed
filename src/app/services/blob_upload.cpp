// A PUT of a file on a thread of its own. The network access manager hands an upload body to its network
// thread 16 KiB at a time, one round trip between threads per piece; that halves a fast link's
// throughput. Here the thread that reads the file also writes the socket, in pieces small enough to stay
// in the processor's cache on their way from the file to the system.
#include "services/blob_upload.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace corvan::network {

namespace {

// Read from the file and handed to the socket at once. (Pieces of 1 MiB moved a third less on loopback.)
constexpr qint64 kPieceBytes = 64 << 10;
// What the system did not take at once waits in the socket's queue, kept below this.
constexpr qint64 kQueuedBytes = 256 << 10;
// Waits are cut into slices this long, so a stop is seen soon.
constexpr qint64 kSliceMs = 250;
// An answer's status line and headers longer than this are not an HTTP answer worth reading.
constexpr qsizetype kHeadLimitBytes = 64 * 1024;

[[noreturn]] void fail(const QString& reason, std::optional<int> status = std::nullopt)
{
    // The reason names what went wrong, never the URL: its query is the permission.
    throw BlobTransferError(u"Upload failed: "_s + reason, status);
}

// Parses the answer's head once it has fully arrived in `received` (taken out of it); nothing until then.
// Interim (1xx) answers are dropped on the way.
std::optional<UploadAnswer> takeAnswer(QByteArray& received)
{
    for (;;) {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0) {
            if (received.size() > kHeadLimitBytes) {
                fail(u"the answer's headers are too long"_s);
            }
            return std::nullopt;
        }
        const QByteArray head = received.left(end);
        received.remove(0, end + 4);
        const qsizetype lineEnd = head.indexOf("\r\n");
        const QByteArray line = lineEnd < 0 ? head : head.left(lineEnd);
        // "HTTP/1.1 200 OK"
        const qsizetype firstSpace = line.indexOf(' ');
        bool numeric = false;
        const int status = firstSpace < 0 ? 0 : line.mid(firstSpace + 1, 3).toInt(&numeric);
        if (!line.startsWith("HTTP/1.") || !numeric || status < 100 || status > 599
            || (line.size() > firstSpace + 4 && line.at(firstSpace + 4) != ' ')) {
            fail(u"the answer is not HTTP"_s);
        }
        if (status >= 200) {
            return UploadAnswer {status, QString::fromLatin1(line.mid(firstSpace + 5)).trimmed()};
        }
    }
}

enum class Waited { progressed, silent, broken };

// Repeats `step` (a socket wait given a time limit in ms) in short slices until it reports progress, the
// socket breaks, or `silence` has passed without progress. Throws when `stopped` answers true.
template <typename Step>
Waited waitInSlices(QAbstractSocket& socket, std::chrono::milliseconds silence,
    const std::function<bool()>& stopped, Step step)
{
    QElapsedTimer quiet;
    quiet.start();
    for (;;) {
        if (stopped()) {
            fail(u"the transfer was stopped"_s);
        }
        const qint64 left = silence.count() - quiet.elapsed();
        if (left <= 0) {
            return Waited::silent;
        }
        if (step(int(std::min(left, kSliceMs)))) {
            return Waited::progressed;
        }
        if (socket.state() != QAbstractSocket::ConnectedState) {
            return Waited::broken;
        }
    }
}

QByteArray requestHead(const FileUpload& upload, qint64 size)
{
    const QUrl& url = upload.url;
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/')) {
        target.prepend('/');
    }
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() >= 0) {
        host += ':' + QByteArray::number(url.port());
    }
    QByteArray head = "PUT " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : upload.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(size) + "\r\nConnection: close\r\n\r\n";
    return head;
}

}  // namespace

QString certificateRefusal(const CertificateCheck& check)
{
    QString reason = check.outcome == CertificateCheck::Outcome::changed
        ? u"the certificate is not the one trusted for the sync service"_s
        : u"the certificate is not trusted"_s;
    if (!check.presentedSha256.isEmpty()) {
        reason += u" (SHA-256 "_s + fingerprintText(check.presentedSha256) + u')';
    }
    return reason;
}

UploadAnswer putFileBlocking(
    const FileUpload& upload, const BlobTransferTimeouts& timeouts, const std::function<bool()>& stopped)
{
    QFile file(upload.filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw BlobTransferError(u"Cannot read "_s + upload.filePath + u": "_s + file.errorString());
    }
    const qint64 size = file.size();

    // Name lookup, TCP and TLS handshakes within the connect timeout.
    QElapsedTimer connecting;
    connecting.start();
    const bool secure = upload.url.scheme() == u"https"_s;
    std::unique_ptr<QTcpSocket> socket;
    const auto certificate = std::make_shared<CertificateCheck>();
    if (secure) {
        auto tls = std::make_unique<QSslSocket>();
        applyCertificatePin(*tls, upload.pin, certificate);
        tls->connectToHostEncrypted(upload.url.host(), quint16(upload.url.port(443)));
        socket = std::move(tls);
    } else {
        socket = std::make_unique<QTcpSocket>();
        // Unbuffered: a write goes straight to the system, copied into the socket's queue only when the
        // system does not take all of it.
        socket->connectToHost(
            upload.url.host(), quint16(upload.url.port(80)), QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    const auto connectLeft
        = [&] { return int(std::max<qint64>(1, timeouts.connect.count() - connecting.elapsed())); };
    bool connected = socket->waitForConnected(connectLeft());
    if (connected && secure) {
        auto& tls = static_cast<QSslSocket&>(*socket);
        connected = tls.waitForEncrypted(connectLeft());
        if (connected && !acceptsPeer(tls, upload.pin, *certificate)) {
            fail(certificateRefusal(*certificate));
        }
    }
    if (!connected && certificate->outcome != CertificateCheck::Outcome::accepted) {
        fail(certificateRefusal(*certificate));
    }
    if (!connected) {
        fail(connecting.elapsed() >= timeouts.connect.count() ? u"connecting timed out"_s
                                                              : socket->errorString());
    }

    // Written but not yet taken by the system; over TLS both the plain and the sealed bytes.
    const auto queued = [&] {
        return socket->bytesToWrite()
            + (secure ? static_cast<QSslSocket&>(*socket).encryptedBytesToWrite() : qint64(0));
    };
    QByteArray received;
    const auto collect = [&] {
        if (socket->isOpen()) {
            received += socket->readAll();
        }
        return takeAnswer(received);
    };
    const auto brokenOff = [&]() -> UploadAnswer {
        // A peer that refuses the body may answer and close before it has all of it.
        if (std::optional<UploadAnswer> answer = collect()) {
            return *answer;
        }
        fail(socket->errorString());
    };
    const auto flushUntil = [&](qint64 limit) -> std::optional<UploadAnswer> {
        // Without an event loop the socket writes only when asked to: hand over what it can take now.
        socket->flush();
        while (queued() > limit) {
            const Waited waited = waitInSlices(
                *socket, timeouts.send, stopped, [&](int ms) { return socket->waitForBytesWritten(ms); });
            if (waited == Waited::silent) {
                fail(u"no data moved in time"_s);
            }
            if (waited == Waited::broken) {
                return brokenOff();
            }
            if (std::optional<UploadAnswer> answer = collect()) {
                return answer;
            }
        }
        return std::nullopt;
    };

    socket->write(requestHead(upload, size));
    QByteArray piece(kPieceBytes, Qt::Uninitialized);
    for (qint64 sent = 0; sent < size;) {
        if (stopped()) {
            fail(u"the transfer was stopped"_s);
        }
        const qint64 read = file.read(piece.data(), std::min(kPieceBytes, size - sent));
        if (read <= 0) {
            throw BlobTransferError(u"Cannot read "_s + upload.filePath + u": "_s + file.errorString());
        }
        socket->write(piece.constData(), read);
        sent += read;
        // An answer before the whole body (a refusal) ends the upload.
        if (std::optional<UploadAnswer> answer = flushUntil(kQueuedBytes)) {
            return *answer;
        }
    }
    if (std::optional<UploadAnswer> answer = flushUntil(0)) {
        return *answer;
    }

    for (;;) {
        if (std::optional<UploadAnswer> answer = collect()) {
            return *answer;
        }
        const Waited waited = waitInSlices(
            *socket, timeouts.send, stopped, [&](int ms) { return socket->waitForReadyRead(ms); });
        if (waited == Waited::silent) {
            fail(u"no data moved in time"_s);
        }
        if (waited == Waited::broken) {
            return brokenOff();
        }
    }
}

}  // namespace corvan::network
