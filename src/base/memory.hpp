// Memory that a crowd of connections leaves behind, given back to the system once the crowd has
// gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace lorn {

// Returns the allocator's free pages to the system: glibc keeps what its arenas freed for reuse,
// so a burst of a thousand connections would otherwise set the resident size for the rest of the
// run. Elsewhere (macOS's allocator gives pages back by itself) it does nothing.
void releaseFreeMemory();

// Counts open connections, and gives freed memory back each time their number has fallen to a
// quarter of the highest it reached since the last time, where that was a crowd (at least
// `crowd`). A game's few connections never reach it; a burst's end does, once, rather than on
// every close. Safe from any thread.
class CrowdMemory {
 public:
  explicit CrowdMemory(std::size_t crowd = 64, std::function<void()> release = releaseFreeMemory)
      : crowd_(crowd), release_(std::move(release)) {}

  void opened();
  void closed();
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  const std::size_t crowd_;
  const std::function<void()> release_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace lorn
