#include "base/wait_group.hpp"

#include <iterator>
#include <system_error>

namespace lorn {

void TaskGroup::reapLocked(std::list<Task>& reaped) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) reaped.splice(reaped.end(), tasks_, it);
    it = next;
  }
}

Result<void> TaskGroup::start(std::function<void()> fn) {
  std::list<Task> reaped;
  {
    std::lock_guard lock(mu_);
    reapLocked(reaped);
    auto& task = tasks_.emplace_back();
    try {
      // The task is listed before its thread runs; it marks itself under the same mutex.
      task.thread = std::thread([this, &task, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(mu_);
        task.finished = true;
      });
    } catch (const std::system_error& e) {
      tasks_.pop_back();
      return fail(Error::fromSystem(e.code(), "start task"));
    }
  }
  // Joined outside the mutex: a finished task may still be taking it on its way out.
  for (auto& t : reaped) t.thread.join();
  return {};
}

void TaskGroup::wait() {
  for (;;) {
    std::list<Task> one;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      one.splice(one.end(), tasks_, tasks_.begin());
    }
    one.front().thread.join();
  }
}

bool Signal::close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

}  // namespace lorn
