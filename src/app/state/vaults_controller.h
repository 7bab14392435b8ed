#pragma once

#include "core/async.h"
#include "models/sync_models.h"
#include "models/vault_models.h"

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthController;
class VaultRepository;

// The signed-in account's server storages, as the settings screen lists them. It follows the account
// state (the composition root connects handleAuthState): every change while signed in reloads the list,
// anything else empties it. Refusals of the service end up in `errorMessage`; the list is kept.
class VaultsController final : public QObject {
    Q_OBJECT

public:
    VaultsController(AuthController& auth, VaultRepository& repository, QObject* parent = nullptr);
    ~VaultsController() override;

    const VaultsState& state() const { return m_state; }

    // Reloads the list (resets it when not signed in). Overlapping refreshes: the last answer wins.
    QCoro::Task<> refresh();
    // Back to the initial state: no list, not loaded.
    void reset();
    // The new server storage, put first in the list; nothing when not signed in or refused.
    QCoro::Task<std::optional<VaultInfo>> createVault(QString name);
    // Removes it at the service and from the list. Local folders linked to it stay linked.
    QCoro::Task<> deleteVault(QString vaultId);

    void handleAuthState(const AuthState& next);

Q_SIGNALS:
    void stateChanged(const corvan::VaultsState& previous, const corvan::VaultsState& next);

private:
    void setState(VaultsState next);

    AuthController& m_auth;
    VaultRepository& m_repository;
    VaultsState m_state;
    AliveFlag m_alive;
};

}  // namespace corvan
