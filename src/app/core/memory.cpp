#include "core/memory.h"

#include "core/worker.h"

#include <QThreadPool>

#include <atomic>
#include <chrono>

#include <dlfcn.h>
#include <malloc.h>

namespace corvan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMinimumGap = std::chrono::seconds(2);

std::atomic<bool> g_running {false};
std::atomic<Clock::rep> g_lastStart {0};

}  // namespace

void releaseFreedMemorySoon()
{
    // jemalloc (the player's allocator) gives freed pages back by itself, from a thread of its own.
    static const bool ownPurging = dlsym(RTLD_DEFAULT, "mallctl") != nullptr;
    if (ownPurging) {
        return;
    }
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep last = g_lastStart.load();
    if (last != 0 && now - last < std::chrono::duration_cast<Clock::duration>(kMinimumGap).count()) {
        return;
    }
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true)) {
        return;
    }
    g_lastStart = now;
    workerPool().start([] {
        // glibc walks every arena and gives back the whole pages of its free chunks.
        malloc_trim(0);
        g_running = false;
    });
}

}  // namespace corvan
