// Work handed to worker threads: its result and its exception come back unchanged, and the threads run
// below the event loop's priority.
#include "test_support.h"

#include "core/worker.h"

#include <QTest>

#include <stdexcept>

#include <sys/resource.h>
#include <unistd.h>

namespace corvan {

namespace {

int niceOfThisThread()
{
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

}  // namespace

class TestWorker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resultsAndErrorsComeBack()
    {
        QCOMPARE(test::waitOrThrow(onWorkerThread([] { return 42; })), 42);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
            test::waitOrThrow(onWorkerThread([]() -> int { throw std::invalid_argument("x"); })));
    }

    // A busy worker leaves the core to the event loop when it wakes; every pool thread is lowered,
    // once, and the loop's own thread is left as it was.
    void workersRunBelowTheEventLoop()
    {
        const int loop = niceOfThisThread();
        for (int round = 0; round < 4; ++round) {
            QCOMPARE(
                test::waitOrThrow(onWorkerThread([] { return niceOfThisThread(); })), std::min(loop + 5, 19));
        }
        QCOMPARE(niceOfThisThread(), loop);
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestWorker)
#include "test_worker.moc"
