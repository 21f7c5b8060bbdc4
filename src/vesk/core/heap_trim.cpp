/*
 * Releases unused malloc memory, with callers queuing on one static mutex.
 */
#include "vesk/core/heap_trim.hpp"

#include <malloc.h>

#include <mutex>

namespace vesk {

void trim_heap() {
  static std::mutex trimming;
  const std::lock_guard lock(trimming);
  malloc_trim(0);
}

}  // namespace vesk
