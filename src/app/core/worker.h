#pragma once

#include <QFuture>
#include <QList>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <sys/resource.h>
#include <unistd.h>

namespace corvan {

// The threads of the program's own background work. Not Qt's global pool: Qt spreads some of its own
// work over that one (parts of painting), and a paint waited ~300 ms for it while the global pool's
// threads ran a storage switch's reads a few steps below the event loop's priority. Never deleted (work
// may still finish while statics are destroyed at exit).
inline QThreadPool& workerPool()
{
    static QThreadPool* const pool = new QThreadPool();
    return *pool;
}

// Worker threads run a few steps below the event loop's priority (nice +5, once per pool thread): while
// the cores are busy with a sync's hashing, sealing and reading, the loop gets a core as soon as it
// wakes, so the window keeps painting. Work still gets every core the loop leaves idle.
inline void yieldCoresToEventLoop()
{
    thread_local bool lowered = false;
    if (lowered) {
        return;
    }
    lowered = true;
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, thread, std::min(nice + 5, 19));
    }
}

// Runs `work` (a plain callable, not a coroutine) on the shared thread pool and resumes the awaiting
// coroutine on its own thread with the result. An exception thrown by `work` is rethrown to the awaiter
// unchanged; QtConcurrent alone would turn every non-QException into QUnhandledException.
// `work` must own everything it touches: capture by value. Work that may wait long on something outside
// (a network transfer) runs on a pool of its own, so it never holds up the shared pool's short jobs.
template <typename Work>
auto onWorkerThread(Work work, QThreadPool* pool = &workerPool()) -> QCoro::Task<std::invoke_result_t<Work>>
{
    using Result = std::invoke_result_t<Work>;
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };
    // Kept in a named local: awaiting a temporary QFuture corrupts the heap with g++ 12.
    // What the work captured is moved into the pool's task and destroyed with it on the worker: a copy of
    // a whole library freed by the awaiting side would hold the event loop for tens of milliseconds. (A
    // capture of a `const` local is copied, not moved, and so also stays with the awaiting side.)
    QFuture<Outcome> future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
        yieldCoresToEventLoop();
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    // The result is taken out of the future, not copied: a copy left in the future's store would be freed
    // here, with the last of this frame, after the awaiter may have let go of its own.
    QFuture<void> finished(future);
    co_await finished;
    Outcome outcome = future.takeResult();
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    co_return std::move(*outcome.value);
}

// Lets go of a list. When this is its last owner, the list is freed on the shared thread pool instead of
// here: freeing 100k records of several strings each holds the event loop for tens of milliseconds.
// A list still shared with others is only let go of (they free it later).
template <typename T>
void releaseOffEventLoop(QList<T> list)
{
    if (list.isEmpty() || !list.isDetached()) {
        return;
    }
    workerPool().start([kept = std::move(list)]() mutable { kept = QList<T>(); });
}

}  // namespace corvan
