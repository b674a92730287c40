#include "base/memory.hpp"

#if defined(__GLIBC__) && !defined(__APPLE__)
#include <malloc.h>
#endif

namespace lorn {

void releaseFreeMemory() {
#if defined(__GLIBC__) && !defined(__APPLE__)
  ::malloc_trim(0);
#endif
}

void CrowdMemory::opened() {
  const std::size_t now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void CrowdMemory::closed() {
  const std::size_t now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  // Only the close that takes the peak down releases; others racing it see the new peak.
  while (peak >= crowd_ && now <= peak / 4) {
    if (peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
      release_();
      return;
    }
  }
}

}  // namespace lorn
