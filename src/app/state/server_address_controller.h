#pragma once

#include "core/async.h"
#include "models/storage_info.h"
#include "services/app_settings_store.h"
#include "services/sync_api_client.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthController;
class StorageController;
class SyncController;

// The sync server in use, as the screens and the service client see it.
struct ServerAddressState {
    // Where the service is reached: the build's address until the user chose another one.
    QUrl url;
    // The user chose it (it is kept in the settings file).
    bool isChosen = false;
    // SHA-256 of the certificate trusted for it (64 lower-case hex characters), when the user trusted one
    // that no authority vouches for.
    std::optional<QString> certificateSha256;

    friend bool operator==(const ServerAddressState&, const ServerAddressState&) = default;
};

QString describe(const ServerAddressState& state);

// What became of an address the user entered.
struct ServerCheck {
    enum class Kind {
        saved,  // a sync service answered there and it is the server in use now
        invalidAddress,  // not an http(s) address with a host
        plainHttpElsewhere,  // plain http to another machine: credentials would travel in the clear
        unreachable,  // no answer: connection refused, name unknown, timed out, no TLS there...
        notSyncService,  // something answered, but not as a sync service
        certificateUntrusted,  // no authority vouches for its certificate: asks to compare and trust it
        certificateChanged,  // another certificate than the one trusted there: refused, asks again
        signedIn,  // refused: the server changes only while nobody is signed in
        busy,  // refused: another check is running
    };
    Kind kind = Kind::invalidAddress;
    // The address as understood (what the screen names in its message); empty for `invalidAddress`.
    QUrl url;
    // `saved`: the latest published player version the service names, if any.
    std::optional<QString> latestVersion;
    // The certificate kinds: SHA-256 of the certificate the service showed (32 bytes).
    QByteArray presentedSha256;
    // The transport's own description of a failure, for `unreachable` and `notSyncService`.
    QString detail;

    friend bool operator==(const ServerCheck&, const ServerCheck&) = default;
};

// The sync server setting: the address of the service every call goes to, and the certificate pinned for
// it. It starts with the saved choice (app_settings.json) or the build's address and changes only by
// `checkAndSave`, while nobody is signed in: the address is checked with GET /v1/info first, and when it
// names another server, every storage linked to a server storage of the old one is unlinked (its
// library stays), because those server storage ids mean nothing to the new one.
class ServerAddressController final : public QObject {
    Q_OBJECT

public:
    // Read only when a save needs them, so creating this entry creates nothing else.
    struct Dependencies {
        std::function<AuthController&()> auth;
        std::function<StorageController&()> storage;
        std::function<SyncController&()> sync;
    };

    ServerAddressController(AppSettingsStore store, QUrl defaultUrl, Dependencies dependencies,
        SyncApiTimeouts probeTimeouts = {}, QObject* parent = nullptr);
    ~ServerAddressController() override;

    const ServerAddressState& state() const { return m_state; }
    // The pinned certificate's SHA-256 as bytes, for the clients.
    std::optional<QByteArray> pinnedCertificate() const;
    // The address used when the user has not chosen one.
    const QUrl& defaultUrl() const { return m_defaultUrl; }
    // A check is running (the screen's button waits for it).
    bool isChecking() const { return m_checking; }

    // Checks the typed address and, when a sync service answers there and nobody is signed in, makes it
    // the server in use (saved with its pinned certificate, if any). `trustedSha256` is the certificate
    // the user compared and trusted after a `certificateUntrusted` or `certificateChanged` answer: then
    // exactly that certificate is accepted there. Without it, the certificate pinned for the same address
    // stays the one accepted. Never throws; one check at a time (a second call while one runs gives
    // `busy` at once and changes nothing).
    QCoro::Task<ServerCheck> checkAndSave(
        QString text, std::optional<QByteArray> trustedSha256 = std::nullopt);

    // The address a typed text stands for: trimmed, "https://" put in front when no scheme is given,
    // scheme and host lower-cased, the scheme's default port and any trailing "/" dropped. Nothing for
    // `invalidAddress` or `plainHttpElsewhere` (the kind says which).
    static std::variant<QUrl, ServerCheck::Kind> _parseAddress(const QString& text);
    // The kind of a failed probe of `url`.
    static ServerCheck _classifyFailure(const SyncApiException& failure, const QUrl& url);

Q_SIGNALS:
    void stateChanged(const corvan::ServerAddressState& previous, const corvan::ServerAddressState& next);

private:
    QCoro::Task<ServerCheck> _checkAndSave(QString text, std::optional<QByteArray> trustedSha256);
    QCoro::Task<> _unlinkAllStorages();
    void setState(ServerAddressState next);

    AppSettingsStore m_store;
    QUrl m_defaultUrl;
    Dependencies m_deps;
    SyncApiTimeouts m_probeTimeouts;
    ServerAddressState m_state;
    bool m_checking = false;
    AliveFlag m_alive;
};

}  // namespace corvan
