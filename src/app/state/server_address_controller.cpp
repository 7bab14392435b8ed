#include "state/server_address_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "services/certificate_pin.h"
#include "services/info_repository.h"
#include "state/auth_controller.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"

#include <QRegularExpression>

#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// The address as it is shown and compared: no default port, no trailing "/".
QUrl normalized(QUrl url)
{
    url.setScheme(url.scheme().toLower());
    url.setHost(url.host().toLower());
    const int defaultPort = url.scheme() == u"https"_s ? 443 : 80;
    if (url.port() == defaultPort) {
        url.setPort(-1);
    }
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/')) {
        path.chop(1);
    }
    url.setPath(path, QUrl::StrictMode);
    return url;
}

std::optional<QString> hexOf(const std::optional<QByteArray>& sha256)
{
    return sha256 ? std::optional(network::fingerprintHex(*sha256)) : std::nullopt;
}

}  // namespace

QString describe(const ServerAddressState& state)
{
    return u"ServerAddressState(url="_s + state.url.toString() + u", isChosen="_s
        + (state.isChosen ? u"true"_s : u"false"_s) + u", certificateSha256="_s
        + state.certificateSha256.value_or(u"null"_s) + u')';
}

ServerAddressController::ServerAddressController(AppSettingsStore store, QUrl defaultUrl,
    Dependencies dependencies, SyncApiTimeouts probeTimeouts, QObject* parent)
    : QObject(parent),
      m_store(std::move(store)),
      m_defaultUrl(std::move(defaultUrl)),
      m_deps(std::move(dependencies)),
      m_probeTimeouts(probeTimeouts)
{
    // A small file, read once when the first call to the service is made.
    if (const std::optional<SyncServerSetting> saved = m_store.loadSyncServer()) {
        m_state = {normalized(saved->url), true, saved->certificateSha256};
    } else {
        m_state = {m_defaultUrl, false, std::nullopt};
    }
}

ServerAddressController::~ServerAddressController() = default;

std::optional<QByteArray> ServerAddressController::pinnedCertificate() const
{
    return m_state.certificateSha256 ? network::parseFingerprint(*m_state.certificateSha256) : std::nullopt;
}

