#include "services/network_reply.h"

#include <QTimer>

namespace corvan::network {

bool restatesStatus(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

std::shared_ptr<bool> armConnectTimeout(QNetworkReply* reply, std::chrono::milliseconds timeout)
{
    auto timedOut = std::make_shared<bool>(false);
    auto* guard = new QTimer(reply);
    guard->setSingleShot(true);
    QObject::connect(guard, &QTimer::timeout, reply, [timedOut, reply] {
        *timedOut = true;
        reply->abort();
    });
    const auto connected = [guard] { guard->stop(); };
    QObject::connect(reply, &QNetworkReply::requestSent, guard, connected);
    QObject::connect(reply, &QNetworkReply::encrypted, guard, connected);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, guard, connected);
    // A reply that ends by itself first needs no timer any more.
    QObject::connect(reply, &QNetworkReply::finished, guard, connected);
    guard->start(timeout);
    return timedOut;
}

}  // namespace corvan::network
