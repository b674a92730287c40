// Tasks spawned together, each bound to a cancellation signal of its own: one call asks all of them
// to stop, in the strength the caller chooses, and a caller can wait for all of them to have ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.hpp"

namespace lorn::http {

namespace asio = boost::asio;

// The strengths, as a task sees them through `co_await asio::this_coro::cancellation_state`:
// total asks it to finish what it is doing and take on nothing more (a server's session answers
// the request in hand and closes); terminal asks it to end now (every operation it waits for is
// cancelled). A task sees total only when it lets it in (reset_cancellation_state with
// enable_total_cancellation); by default a coroutine sees terminal alone.
//
// The group's state is shared with its tasks, so a task may outlive the group that spawned it.
class SessionGroup {
 public:
  SessionGroup();
  ~SessionGroup();
  SessionGroup(const SessionGroup&) = delete;
  SessionGroup& operator=(const SessionGroup&) = delete;

  // Spawns task on ex, which must run one handler at a time (a loop of one thread or a strand):
  // the task's signal is emitted there. An exception that escapes the task is logged under `what`.
  // false, and the task is destroyed unrun, once the group has been asked to stop: a task that
  // starts after the request would never hear of it.
  bool spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what);

  // Emits type to every task that has not ended, each on its own executor, and takes no new task
  // from now on.
  void emit(asio::cancellation_type type);

  // Tasks spawned that have not ended.
  std::size_t size() const;

  // Blocks until every task has ended or `until` has come by clock; true when they all ended.
  // Must not be called on a thread that runs one of the tasks.
  bool waitEnded(const Clock& clock, Clock::time_point until) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lorn::http
