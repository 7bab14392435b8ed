#pragma once

#include "composition_root.h"
#include "test_support.h"

#include <QString>
#include <QUrl>

#include <memory>

namespace corvan {

class SecureKeyStore;

namespace test {

// One installation of the player for a test: application folders of its own, the key store it is given
// (a key-store service name of its own makes it another device) and a composition root talking to the
// service at `serviceUrl`. The root starts as after its first frame, so the stored session is restored
// at once.
class TestDevice {
public:
    // `syncTimings` replaces the sync engine's product waits (20 s tick, 2 s gap, retries).
    TestDevice(
        QUrl serviceUrl, SecureKeyStore& keyStore, std::optional<SyncTimings> syncTimings = std::nullopt);
    ~TestDevice();

    CompositionRoot& root() { return *m_root; }
    const TestDirs& dirs() const { return m_dirs; }
    FakeTagReader& tagReader() { return m_tagReader; }

    // The program ends and starts again: every holder goes (with whatever work it had in flight), the
    // folders and the key store stay.
    void restart();

    // Waits until the account session has left `loading` (restored, signed in or not).
    bool waitUntilRestored();
    // Asks the service for a code and signs in with the test service's fixed code. Throws what the
    // account session throws.
    void signIn(const QString& email);

private:
    QUrl m_serviceUrl;
    SecureKeyStore& m_keyStore;
    std::optional<SyncTimings> m_syncTimings;
    TestDirs m_dirs;
    FakeTagReader m_tagReader;
    std::unique_ptr<CompositionRoot> m_root;
};

// Deletes every entry the program writes to a key store (account session and encryption session), so
// that a test's keyring entries do not outlive it.
void removeProgramEntries(SecureKeyStore& keyStore);

}  // namespace test
}  // namespace corvan
