#pragma once

#include "core/async.h"
#include "platform/secure_key_store.h"

#include <chrono>

namespace corvan {

// The secure key store on the freedesktop Secret Service (GNOME Keyring, KeePassXC, ...) through
// QtKeychain. QtKeychain's plaintext fallback is never used: without a key store every call fails.
class QtKeychainSecureKeyStore final : public SecureKeyStore {
public:
    // Every value of the application lives under this one service name.
    static inline const QString defaultServiceName = QStringLiteral("corvan");
    // Long enough to answer an unlock prompt of the keyring, short enough that a prompt that cannot
    // appear (no display, no prompter) does not leave the account session waiting for ever.
    static constexpr std::chrono::milliseconds defaultTimeout {30000};

    explicit QtKeychainSecureKeyStore(
        QString serviceName = defaultServiceName, std::chrono::milliseconds timeout = defaultTimeout);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_serviceName;
    std::chrono::milliseconds m_timeout;
    // A call still waiting when the store goes away fails instead of handing its caller an answer: the
    // caller's own objects may be gone too (a test tearing down its services), and an exception unwinds
    // the waiting chain without touching them.
    AliveFlag m_alive;
};

}  // namespace corvan
