#pragma once

#include <QString>

#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace corvan {

// A secure key store call that failed: no store on this desktop, the store locked or unreachable, or
// no answer in time. The message names the key and the reason, never a value.
class SecureKeyStoreError : public std::runtime_error {
public:
    explicit SecureKeyStoreError(const QString& message) : std::runtime_error(message.toStdString()) { }
    QString message() const { return QString::fromStdString(what()); }
};

// Text values by key, kept by the operating system's key store across restarts and readable while the
// user's session is unlocked. Every call is bounded by a timeout, so a store that does not answer (a
// locked keyring whose unlock prompt cannot appear) fails instead of hanging its caller.
class SecureKeyStore {
public:
    virtual ~SecureKeyStore() = default;

    // The value stored under `key`; nothing when there is none. Throws SecureKeyStoreError.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores `value` under `key`, replacing what was there. Throws SecureKeyStoreError.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Deletes the value under `key`; a key without a value is not an error. Throws SecureKeyStoreError.
    virtual QCoro::Task<> remove(QString key) = 0;
};

}  // namespace corvan
