// Unlocking the encryption session as "Set password" does it, through the program's own composition root,
// against corvan-sync-service on loopback and the session's key store (see bench/run_unlock.sh, which
// provides both):
//   unlock_bench <service base URL> [runs]
// Each run forgets the password, then unlocks with it remembered (Argon2id on a worker thread, the probe,
// four key-store writes). Prints "name: value" lines: the time from the unlock call to the unlocked state,
// the event loop's longest stall meanwhile (how long the window could not paint, measured as the longest
// gap between ticks of a 5 ms timer), and one plain libargon2 hash of the same cost on this machine.
#include "stall_meter.h"
#include "wait_until.h"

#include "composition_root.h"
#include "qtkeychain_secure_key_store.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>

#include <argon2.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "unlock_bench: %s\n", what);
    std::exit(1);
}

void printStats(const char* name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%s: median %.1f, min %.1f, max %.1f (%zu runs)\n", name, values[values.size() / 2],
        values.front(), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        fail("usage: unlock_bench <service base URL> [runs]");
    }
    const QUrl serviceUrl(QString::fromLocal8Bit(argv[1]));
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    QTemporaryDir folders;
    QtKeychainSecureKeyStore keyStore(
        u"corvan-bench-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces));
    PlatformServices platform;
    platform.secureKeyStore = &keyStore;
    CompositionOverrides overrides;
    overrides.apiBaseUrl = serviceUrl;
    CompositionRoot root(platform, {folders.filePath(u"corvan"_s), folders.filePath(u"legacy"_s)}, overrides);
    root.markFirstFramePainted();
    AuthController& auth = root.authControllerProvider();
    E2eeController& session = root.e2eeControllerProvider();
    if (!waitUntil([&] { return auth.state().status == AuthStatus::loggedOut; }, 30000)) {
        fail("the account session did not start");
    }
    const QString email
        = u"bench-"_s + QUuid::createUuid().toString(QUuid::Id128).left(8) + u"@example.org"_s;
    QCoro::waitFor(auth.requestOtp(email));
    QCoro::waitFor(auth.verifyOtp(u"123456"_s, email));
    if (!waitUntil([&] { return session.state().status == E2eeStatus::locked; }, 30000)) {
        fail("the encryption session did not fetch the salt");
    }

    std::vector<double> unlockMs;
    std::vector<double> stallMs;
    for (int run = 0; run < runs; ++run) {
        QCoro::waitFor(session.forgetPassword());
        StallMeter stalls;
        QElapsedTimer timer;
        timer.start();
        stalls.start();
        const bool unlocked = QCoro::waitFor(session.unlockWithPassword(u"a bench master password"_s, true));
        const qint64 elapsedNs = timer.nsecsElapsed();
        stalls.stop();
        if (!unlocked || !session.isUnlocked()) {
            fail("the unlock failed");
        }
        unlockMs.push_back(double(elapsedNs) / 1e6);
        stallMs.push_back(stalls.longestMs());
    }

    std::vector<double> hashMs;
    const QByteArray salt(16, 's');
    const QByteArray password = "a bench master password";
    for (int run = 0; run < runs; ++run) {
        unsigned char out[32];
        QElapsedTimer timer;
        timer.start();
        argon2id_hash_raw(3, 65536, 1, password.constData(), size_t(password.size()), salt.constData(),
            size_t(salt.size()), out, sizeof out);
        hashMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    printStats("unlock_to_unlocked_ms", unlockMs);
    printStats("unlock_longest_event_loop_stall_ms", stallMs);
    printStats("argon2id_hash_raw_ms", hashMs);

    QCoro::waitFor(session.forgetPassword());
    QCoro::waitFor(auth.logout());
    for (const QString& key : {u"sync.email"_s, u"sync.refresh_token"_s, u"sync.device_uid"_s}) {
        QCoro::waitFor(keyStore.remove(key));
    }
    return 0;
}
