#pragma once

#include "platform/secure_key_store.h"

#include <QHash>
#include <QString>

namespace corvan::test {

// An in-memory key store for tests of holders that only need one (the real store is tested on the
// desktop's Secret Service). With `failing` set every call throws SecureKeyStoreError.
class FakeSecureKeyStore final : public SecureKeyStore {
public:
    QHash<QString, QString> values;
    bool failing = false;
    int calls = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
};

}  // namespace corvan::test
