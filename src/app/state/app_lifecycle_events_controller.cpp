#include "state/app_lifecycle_events_controller.h"

#include "core/log.h"
#include "services/app_events_repository.h"

#include <exception>

using namespace Qt::StringLiterals;

namespace corvan {

AppLifecycleEventsController::AppLifecycleEventsController(AppEventsRepository& repository,
    AppLifecycleEventsStore store, QFuture<void> startAfter, std::chrono::milliseconds sendTimeout,
    QObject* parent)
    : QObject(parent),
      m_repository(repository),
      m_store(std::move(store)),
      m_sendTimeout(sendTimeout)
{
    runDetached(_sendFirstOpenIfNeeded(std::move(startAfter)), u"First open event failed: "_s);
}

void AppLifecycleEventsController::setState(bool next)
{
    if (next == m_state) {
        return;
    }
    const bool previous = std::exchange(m_state, next);
    Q_EMIT stateChanged(previous, m_state);
}

QCoro::Task<> AppLifecycleEventsController::_sendFirstOpenIfNeeded(QFuture<void> startAfter)
{
    if (m_started) {
        co_return;
    }
    m_started = true;
    const auto alive = m_alive.token();
    if (!startAfter.isFinished()) {
        co_await startAfter;
    }
    if (!*alive) {
        co_return;
    }
    // A file that cannot be read fails the whole step (logged by runDetached): no event this run.
    // The store is a copy: the file is written even when this holder is gone by the time the event is
    // through.
    const AppLifecycleEventsStore store = m_store;
    if (store.loadFirstOpenSent()) {
        setState(true);
        co_return;
    }
    bool delivered = false;
    try {
        QCoro::Task<> send = m_repository.sendFirstOpen();
        const std::chrono::milliseconds timeout = m_sendTimeout;
        delivered = co_await finishesWithin(std::move(send), timeout);
        if (delivered) {
            store.saveFirstOpenSent();
        } else {
            logLine(u"First open event failed: no answer in time"_s);
        }
    } catch (const std::exception& error) {
        delivered = false;
        logLine(u"First open event failed: "_s + QString::fromUtf8(error.what()));
    }
    if (*alive) {
        setState(delivered);
    }
}

}  // namespace corvan
