#include "http/session_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <vector>

#include "http/io.hpp"

namespace lorn::http {

struct SessionGroup::State {
  struct Task {
    explicit Task(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::cancellation_signal signal;
    asio::any_io_executor executor;
    // Set on the task's executor when it has completed, which is where the signal is emitted:
    // an emission that arrives later finds nothing to cancel.
    bool ended = false;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::list<std::shared_ptr<Task>> tasks;
  bool stopping = false;
};

SessionGroup::SessionGroup() : state_(std::make_shared<State>()) {}

SessionGroup::~SessionGroup() = default;

namespace {

// Counts a task in its group for as long as it lives: dropped when the task's completion handler
// goes, whether it ran or was destroyed unrun with its loop.
template <class State, class Iterator>
class Membership {
 public:
  Membership(std::shared_ptr<State> state, Iterator at) : state_(std::move(state)), at_(at) {}
  Membership(Membership&& other) noexcept : state_(std::move(other.state_)), at_(other.at_) {}
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  Membership& operator=(Membership&&) = delete;
  ~Membership() {
    if (!state_) return;
    (*at_)->ended = true;
    std::lock_guard lock(state_->mu);
    state_->tasks.erase(at_);
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
  Iterator at_;
};

}  // namespace

bool SessionGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task,
                         std::string what) {
  auto t = std::make_shared<State::Task>(ex);
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  Membership member(state_, state_->tasks.insert(state_->tasks.end(), t));
  // Queued under the mutex, so before any emission that can see the task; started from ex
  // itself, so its first steps (where it chooses what it lets in) run in that same handler, ahead
  // of every emission.
  asio::post(ex, [t, task = std::move(task), member = std::move(member),
                  what = std::move(what)]() mutable {
    asio::co_spawn(t->executor, std::move(task),
                   asio::bind_cancellation_slot(
                       t->signal.slot(),
                       [member = std::move(member), what = std::move(what)](std::exception_ptr e) {
                         if (e) logEscaped(what, e);
                       }));
  });
  return true;
}

void SessionGroup::emit(asio::cancellation_type type) {
  std::vector<std::shared_ptr<State::Task>> current;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    current.assign(state_->tasks.begin(), state_->tasks.end());
  }
  // A signal may only be emitted where its task runs.
  for (auto& t : current) {
    asio::post(t->executor, [t, type] {
      if (!t->ended) t->signal.emit(type);
    });
  }
}

std::size_t SessionGroup::size() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

bool SessionGroup::waitEnded(const Clock& clock, Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  while (!state_->tasks.empty()) {
    if (clock.now() >= until) return false;
    clock.waitUntil(lock, state_->cv, until);
  }
  return true;
}

}  // namespace lorn::http