void ServerAddressController::setState(ServerAddressState next)
{
    if (next == m_state) {
        return;
    }
    ServerAddressState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

std::variant<QUrl, ServerCheck::Kind> ServerAddressController::_parseAddress(const QString& text)
{
    QString typed = text.trimmed();
    if (typed.isEmpty() || typed.contains(QRegularExpression(u"\\s"_s))) {
        return ServerCheck::Kind::invalidAddress;
    }
    if (!typed.contains(u"://"_s)) {
        typed.prepend(u"https://"_s);
    }
    const QUrl url(typed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https"_s && scheme != u"http"_s)
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        return ServerCheck::Kind::invalidAddress;
    }
    const QUrl address = normalized(url);
    if (!SyncApiClient::_isSecureTransport(address)) {
        return ServerCheck::Kind::plainHttpElsewhere;
    }
    return address;
}

ServerCheck ServerAddressController::_classifyFailure(const SyncApiException& failure, const QUrl& url)
{
    ServerCheck check;
    check.url = url;
    check.detail = failure.message();
    const auto presented = [&failure]() -> QByteArray {
        if (failure.data() && failure.data()->is_object()) {
            if (const std::optional<QString> hex = jsonString(*failure.data(), "certificate_sha256")) {
                return network::parseFingerprint(*hex).value_or(QByteArray());
            }
        }
        return {};
    };
    if (failure.code() == SyncApiClient::certificateUntrustedCode) {
        check.kind = ServerCheck::Kind::certificateUntrusted;
        check.presentedSha256 = presented();
    } else if (failure.code() == SyncApiClient::certificateChangedCode) {
        check.kind = ServerCheck::Kind::certificateChanged;
        check.presentedSha256 = presented();
    } else if (failure.isTransportFailure()) {
        check.kind = ServerCheck::Kind::unreachable;
    } else {
        // An answer arrived, but not one of a sync service.
        check.kind = ServerCheck::Kind::notSyncService;
    }
    return check;
}

QCoro::Task<ServerCheck> ServerAddressController::checkAndSave(
    QString text, std::optional<QByteArray> trustedSha256)
{
    if (m_checking) {
        ServerCheck busy;
        busy.kind = ServerCheck::Kind::busy;
        co_return busy;
    }
    m_checking = true;
    const auto alive = m_alive.token();
    ServerCheck check;
    try {
        check = co_await _checkAndSave(std::move(text), std::move(trustedSha256));
    } catch (const std::exception& error) {
        // Nothing else fails here; a failure of the unlink or the settings file is logged.
        logLine(u"Sync server change failed: "_s + QString::fromUtf8(error.what()));
        check.kind = ServerCheck::Kind::unreachable;
        check.detail = QString::fromUtf8(error.what());
    }
    if (*alive) {
        m_checking = false;
    }
    co_return check;
}

QCoro::Task<ServerCheck> ServerAddressController::_checkAndSave(
    QString text, std::optional<QByteArray> trustedSha256)
{
    const auto alive = m_alive.token();
    const std::variant<QUrl, ServerCheck::Kind> parsed = _parseAddress(text);
    if (const auto* kind = std::get_if<ServerCheck::Kind>(&parsed)) {
        ServerCheck refused;
        refused.kind = *kind;
        if (*kind == ServerCheck::Kind::plainHttpElsewhere) {
            refused.url = QUrl(text.trimmed(), QUrl::TolerantMode);
        }
        co_return refused;
    }
    const QUrl url = std::get<QUrl>(parsed);
    ServerCheck refusedSignedIn;
    refusedSignedIn.kind = ServerCheck::Kind::signedIn;
    refusedSignedIn.url = url;
    if (m_deps.auth().state().status != AuthStatus::loggedOut) {
        co_return refusedSignedIn;
    }

    // Checked with the certificate the user trusts now, else the one pinned for this same address.
    const bool sameServer = url == m_state.url;
    std::optional<QByteArray> pin = trustedSha256;
    if (!pin && sameServer) {
        pin = pinnedCertificate();
    }
    const auto probe = std::make_unique<SyncApiClient>(url, m_probeTimeouts);
    probe->setServer(url, pin);
    std::optional<QString> latestVersion;
    try {
        latestVersion = co_await InfoRepository::probeService(probe.get());
    } catch (const SyncApiException& failure) {
        co_return _classifyFailure(failure, url);
    }
    if (!*alive) {
        co_return ServerCheck {};
    }
    // Somebody may have signed in while the service was asked.
    if (m_deps.auth().state().status != AuthStatus::loggedOut) {
        co_return refusedSignedIn;
    }

    if (!sameServer) {
        co_await _unlinkAllStorages();
        if (!*alive) {
            co_return ServerCheck {};
        }
    }
    ServerAddressState next {url, url != m_defaultUrl || pin.has_value(), hexOf(pin)};
    try {
        m_store.saveSyncServer(
            next.isChosen ? std::optional(SyncServerSetting {url, next.certificateSha256}) : std::nullopt);
    } catch (const FileSystemError& error) {
        // In use for this run all the same; the next start goes back to what was saved before.
        logLine(u"Settings save failed: "_s + error.message());
    }
    logLine(u"Sync server: "_s + url.toString()
        + (next.certificateSha256
                ? u" (trusted certificate SHA-256 "_s + network::fingerprintText(*pin) + u')'
                : QString()));
    setState(std::move(next));
    ServerCheck saved;
    saved.kind = ServerCheck::Kind::saved;
    saved.url = url;
    saved.latestVersion = latestVersion;
    co_return saved;
}

QCoro::Task<> ServerAddressController::_unlinkAllStorages()
{
    const auto alive = m_alive.token();
    // The ids of the old server's storages mean nothing to the new one; the libraries stay as they are.
    const QList<StorageInfo> storages = m_deps.storage().state().storages;
    for (const StorageInfo& storage : storages) {
        if (!storage.linkedVaultId || storage.linkedVaultId->isEmpty()) {
            continue;
        }
        SyncController& sync = m_deps.sync();
        const StorageInfo linked = storage;
        co_await sync.unlinkStorageFromVault(linked);
        if (!*alive) {
            co_return;
        }
    }
}

}  // namespace corvan
