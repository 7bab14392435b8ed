#include "state/update_banner_controller.h"

#include "platform/app_version.h"
#include "platform/url_opener.h"
#include "services/info_repository.h"

using namespace Qt::StringLiterals;

namespace corvan {

UpdateBannerState UpdateBannerState::copyWith(std::optional<bool> newVisible,
    std::optional<bool> newDismissed, std::optional<QString> newCurrentVersion,
    std::optional<QString> newLatestVersion) const
{
    UpdateBannerState next = *this;
    next.visible = newVisible.value_or(visible);
    next.dismissed = newDismissed.value_or(dismissed);
    if (newCurrentVersion) {
        next.currentVersion = std::move(newCurrentVersion);
    }
    if (newLatestVersion) {
        next.latestVersion = std::move(newLatestVersion);
    }
    return next;
}

QString describe(const UpdateBannerState& state)
{
    return u"UpdateBannerState(visible=%1, dismissed=%2, current=%3, latest=%4)"_s.arg(
        state.visible ? u"yes"_s : u"no"_s, state.dismissed ? u"yes"_s : u"no"_s,
        state.currentVersion.value_or(u"none"_s), state.latestVersion.value_or(u"none"_s));
}

UpdateBannerController::UpdateBannerController(InfoRepository& info, AppVersion* appVersion,
    UrlOpener* urlOpener, QUrl homePage, std::chrono::milliseconds checkTimeout, QObject* parent)
    : QObject(parent),
      m_info(info),
      m_appVersion(appVersion),
      m_urlOpener(urlOpener),
      m_homePage(std::move(homePage)),
      m_checkTimeout(checkTimeout)
{
}

void UpdateBannerController::setState(UpdateBannerState next)
{
    if (next == m_state) {
        return;
    }
    const UpdateBannerState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

void UpdateBannerController::handleAuthState(const AuthState& auth)
{
    if (m_checkStarted) {
        return;
    }
    const QString deviceUid = auth.deviceUid.trimmed();
    if (deviceUid.isEmpty()) {
        return;
    }
    m_checkStarted = true;
    runDetached(_checkVersion(deviceUid), u"Update check failed: "_s);
}

QCoro::Task<> UpdateBannerController::_checkVersion(QString deviceUid)
{
    const auto alive = m_alive.token();
    const QString running = m_appVersion != nullptr ? m_appVersion->version().trimmed() : QString();
    // A failure (no service, an odd answer) ends the check here, logged by runDetached, with the state
    // unchanged; running out of time counts as no answer.
    QCoro::Task<std::optional<QString>> ask = m_info.getLatestVersion(deviceUid);
    const std::chrono::milliseconds timeout = m_checkTimeout;
    const std::optional<std::optional<QString>> answer = co_await awaitWithin(std::move(ask), timeout);
    if (!*alive) {
        co_return;
    }
    const std::optional<QString> latest = answer ? *answer : std::nullopt;
    if (running.isEmpty() || !latest) {
        setState(m_state.copyWith(std::nullopt, std::nullopt, running));
        co_return;
    }
    setState(m_state.copyWith(*latest != running && !m_state.dismissed, std::nullopt, running, *latest));
}

void UpdateBannerController::installUpdate()
{
    if (m_urlOpener != nullptr) {
        m_urlOpener->openUrl(m_homePage);
    }
    dismiss();
}

void UpdateBannerController::dismiss()
{
    setState(m_state.copyWith(false, true));
}

}  // namespace corvan
