#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// How long the event loop goes without turning while a path runs: a 1 ms timer notes the longest gap
// between two of its ticks (the window could not paint or take input for that long). Work done by the
// benchmark itself between start() and the first tick counts too, as an event handler's work would.
// The figure includes the timer's own millisecond and the scheduling noise of a shared machine.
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
        m_tick.start();
    }

    // Ends the measurement; the time since the last tick counts as a gap too.
    void stop()
    {
        note();
        m_tick.stop();
    }

    double longestMs() const { return double(m_longestNs) / 1e6; }
    void reset() { m_longestNs = 0; }

private:
    void note()
    {
        m_longestNs = std::max(m_longestNs, m_sinceTick.nsecsElapsed());
        m_sinceTick.restart();
    }

    QTimer m_tick;
    QElapsedTimer m_sinceTick;
    qint64 m_longestNs = 0;
};
