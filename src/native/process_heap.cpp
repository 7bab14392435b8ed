#include "process_heap.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <atomic>

#include <malloc.h>

namespace corvan {

namespace {

// Freed memory the arenas may keep before it is handed back, and how often that is looked at.
constexpr size_t kRetainedFreeBytes = size_t(64) * 1024 * 1024;
constexpr int kCheckIntervalMs = 5000;

std::atomic<bool> trimming {false};

void trimWhenMuchIsFree()
{
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks > kRetainedFreeBytes) {
        malloc_trim(0);
    }
    trimming = false;
}

}  // namespace

void configureProcessHeap()
{
    // glibc keeps small freed blocks in "fast bins" without merging them, and merges all of an arena's
    // at once on the next large request or large free (malloc_consolidate). After a library's 100k
    // records were let go of (a storage switch, a reload after a scan), the event loop's arena holds
    // hundreds of thousands of such blocks, and the merge runs inside whatever the loop allocates or
    // frees next: 20 to 40 ms without a frame. Without fast bins a block is merged when it is freed, by
    // the thread that frees it (a worker, for the large lists); small requests are still served by the
    // per-thread caches.
    mallopt(M_MXFAST, 0);

    // A library read on a worker leaves its records' memory in that worker's arena when it is replaced,
    // in holes that the arena never hands back by itself: after a few switches between two storages of
    // 100k tracks, over 400 MB of a 650 MB process are free but kept. Every few seconds a pool thread
    // looks, and when much is free returns its pages to the system (malloc_trim, which also walks the
    // arenas under their locks: never on the event loop).
    if (QCoreApplication::instance() == nullptr) {
        return;
    }
    auto* check = new QTimer(QCoreApplication::instance());
    check->setInterval(kCheckIntervalMs);
    QObject::connect(check, &QTimer::timeout, [] {
        if (!trimming.exchange(true)) {
            QThreadPool::globalInstance()->start(trimWhenMuchIsFree);
        }
    });
    check->start();
}

}  // namespace corvan
