#include "termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace corvan {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The socket pair between the signal handler (writes) and the event loop (reads); one per process.
int g_socket[2] = {-1, -1};

void setHandler(int signal, void (*handler)(int))
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void TerminationSignals::onSignal(int signal)
{
    // Async-signal-safe calls only.
    const int savedErrno = errno;
    setHandler(signal, SIG_DFL);
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_socket[1], &byte, 1);
    errno = savedErrno;
}

TerminationSignals::TerminationSignals(QWidget& window, QObject* parent) : QObject(parent)
{
    if (g_socket[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_socket) != 0) {
        return;  // the default actions stay
    }
    m_notifier = new QSocketNotifier(qintptr(g_socket[0]), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, &window, [this, &window] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(g_socket[0], &byte, 1);
        m_notifier->setEnabled(false);
        window.close();
        // A window that was not shown yet closes without ending the event loop.
        QCoreApplication::quit();
    });
    for (const int signal : kSignals) {
        setHandler(signal, &TerminationSignals::onSignal);
    }
}

TerminationSignals::~TerminationSignals()
{
    if (m_notifier == nullptr) {
        return;
    }
    for (const int signal : kSignals) {
        setHandler(signal, SIG_DFL);
    }
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_socket[0]);
    ::close(g_socket[1]);
    g_socket[0] = g_socket[1] = -1;
}

}  // namespace corvan
