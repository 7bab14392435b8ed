#pragma once

#include "core/async.h"
#include "services/app_lifecycle_events_store.h"

#include <QFuture>
#include <QObject>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace corvan {

class AppEventsRepository;

// Whether the first-open event of this installation has been delivered. At creation it sends the event
// once if the state file does not say it was sent; a failure leaves the file alone, so the next start
// tries again.
class AppLifecycleEventsController final : public QObject {
    Q_OBJECT

public:
    // How long the send may take before this run gives up on it.
    static constexpr std::chrono::milliseconds defaultSendTimeout {4000};

    // The step starts once `startAfter` has finished (the first painted frame, from the composition
    // root), so start-up never waits on the service.
    AppLifecycleEventsController(AppEventsRepository& repository, AppLifecycleEventsStore store,
        QFuture<void> startAfter = QtFuture::makeReadyFuture(),
        std::chrono::milliseconds sendTimeout = defaultSendTimeout, QObject* parent = nullptr);

    bool state() const { return m_state; }

Q_SIGNALS:
    void stateChanged(bool previous, bool next);

private:
    QCoro::Task<> _sendFirstOpenIfNeeded(QFuture<void> startAfter);
    void setState(bool next);

    AppEventsRepository& m_repository;
    AppLifecycleEventsStore m_store;
    std::chrono::milliseconds m_sendTimeout;
    bool m_state = false;
    bool m_started = false;
    AliveFlag m_alive;
};

}  // namespace corvan
