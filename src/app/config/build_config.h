#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>

namespace corvan {

// Compile-time configuration.
struct BuildConfig {
    // The update banner's height as a share of the window, from the build setting
    // CORVAN_UPDATE_BANNER_HEIGHT_FACTOR ("0.25" unless the build says otherwise).
    static double updateBannerHeightFactor();

    // The number a build-time text stands for; 0.25 when it is not a number.
    static double parseUpdateBannerHeightFactor(QStringView text);

    // The sync service's default API base URL, from the build setting CORVAN_API_BASE_URL (the user may
    // choose another sync server). Request paths ("/v1/...") are appended to it.
    static QUrl apiBaseUrl();

    // The web site's home page, from the build setting CORVAN_WEB_BASE_URL; empty when the build names
    // none (the sync server in use serves the pages then).
    static QUrl webBaseUrl();

    // The platform this build runs on, as the service knows it: "linux", "macos" or "windows".
    static QString platformName();
};

}  // namespace corvan
