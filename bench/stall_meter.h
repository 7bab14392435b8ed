#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <csignal>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

// With CORVAN_STALL_TRACE_MS=N in the environment, a watcher thread samples the event-loop thread's stack
// every few milliseconds while the loop has not turned for N ms, and prints the samples (addresses with
// their module offsets; resolve them with addr2line) to stderr when the meter stops: where a stall is.
class StallTracer {
public:
    explicit StallTracer(std::atomic<qint64>& lastTickNs) : m_lastTickNs(lastTickNs)
    {
        const char* threshold = std::getenv("CORVAN_STALL_TRACE_MS");
        if (threshold == nullptr || std::atoi(threshold) <= 0) {
            return;
        }
        m_thresholdNs = qint64(std::atoi(threshold)) * 1000000;
        m_loopThread = pthread_self();
        struct sigaction action { };
        action.sa_handler = &StallTracer::sample;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPROF, &action, nullptr);
        void* warm[1];
        backtrace(warm, 1);  // loads the unwinder before the first signal
        m_watcher = std::thread([this] { watch(); });
    }
    ~StallTracer()
    {
        if (!m_watcher.joinable()) {
            return;
        }
        m_stop = true;
        m_watcher.join();
        const int count = std::min(s_count.load(), kSamples);
        std::fprintf(stderr, "stall trace: %d samples\n", count);
        for (int i = 0; i < count; ++i) {
            std::fprintf(
                stderr, "-- sample %d at %.1f ms into a stall\n", i, double(s_samples[i].stalledNs) / 1e6);
            backtrace_symbols_fd(s_samples[i].frames, s_samples[i].depth, STDERR_FILENO);
        }
    }

    static qint64 nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    static constexpr int kSamples = 400;
    struct Sample {
        void* frames[48];
        int depth;
        qint64 stalledNs;
    };

    void watch()
    {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            const qint64 last = m_lastTickNs.load();
            const qint64 stalled = nowNs() - last;
            if (last != 0 && stalled > m_thresholdNs && s_count.load() < kSamples) {
                s_pendingStalledNs = stalled;
                pthread_kill(m_loopThread, SIGPROF);
            }
        }
    }

    static void sample(int)
    {
        const int slot = s_count.fetch_add(1);
        if (slot >= kSamples) {
            return;
        }
        s_samples[slot].depth = backtrace(s_samples[slot].frames, 48);
        s_samples[slot].stalledNs = s_pendingStalledNs;
    }

    std::atomic<qint64>& m_lastTickNs;
    qint64 m_thresholdNs = 0;
    pthread_t m_loopThread {};
    std::atomic<bool> m_stop {false};
    std::thread m_watcher;
    static inline std::atomic<int> s_count {0};
    static inline std::atomic<qint64> s_pendingStalledNs {0};
    static inline Sample s_samples[kSamples] {};
};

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
        m_lastTickNs = StallTracer::nowNs();
        m_tick.start();
    }

    // Ends the measurement; the time since the last tick counts as a gap too.
    void stop()
    {
        note();
        m_lastTickNs = 0;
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
        m_lastTickNs = StallTracer::nowNs();
    }

    QTimer m_tick;
    QElapsedTimer m_sinceTick;
    qint64 m_cpuAtTick = 0;
    qint64 m_longestNs = 0;
    qint64 m_longestCpuNs = 0;
    std::atomic<qint64> m_lastTickNs {0};
    StallTracer m_tracer {m_lastTickNs};
};
