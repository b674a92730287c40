// The time that deadlines are measured in, so that a test can make it pass at will.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lorn {

// Monotonic time, and waiting for a point of it. Production runs on the steady clock alone
// (steadyClock()); a test hands its own to whatever measures deadlines (Timers, a server's
// Options) and moves it on instead of sleeping.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits on cv, whose mutex lock holds, until it is notified or `when` has come by this clock;
  // it may also return early, as condition variables do, so callers wait in a loop.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point when) const = 0;
};

// std::chrono::steady_clock, and condition variables' own timed waits.
const Clock& steadyClock();

}  // namespace lorn
