#include "state/vaults_controller.h"

#include "services/sync_api_exception.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"

using namespace Qt::StringLiterals;

namespace corvan {

VaultsController::VaultsController(AuthController& auth, VaultRepository& repository, QObject* parent)
    : QObject(parent),
      m_auth(auth),
      m_repository(repository)
{
}

VaultsController::~VaultsController() = default;

void VaultsController::setState(VaultsState next)
{
    if (next == m_state) {
        return;
    }
    const VaultsState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

void VaultsController::reset()
{
    setState(VaultsState {});
}

void VaultsController::handleAuthState(const AuthState& next)
{
    if (next.isLoggedIn()) {
        runDetached(refresh(), u"Server storage list refresh failed: "_s);
    } else {
        reset();
    }
}

// After every suspension a coroutine first checks that the controller still exists.

QCoro::Task<> VaultsController::refresh()
{
    const auto alive = m_alive.token();
    if (!m_auth.state().isLoggedIn()) {
        reset();
        co_return;
    }
    const bool authorized = co_await m_auth.ensureAuthorized();
    if (!*alive) {
        co_return;
    }
    if (!authorized) {
        reset();
        co_return;
    }
    setState(m_state.copyWith(std::nullopt, true, std::nullopt, std::nullopt, true));
    try {
        QList<VaultInfo> vaults = co_await m_repository.listVaults();
        if (!*alive) {
            co_return;
        }
        setState(m_state.copyWith(std::move(vaults), false, true, std::nullopt, true));
    } catch (const SyncApiException& error) {
        if (!*alive) {
            co_return;
        }
        setState(m_state.copyWith(std::nullopt, false, std::nullopt, error.message()));
    }
}

QCoro::Task<std::optional<VaultInfo>> VaultsController::createVault(QString name)
{
    const auto alive = m_alive.token();
    const bool authorized = co_await m_auth.ensureAuthorized();
    if (!*alive || !authorized) {
        co_return std::nullopt;
    }
    try {
        const VaultInfo created = co_await m_repository.createVault(name);
        if (!*alive) {
            co_return created;
        }
        QList<VaultInfo> vaults {created};
        vaults.append(m_state.vaults);
        setState(m_state.copyWith(std::move(vaults), std::nullopt, std::nullopt, std::nullopt, true));
        co_return created;
    } catch (const SyncApiException& error) {
        if (*alive) {
            setState(m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, error.message()));
        }
    }
    co_return std::nullopt;
}

QCoro::Task<> VaultsController::deleteVault(QString vaultId)
{
    const auto alive = m_alive.token();
    const bool authorized = co_await m_auth.ensureAuthorized();
    if (!*alive || !authorized) {
        co_return;
    }
    try {
        co_await m_repository.deleteVault(vaultId);
        if (!*alive) {
            co_return;
        }
        QList<VaultInfo> vaults = m_state.vaults;
        vaults.removeIf([&](const VaultInfo& vault) { return vault.id == vaultId; });
        setState(m_state.copyWith(std::move(vaults), std::nullopt, std::nullopt, std::nullopt, true));
    } catch (const SyncApiException& error) {
        if (*alive) {
            setState(m_state.copyWith(std::nullopt, std::nullopt, std::nullopt, error.message()));
        }
    }
}

}  // namespace corvan
