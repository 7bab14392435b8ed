#pragma once

namespace corvan {

// Hands memory that has been freed back to the system, on a pool thread, at most once every few seconds
// (calls in between do nothing). A sync of a large library frees far more than it keeps: pages of events
// parsed on workers, blobs opened and sealed, lists of 100k records replaced. The allocator keeps such
// memory resident in the arenas of the threads that used it (over 400 MB at 100k tracks) unless told.
// Under jemalloc (the player's own programs) it does nothing: jemalloc returns such pages itself.
void releaseFreedMemorySoon();

}  // namespace corvan
