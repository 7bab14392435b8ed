#include "process_heap.h"

#include <malloc.h>

namespace corvan {

void configureProcessHeap()
{
    // glibc keeps small freed blocks in "fast bins" without merging them, and merges all of an arena's
    // at once on the next large request or large free (malloc_consolidate). After a library's 100k
    // records were let go of (a storage switch, a reload after a scan), the event loop's arena holds
    // hundreds of thousands of such blocks, and the merge runs inside whatever the loop allocates or
    // frees next: 20 to 40 ms without a frame. Without fast bins a block is merged when it is freed, by
    // the thread that frees it (a worker, for the large lists); small requests are still served by the
    // per-thread caches.
    // (The player's programs run on jemalloc, see src/shell/allocator.cpp; this holds for whatever else
    // runs the library on glibc's allocator.)
    mallopt(M_MXFAST, 0);
}

}  // namespace corvan
