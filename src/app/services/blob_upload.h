#pragma once

#include "services/certificate_pin.h"
#include "services/vault_repository.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <utility>

namespace corvan::network {

// One PUT of a file's bytes, sent by `putFileBlocking`.
struct FileUpload {
    QUrl url;  // http or https; checked by the caller
    // Sent as they are, in order, besides Host, Content-Length and Connection (which are the client's).
    QList<std::pair<QByteArray, QByteArray>> headers;
    QString filePath;
    // Over https: which certificates the connection accepts besides (or, exclusive, instead of) the
    // system's trust.
    CertificatePin pin;
};

// The reason a transfer names for a certificate that was refused.
QString certificateRefusal(const CertificateCheck& check);

// The status line of the answer to it.
struct UploadAnswer {
    int status = 0;
    QString reason;  // the reason phrase, trimmed; may be empty
};

// Sends the file as the body of a PUT over HTTP/1.1 (TLS with the system's trust and name checks for
// https, and the upload's pin) on the calling thread, which it blocks: meant for a thread of its own. The
// body moves straight from the file to the socket, so a transfer runs at the speed of the network and disk
// while holding well under 1 MiB. Returns the answer's status line, whatever the status (a 1xx interim answer
// is skipped); its body is not read. Throws BlobTransferError ("Upload failed: …", with the status when one
// arrived) when the connection cannot be made within `timeouts.connect`, nothing moves for `timeouts.send`,
// the peer breaks off, the answer is not HTTP, or `stopped` answers true (asked at least every 250 ms).
UploadAnswer putFileBlocking(
    const FileUpload& upload, const BlobTransferTimeouts& timeouts, const std::function<bool()>& stopped);

}  // namespace corvan::network
