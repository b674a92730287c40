#include "base/wait_group.hpp"

#include <cstdlib>

namespace lorn {

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more done() than add(): a bug that must not go unnoticed
  // Notified under the lock: a waiter that then destroys the group cannot run before we let go.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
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
