#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QString>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace corvan {

// Two traps of QCoro 0.8 with g++ 12, both met in this code base:
// - Never `co_await` a temporary (`co_await QtConcurrent::run(...)`, `co_await qCoro(...)`), nor pass a
//   temporary class object (a braced list, `std::nullopt` for an optional of a class) as an argument in
//   the awaited call: such temporaries are destroyed twice and corrupt the heap. Use named locals.
// - `qCoro(object, &Class::signal)` resumes through a queued call that keeps a pointer to the awaiter;
//   a signal emitted twice before the first call is delivered resumes a finished coroutine. Await only
//   signals that fire once per object; for "until this is done" use a QPromise and await its future.

// Runs a task that nobody awaits. Every failure is caught and logged as `failurePrefix` followed by the
// reason, so nothing escapes to the event loop.
void runDetached(QCoro::Task<> task, QString failurePrefix);

// Lets a coroutine started by an object find out, after each suspension, whether that object still
// exists: the coroutine keeps a token (`const auto alive = m_alive.token();`) and returns at once when
// `!*alive` instead of touching a destroyed object.
class AliveFlag {
public:
    using Token = std::shared_ptr<const bool>;

    AliveFlag() = default;
    ~AliveFlag() { *m_alive = false; }
    AliveFlag(const AliveFlag&) = delete;
    AliveFlag& operator=(const AliveFlag&) = delete;

    Token token() const { return m_alive; }

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

namespace detail {

template <class T>
QCoro::Task<> settleInto(QCoro::Task<T> task, std::shared_ptr<QPromise<T>> promise)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            T value = co_await std::move(task);
            promise->addResult(std::move(value));
        }
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

// The task's outcome as a future; the task runs on (unobserved once nobody holds the future).
template <class T>
QFuture<T> futureOf(QCoro::Task<T> task)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    settleInto(std::move(task), std::move(promise));
    return future;
}

}  // namespace detail

// Waits until `future` has finished or `timeout` has passed, whichever comes first: whether it finished.
template <class T>
QCoro::Task<bool> finishesWithin(QFuture<T> future, std::chrono::milliseconds timeout)
{
    if (future.isFinished()) {
        co_return true;
    }
    auto race = std::make_shared<QPromise<void>>();
    race->start();
    QFuture<void> raced = race->future();
    const auto settle = [race] {
        if (!race->future().isFinished()) {
            race->finish();
        }
    };
    auto* watcher = new QFutureWatcher<T>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, settle] {
        settle();
        watcher->deleteLater();
    });
    watcher->setFuture(future);
    QTimer::singleShot(timeout, watcher, settle);
    co_await raced;
    co_return future.isFinished();
}

// Waits for `task` for at most `timeout`: its value, or nothing when the time ran out first. What the task
// throws in time is rethrown. A task that is too late runs on to its end unobserved.
template <class T>
QCoro::Task<std::optional<T>> awaitWithin(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    static_assert(!std::is_void_v<T>, "use finishesWithin for a task without a value");
    QFuture<T> future = detail::futureOf(std::move(task));
    const bool inTime = co_await finishesWithin(future, timeout);
    if (!inTime) {
        co_return std::nullopt;
    }
    co_return future.result();  // rethrows what the task threw
}

// The same for a task without a value: true when it finished in time.
inline QCoro::Task<bool> finishesWithin(QCoro::Task<> task, std::chrono::milliseconds timeout)
{
    QFuture<void> future = detail::futureOf(std::move(task));
    const bool inTime = co_await finishesWithin(future, timeout);
    if (inTime) {
        future.waitForFinished();  // rethrows what the task threw
    }
    co_return inTime;
}

}  // namespace corvan
