// The desktop key store when it cannot serve: no Secret Service on the session bus, or one that never
// answers (a locked keyring whose prompt cannot appear). Calls fail in bounded time and the account
// session starts signed out with one log line. Runs on a private bus of its own, started here, so the
// throwaway keyring of the test session is not reachable.
#include "log_capture.h"
#include "test_support.h"

#include "qtkeychain_secure_key_store.h"
#include "services/auth_repository.h"
#include "services/auth_session_store.h"
#include "services/sync_api_client.h"
#include "state/auth_controller.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

namespace {

// Takes every call to the Secret Service and never answers one.
class SilentSecretService final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

}  // namespace

class TestSecureKeyStoreFailures : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QProcess m_bus;
    SilentSecretService m_silent;
    // Installed once Qt Test has installed its own handler, which it forwards to.
    std::optional<test::LogCapture> m_logs;

    static std::exception_ptr failureOf(QCoro::Task<std::optional<QString>> task)
    {
        try {
            test::waitOrThrow(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    static QString messageOf(std::exception_ptr failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const SecureKeyStoreError& error) {
            return error.message();
        } catch (...) {
            return u"not a SecureKeyStoreError"_s;
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A bare session bus: no service can be started on demand, so no keyring either.
        const QString config = m_dir.filePath(u"bus.conf"_s);
        test::writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig><type>session</type>"
            "<listen>unix:tmpdir=/tmp</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        m_bus.start(u"dbus-daemon"_s, {u"--nofork"_s, u"--print-address=1"_s, u"--config-file="_s + config});
        QVERIFY2(m_bus.waitForReadyRead(5000), "dbus-daemon did not start");
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // Before anything in this process has talked to a bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        // The desktop decides which key store QtKeychain uses; on this bus it is the Secret Service.
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("KDE_FULL_SESSION");
        qunsetenv("KDE_SESSION_VERSION");
        qunsetenv("DESKTOP_SESSION");
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_logs.emplace();
    }

    void cleanupTestCase()
    {
        m_logs.reset();
        m_bus.kill();
        m_bus.waitForFinished(5000);
    }

    // Kept first: with a silent service registered, every later job of QtKeychain queues behind the
    // first one that hangs.
    void withoutASecretServiceCallsFail()
    {
        QVERIFY(
            !QDBusConnection::sessionBus().interface()->isServiceRegistered(u"org.freedesktop.secrets"_s));
        QtKeychainSecureKeyStore keys(u"corvan-test"_s, 10s);
        QElapsedTimer clock;
        clock.start();
        const std::exception_ptr failure = failureOf(keys.read(u"sync.device_uid"_s));
        QVERIFY(failure);
        QVERIFY2(
            messageOf(failure).startsWith(u"Secure key store: failed while reading \"sync.device_uid\""_s),
            qPrintable(messageOf(failure)));
        // It failed on its own, well before its time limit.
        QVERIFY(clock.elapsed() < 9000);
    }

    void aSilentSecretServiceRunsIntoTheTimeLimit()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerVirtualObject(u"/"_s, &m_silent, QDBusConnection::SubPath));
        QVERIFY(bus.registerService(u"org.freedesktop.secrets"_s));

        QtKeychainSecureKeyStore keys(u"corvan-test"_s, 300ms);
        const std::exception_ptr failure = failureOf(keys.read(u"sync.email"_s));
        QVERIFY(failure);
        QCOMPARE(messageOf(failure), u"Secure key store: no answer in time while reading \"sync.email\""_s);

        // The account session then starts signed out, without a device id, and says so once.
        SyncApiClient api(QUrl(u"http://127.0.0.1:9"_s));
        AuthRepository repository(api);
        AuthSessionStore store(&keys);
        m_logs->take();
        AuthController controller(repository, store, api);
        QTRY_COMPARE(controller.state().status, AuthStatus::loggedOut);
        QCOMPARE(controller.state().deviceUid, QString());
        const QStringList restoreLines = m_logs->take().filter(u"Account session restore failed: "_s);
        QCOMPARE(restoreLines.size(), 1);
        QVERIFY(restoreLines.first().contains(u"no answer in time"_s));
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestSecureKeyStoreFailures)
#include "test_secure_key_store_failures.moc"
