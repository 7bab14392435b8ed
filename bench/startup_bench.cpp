// Cold start to the first painted frame: starts the application exactly as the `corvan` shell does, with
// a private settings folder, and exits after the root view has painted once. Prints the time since the
// process was created (loading of the program and its libraries included) and since main() began.
//
// It also shows that start-up never waits on the key store or the service: the key store is the
// desktop's own behind a probe (one that never answers with --hanging-key-store), the service is a
// local one that accepts connections and never answers, and the program prints when each was first
// reached, relative to the first frame (waiting at most 3 s after it).
//   startup_bench <settings folder> [--hanging-key-store]
#include "app.h"
#include "main.h"
#include "native_services.h"
#include "platform/secure_key_store.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTcpServer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <optional>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Milliseconds since the kernel created this process (field 22 of /proc/self/stat, in clock ticks).
double msSinceProcessStart()
{
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) { }
    const double startTicks = std::stod(field);
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    return nowMs - startTicks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Milliseconds since main() began, shared by the probes.
QElapsedTimer sinceMain;

std::optional<double> nowMs()
{
    return double(sinceMain.nsecsElapsed()) / 1e6;
}

// The key store as the application sees it, noting when it is first asked.
class ProbeKeyStore final : public corvan::SecureKeyStore {
public:
    ProbeKeyStore(corvan::SecureKeyStore* real, bool hanging) : m_real(real), m_hanging(hanging) { }

    std::optional<double> firstCallMs;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        note();
        if (m_hanging || m_real == nullptr) {
            co_await QCoro::sleepFor(std::chrono::hours(1));
            throw corvan::SecureKeyStoreError(QStringLiteral("no answer"));
        }
        co_return co_await m_real->read(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        note();
        if (m_hanging || m_real == nullptr) {
            co_await QCoro::sleepFor(std::chrono::hours(1));
            throw corvan::SecureKeyStoreError(QStringLiteral("no answer"));
        }
        co_await m_real->write(key, value);
    }
    QCoro::Task<> remove(QString key) override
    {
        note();
        if (m_hanging || m_real == nullptr) {
            co_await QCoro::sleepFor(std::chrono::hours(1));
            throw corvan::SecureKeyStoreError(QStringLiteral("no answer"));
        }
        co_await m_real->remove(key);
    }

private:
    void note()
    {
        if (!firstCallMs) {
            firstCallMs = nowMs();
        }
    }

    corvan::SecureKeyStore* m_real;
    bool m_hanging;
};

class FirstFrame final : public QObject {
public:
    corvan::CorvanApp* view = nullptr;
    ProbeKeyStore* keyStore = nullptr;
    QTcpServer* service = nullptr;
    std::optional<double> serviceReachedMs;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            m_firstFrameMs = *nowMs();
            const QWidget* screen = view->currentScreen();
            m_screen = screen ? screen->objectName().toStdString() : std::string("none");
            // Report after this paint has finished.
            QTimer::singleShot(0, [this] {
                std::printf("first frame: %.1f ms since process start, %.1f ms since main, showing %s\n",
                    msSinceProcessStart(), m_firstFrameMs, m_screen.c_str());
                std::fflush(stdout);
                m_waitSince.start();
                waitForProbes();
            });
        }
        return false;
    }

private:
    void waitForProbes()
    {
        if ((keyStore->firstCallMs && serviceReachedMs) || m_waitSince.elapsed() > 3000) {
            const auto after = [this](const std::optional<double>& ms) {
                return ms ? QString::asprintf("%+.1f ms", *ms - m_firstFrameMs) : QStringLiteral("never");
            };
            std::printf("key store first asked %s after the first frame, service first reached %s after it\n",
                qPrintable(after(keyStore->firstCallMs)), qPrintable(after(serviceReachedMs)));
            QCoreApplication::quit();
            return;
        }
        QTimer::singleShot(5, [this] { waitForProbes(); });
    }

    bool m_done = false;
    double m_firstFrameMs = 0;
    std::string m_screen;
    QElapsedTimer m_waitSince;
};
}  // namespace

int main(int argc, char* argv[])
{
    sinceMain.start();
    FirstFrame firstFrame;
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench <settings folder> [--hanging-key-store]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool hanging = argc > 2 && QByteArray(argv[2]) == "--hanging-key-store";

    // A service on loopback that takes connections and never answers.
    QTcpServer service;
    if (!service.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    QObject::connect(&service, &QTcpServer::newConnection, &service, [&firstFrame, &service] {
        if (!firstFrame.serviceReachedMs) {
            firstFrame.serviceReachedMs = nowMs();
        }
        while (service.nextPendingConnection() != nullptr) { }
    });

    QMainWindow window;
    const auto services = corvan::registerNativeServices(window);
    corvan::PlatformServices platform = services->platformServices();
    ProbeKeyStore keyStore(platform.secureKeyStore, hanging);
    platform.secureKeyStore = &keyStore;
    corvan::CompositionOverrides overrides;
    overrides.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(service.serverPort()));
    const auto app = corvan::startApp(window, platform,
        {folder + QStringLiteral("/corvan"), folder + QStringLiteral("/velloquin")}, overrides);
    firstFrame.view = app->view();
    firstFrame.keyStore = &keyStore;
    firstFrame.service = &service;
    app->view()->installEventFilter(&firstFrame);
    return QApplication::exec();
}
