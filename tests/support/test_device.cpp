#include "test_device.h"

#include "platform/secure_key_store.h"
#include "services/auth_session_store.h"
#include "services/e2ee_session_store.h"
#include "state/auth_controller.h"
#include "sync_service_process.h"

namespace corvan::test {

TestDevice::TestDevice(QUrl serviceUrl, SecureKeyStore& keyStore, std::optional<SyncTimings> syncTimings)
    : m_serviceUrl(std::move(serviceUrl)),
      m_keyStore(keyStore),
      m_syncTimings(std::move(syncTimings))
{
    restart();
}

TestDevice::~TestDevice() = default;

void TestDevice::restart()
{
    m_root.reset();
    PlatformServices platform;
    platform.tagReader = &m_tagReader;
    platform.secureKeyStore = &m_keyStore;
    CompositionOverrides overrides;
    overrides.apiBaseUrl = m_serviceUrl;
    overrides.syncTimings = m_syncTimings;
    m_root = std::make_unique<CompositionRoot>(platform, m_dirs.appSupportDirs(), overrides);
    m_root->markFirstFramePainted();
}

bool TestDevice::waitUntilRestored()
{
    AuthController& auth = m_root->authControllerProvider();
    return QTest::qWaitFor([&] { return auth.state().status != AuthStatus::loading; }, 20000);
}

void TestDevice::signIn(const QString& email)
{
    AuthController& auth = m_root->authControllerProvider();
    waitOrThrow(auth.requestOtp(email));
    waitOrThrow(auth.verifyOtp(SyncServiceProcess::fixedCode, email));
}

void removeProgramEntries(SecureKeyStore& keyStore)
{
    for (const QString& key :
        {AuthSessionStore::emailKey, AuthSessionStore::refreshTokenKey, AuthSessionStore::deviceUidKey,
            E2eeSessionStore::emailKey, E2eeSessionStore::masterPasswordKey, E2eeSessionStore::probeNonceKey,
            E2eeSessionStore::probeCiphertextKey, E2eeSessionStore::vaultKeyChecksKey}) {
        waitOrThrow(keyStore.remove(key));
    }
}

}  // namespace corvan::test
