#include "config/build_config.h"

#include <QString>

#include <cmath>

#ifndef CORVAN_UPDATE_BANNER_HEIGHT_FACTOR
#define CORVAN_UPDATE_BANNER_HEIGHT_FACTOR "0.25"
#endif
#ifndef CORVAN_API_BASE_URL
#error "CORVAN_API_BASE_URL is set by the build"
#endif
#ifndef CORVAN_WEB_BASE_URL
#error "CORVAN_WEB_BASE_URL is set by the build"
#endif

namespace corvan {

double BuildConfig::parseUpdateBannerHeightFactor(QStringView text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.25;
}

double BuildConfig::updateBannerHeightFactor()
{
    static const double factor
        = parseUpdateBannerHeightFactor(QString::fromUtf8(CORVAN_UPDATE_BANNER_HEIGHT_FACTOR));
    return factor;
}

QUrl BuildConfig::apiBaseUrl()
{
    return QUrl(QString::fromUtf8(CORVAN_API_BASE_URL), QUrl::StrictMode);
}

QUrl BuildConfig::webBaseUrl()
{
    const QString configured = QString::fromUtf8(CORVAN_WEB_BASE_URL).trimmed();
    return configured.isEmpty() ? QUrl() : QUrl(configured, QUrl::StrictMode);
}

QString BuildConfig::platformName()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
#error "No platform name for this build target"
#endif
}

}  // namespace corvan
