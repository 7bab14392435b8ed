#pragma once

#include <QNetworkReply>
#include <QObject>

#include <chrono>
#include <memory>

// Helpers shared by the service client and the blob transfers, both on Qt Network.
namespace corvan::network {

// Deletes a reply (or the client it belongs to) on the next turn of the event loop: an awaited reply
// resumes its coroutine from inside its own signals, which must not pull the object away under them.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Errors in these ranges only restate a non-2xx status; the others are failures of the transport.
bool restatesStatus(QNetworkReply::NetworkError error);

// The network layer has no connect timeout of its own: until the request has gone out on an open
// connection (name lookup, TCP and TLS handshakes done), a timer stands in for one and aborts the reply
// when it fires. The flag it gives turns true when that happened. The request's transfer timeout covers
// every later silence.
std::shared_ptr<bool> armConnectTimeout(QNetworkReply* reply, std::chrono::milliseconds timeout);

}  // namespace corvan::network
