#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

// Turns the event loop until the condition holds or the time is up, looking every 5 ms. It sleeps in
// between, so a benchmark's waiting takes no core from the program it measures (a loop of
// processEvents calls would spin one).
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs)
{
    if (condition()) {
        return true;
    }
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer tick;
    bool held = false;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        held = condition();
        if (held || timer.elapsed() > timeoutMs) {
            loop.quit();
        }
    });
    tick.start(5);
    loop.exec();
    return held;
}

// Lets the event loop run for `ms` (unlike QTest::qWait, which sleeps 10 ms at a time between turns of
// the loop, so that a stall meter would count the benchmark's own waiting).
inline void settle(int ms)
{
    waitUntil([] { return false; }, ms);
}
