// The player's allocator: jemalloc, linked into each program that runs the player (the shell and the
// benchmarks that measure it). glibc's allocator kept the freed memory of a large sync in fragmented
// arenas (a 100k-track first sync peaked at 550-830 MB), and handing it back (malloc_trim) holds an
// arena's lock for tens of milliseconds, which froze the event loop whenever it allocated meanwhile.
// jemalloc gives unused pages back from a background thread a second after they were freed, a few at a
// time.
//
// Read by jemalloc when it starts, before main: background purging on, dirty pages returned after 1 s,
// and no "muzzy" stage (MADV_FREE pages still count as resident until the kernel takes them).
extern "C" {
__attribute__((visibility("default"), used)) const char* malloc_conf
    = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
