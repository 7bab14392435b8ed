#pragma once

#include "core/async.h"
#include "models/sync_models.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class AppVersion;
class InfoRepository;
class UrlOpener;

struct UpdateBannerState {
    bool visible = false;
    // Closed or followed by the user in this run; never stored.
    bool dismissed = false;
    std::optional<QString> currentVersion;  // the running version, trimmed
    std::optional<QString> latestVersion;  // the latest published version, trimmed

    UpdateBannerState copyWith(std::optional<bool> newVisible = std::nullopt,
        std::optional<bool> newDismissed = std::nullopt,
        std::optional<QString> newCurrentVersion = std::nullopt,
        std::optional<QString> newLatestVersion = std::nullopt) const;

    friend bool operator==(const UpdateBannerState&, const UpdateBannerState&) = default;
};

QString describe(const UpdateBannerState& state);

// The update banner: once per run, as soon as the account session knows this device's id, it asks the
// service for the latest published version and shows the banner when that differs from the running
// version (any difference: versions are not ordered). Skip and Install hide it for the rest of the run.
class UpdateBannerController final : public QObject {
    Q_OBJECT

public:
    // How long the version check may take before this run goes without a banner.
    static constexpr std::chrono::milliseconds defaultCheckTimeout {4000};

    // `appVersion` and `urlOpener` may be null (a build without them): the running version is then
    // empty and Install opens nothing.
    UpdateBannerController(InfoRepository& info, AppVersion* appVersion, UrlOpener* urlOpener, QUrl homePage,
        std::chrono::milliseconds checkTimeout = defaultCheckTimeout, QObject* parent = nullptr);

    const UpdateBannerState& state() const { return m_state; }

    // Called with the account state at once and on every change: starts the one check of the run when a
    // device id is known.
    void handleAuthState(const AuthState& auth);
    // Opens the web site's home page, then hides the banner for the rest of the run.
    void installUpdate();
    // Hides the banner for the rest of the run.
    void dismiss();
    // The home page Install opens from now on (it follows the sync server unless the build names one).
    void setHomePage(QUrl homePage) { m_homePage = std::move(homePage); }

Q_SIGNALS:
    void stateChanged(const corvan::UpdateBannerState& previous, const corvan::UpdateBannerState& next);

private:
    QCoro::Task<> _checkVersion(QString deviceUid);
    void setState(UpdateBannerState next);

    InfoRepository& m_info;
    AppVersion* m_appVersion;
    UrlOpener* m_urlOpener;
    QUrl m_homePage;
    std::chrono::milliseconds m_checkTimeout;
    UpdateBannerState m_state;
    bool m_checkStarted = false;
    AliveFlag m_alive;
};

}  // namespace corvan
