#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

// How long the event loop (the window, in the application) goes without running: the longest gap
// between ticks of a 5 ms timer while the meter runs, the last stretch up to stop() included.
class StallMeter {
public:
    StallMeter()
    {
        m_tick.setInterval(5);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { note(); });
    }

    void start()
    {
        m_longestNs = 0;
        m_sinceTick.start();
        m_tick.start();
    }

    void stop()
    {
        note();
        m_tick.stop();
    }

    double longestMs() const { return double(m_longestNs) / 1e6; }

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
