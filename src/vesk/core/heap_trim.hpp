#pragma once

// Handing freed heap pages back to the system between large pieces of work.

namespace vesk {

// glibc's malloc_trim(0), one call at a time in the whole process. Under an
// allocator that replaces glibc's (a preloaded one, a sanitizer's), the first
// trim is what sets glibc's own arenas up, and two threads doing that at once
// corrupt them: the process dies in the trim or when a thread exits.
void trim_heap();

}  // namespace vesk
