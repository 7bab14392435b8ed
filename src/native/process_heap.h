#pragma once

namespace corvan {

// Sets up the C library's allocator for a process whose event loop lets go of large lists that workers
// free, and gives memory freed in bulk back to the system (see process_heap.cpp). Called once at start,
// after the application object exists and before the first window; the benchmarks that measure the
// event loop or memory call it as the shell does.
void configureProcessHeap();

}  // namespace corvan
