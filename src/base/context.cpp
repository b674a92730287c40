#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lorn {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool deadlineExceeded = false;
  std::optional<Context::Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Registration parentLink;  // unregisters from the parent once this context is gone

  void end(bool byDeadline) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      deadlineExceeded = byDeadline;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    parentLink.reset();
  }
};

namespace {

// One thread ends every context whose deadline passes; contexts that end earlier leave their entry
// behind as an expired weak pointer.
class DeadlineThread {
 public:
  static DeadlineThread& instance() {
    static DeadlineThread* t = new DeadlineThread();  // lives for the whole process
    return *t;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      lock.unlock();
      if (state) state->end(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

}  // namespace
}  // namespace detail

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (auto state = state_.lock(); state && id_ != 0) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() { return Context(nullptr); }

std::pair<Context, CancelFn> Context::withCancel() const {
  auto child = std::make_shared<detail::ContextState>();
  if (state_) {
    child->deadline = deadline();
    std::weak_ptr<detail::ContextState> weak = child;
    child->parentLink = onDone([weak] {
      if (auto c = weak.lock()) {
        // The parent's reason is the child's reason. The deadline is read under the child's
        // mutex: withDeadline may be setting it on another thread as the parent ends.
        bool expired;
        {
          std::lock_guard lock(c->mu);
          expired = c->deadline && Clock::now() >= *c->deadline;
        }
        c->end(expired);
      }
    });
  }
  std::weak_ptr<detail::ContextState> weak = child;
  CancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->end(false);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFn> Context::withDeadline(Clock::time_point when) const {
  auto [ctx, cancel] = withCancel();
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || when < *ctx.state_->deadline) ctx.state_->deadline = when;
  }
  if (!ctx.done()) detail::DeadlineThread::instance().add(when, ctx.state_);
  return {ctx, cancel};
}

std::pair<Context, CancelFn> Context::withTimeout(std::chrono::milliseconds limit) const {
  return withDeadline(Clock::now() + limit);
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

Error Context::err() const {
  if (state_) {
    std::lock_guard lock(state_->mu);
    if (state_->deadlineExceeded) {
      return Error::fromSystem(std::make_error_code(std::errc::timed_out), {})
          .rewrite("context deadline exceeded");
    }
  }
  return Error("context canceled");
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::wait() const {
  if (!state_) {
    // Waiting on a context that never ends is a programming error; block as asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

bool Context::sleepFor(std::chrono::milliseconds duration) const {
  if (!state_) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_for(lock, duration, [&] { return state_->ended; });
}

Registration Context::onDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace lorn
