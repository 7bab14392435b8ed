#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <ctime>

// How long the event loop goes without turning while a path runs: a 1 ms timer notes the longest gap
// between two of its ticks (the window could not paint or take input for that long). Work done by the
// benchmark itself between start() and the first tick counts too, as an event handler's work would.
// The figure includes the timer's own millisecond and the scheduling noise of a shared machine; the
// event-loop thread's CPU time during the longest gap tells work on the loop from waiting (for the
// disk, or for a core while other processes run).
class StallMeter {
public:
    StallMeter()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { note(); });
    }

    void start()
    {
        m_sinceTick.start();
        m_cpuAtTick = threadCpuNs();
        m_tick.start();
    }

    // Ends the measurement; the time since the last tick counts as a gap too.
    void stop()
    {
        note();
        m_tick.stop();
    }

    double longestMs() const { return double(m_longestNs) / 1e6; }
    // The event-loop thread's CPU time during the longest gap.
    double longestCpuMs() const { return double(m_longestCpuNs) / 1e6; }
    void reset()
    {
        m_longestNs = 0;
        m_longestCpuNs = 0;
    }

    // The longest gap while the event loop has nothing to do for `ms`: the floor that scheduling on a
    // shared machine puts under every figure of the same run.
    static double idleFloorMs(int ms = 2000)
    {
        StallMeter meter;
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        meter.start();
        loop.exec();
        meter.stop();
        return meter.longestMs();
    }

private:
    static qint64 threadCpuNs()
    {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    void note()
    {
        const qint64 gap = m_sinceTick.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        if (gap > m_longestNs) {
            m_longestNs = gap;
            m_longestCpuNs = cpu - m_cpuAtTick;
        }
        m_sinceTick.restart();
        m_cpuAtTick = cpu;
    }

    QTimer m_tick;
    QElapsedTimer m_sinceTick;
    qint64 m_cpuAtTick = 0;
    qint64 m_longestNs = 0;
    qint64 m_longestCpuNs = 0;
};
