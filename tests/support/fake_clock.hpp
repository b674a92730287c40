// A clock that stands still until the test moves it, for deadlines without sleeping for them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace lorn::test {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary point well past the steady clock's epoch.
  FakeClock() : now_(time_point(std::chrono::hours(24))) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point when) const override {
    std::list<Waiter>::iterator at;
    {
      std::lock_guard own(mu_);
      if (now_ >= when) return;
      at = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv, when});
      changed_.notify_all();
    }
    // Woken by a notification of its own or by advance(), which takes the waiter's mutex before
    // it notifies, so neither can slip in between the check above and this wait.
    cv.wait(lock);
    std::lock_guard own(mu_);
    waiters_.erase(at);
  }

  // Moves time on and wakes every waiter.
  void advance(duration by) {
    std::list<Waiter> current;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      current = waiters_;
    }
    for (const auto& w : current) {
      std::lock_guard lock(*w.mu);
      w.cv->notify_all();
    }
  }

  // Waits, up to `patience` of real time, until something waits for a point later than now, and
  // moves time on to the earliest such point; the time moved, or nothing when nobody waited.
  std::optional<duration> advanceToNextWait(
      std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::optional<time_point> next;
    {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, patience, [&] {
        next = earliestLocked();
        return next.has_value();
      });
      if (!next) return std::nullopt;
    }
    const auto by = *next - now();
    advance(by);
    return by;
  }

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    time_point when;
  };
  std::optional<time_point> earliestLocked() const {
    std::optional<time_point> earliest;
    for (const auto& w : waiters_) {
      if (w.when > now_ && (!earliest || w.when < *earliest)) earliest = w.when;
    }
    return earliest;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::list<Waiter> waiters_;
  time_point now_;
};

}  // namespace lorn::test
