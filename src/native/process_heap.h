#pragma once

namespace corvan {

// Sets up the C library's allocator for a process whose event loop lets go of large lists that workers
// free (see process_heap.cpp). Called once at start, before the first window; the benchmarks that measure
// the event loop call it as the shell does.
void configureProcessHeap();

}  // namespace corvan
