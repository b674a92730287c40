#include "base/context.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lorn {
namespace detail {

struct DeadlineQueue;

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool deadlineExceeded = false;
  std::optional<Context::Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<DeadlineQueue> timers;  // the root's, shared by every descendant
  // Unregisters from the parent once this context is gone. Guarded by mu: the parent may end
  // this context on another thread while withCancel is still storing it.
  Registration parentLink;

  void end(bool byDeadline) {
    std::map<std::uint64_t, std::function<void()>> run;
    Registration link;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      deadlineExceeded = byDeadline;
      run.swap(callbacks);
      link = std::move(parentLink);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // Outside mu: unregistering takes the parent's mutex, which a parent ending holds while it
    // calls into this context.
    link.reset();
  }
};

// The deadlines of one Timers, ended in time order by its thread. Contexts that end earlier leave
// their entry behind as an expired weak pointer. Shared with every context that may add to it, so
// a context that outlives the thread adds to a queue nobody serves rather than to freed memory.
struct DeadlineQueue {
  explicit DeadlineQueue(const lorn::Clock& c) : clock(c) {}
  const lorn::Clock& clock;
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> entries;
  bool stopped = false;

  void add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      entries.emplace(when, std::move(state));
    }
    cv.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
      entries.clear();
    }
    cv.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (entries.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = entries.begin();
      // A copy: the wait lets go of the lock, and stop() may free the entry meanwhile.
      if (const auto when = first->first; clock.now() < when) {
        clock.waitUntil(lock, cv, when);
        continue;
      }
      auto state = first->second.lock();
      entries.erase(first);
      lock.unlock();
      // The last reference may go here, and with it the context's callbacks: outside the lock.
      if (state) state->end(true);
      state.reset();
      lock.lock();
    }
  }
};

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

Timers::Timers(const lorn::Clock& clock) : queue_(std::make_shared<detail::DeadlineQueue>(clock)) {
  thread_ = std::thread([queue = queue_] { queue->run(); });
}

Timers::~Timers() {
  queue_->stop();
  thread_.join();
}

Context Timers::background() const {
  auto root = std::make_shared<detail::ContextState>();
  root->timers = queue_;
  return Context(std::move(root));
}

ContextScope Context::withCancel() const {
  auto child = std::make_shared<detail::ContextState>();
  if (state_) {
    child->timers = state_->timers;
    child->deadline = deadline();
    std::weak_ptr<detail::ContextState> weak = child;
    Registration link = onDone([weak] {
      if (auto c = weak.lock()) {
        // The parent's reason is the child's reason. The deadline is read under the child's
        // mutex: withDeadline may be setting it on another thread as the parent ends.
        bool expired;
        {
          std::lock_guard lock(c->mu);
          expired = c->deadline && c->timers->clock.now() >= *c->deadline;
        }
        c->end(expired);
      }
    });
    // The parent may already have ended the child, at once on this thread or on another one
    // since onDone returned; then there is nothing left to unregister and `link` goes here.
    std::lock_guard lock(child->mu);
    if (!child->ended) child->parentLink = std::move(link);
  }
  std::weak_ptr<detail::ContextState> weak = child;
  CancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->end(false);
  };
  return ContextScope(Context(child), cancel);
}

ContextScope Context::withDeadline(Clock::time_point when) const {
  ContextScope scope = withCancel();
  const auto& state = scope.context().state_;
  if (!state->timers) {
    // Nothing would ever end it: a silent hang later is worse than a loud stop now.
    std::fputs("a deadline was set below a context that no Timers made\n", stderr);
    std::abort();
  }
  {
    std::lock_guard lock(state->mu);
    if (!state->deadline || when < *state->deadline) state->deadline = when;
  }
  if (!scope.context().done()) state->timers->add(when, state);
  return scope;
}

ContextScope Context::withTimeout(std::chrono::milliseconds limit) const {
  return withDeadline(now() + limit);
}

Context::Clock::time_point Context::now() const {
  return state_ && state_->timers ? state_->timers->clock.now() : Clock::now();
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
  return Error(ErrorKind::cancelled, "context canceled");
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
  if (!state_->timers) {
    std::unique_lock lock(state_->mu);
    return !state_->cv.wait_for(lock, duration, [&] { return state_->ended; });
  }
  // The Timers' thread ends the nap by the one clock every deadline goes by.
  auto [nap, cancel] = withTimeout(duration);
  nap.wait();
  return !done();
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
