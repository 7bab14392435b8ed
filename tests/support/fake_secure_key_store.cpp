#include "fake_secure_key_store.h"

using namespace Qt::StringLiterals;

namespace corvan::test {

QCoro::Task<std::optional<QString>> FakeSecureKeyStore::read(QString key)
{
    ++calls;
    if (failing) {
        throw SecureKeyStoreError(u"Secure key store: failed while reading \""_s + key + u'"');
    }
    const auto it = values.constFind(key);
    co_return it == values.cend() ? std::nullopt : std::optional(*it);
}

QCoro::Task<> FakeSecureKeyStore::write(QString key, QString value)
{
    ++calls;
    if (failing) {
        throw SecureKeyStoreError(u"Secure key store: failed while writing \""_s + key + u'"');
    }
    values.insert(key, value);
    co_return;
}

QCoro::Task<> FakeSecureKeyStore::remove(QString key)
{
    ++calls;
    if (failing) {
        throw SecureKeyStoreError(u"Secure key store: failed while deleting \""_s + key + u'"');
    }
    values.remove(key);
    co_return;
}

}  // namespace corvan::test
