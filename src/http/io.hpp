// Event loops and the threads that run them, and the bridge from contexts into them.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace lorn::http {

namespace asio = boost::asio;

// A few event loops, one thread each, as in a server of worker processes: a connection lives on
// one loop from accept to close, so its reads, writes and handler run without handing work
// between threads, and each thread waits on its own poll set. The loops run from construction
// until the pool goes; its destructor stops them and joins their threads, and work still queued
// then is destroyed unrun.
class IoPool {
 public:
  // threads == 0: one per core, at least two and at most four.
  explicit IoPool(unsigned threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The first loop: listeners, timers and shared clients live there.
  asio::io_context& main() { return *loops_.front(); }
  // The loops in turn: where an accepted connection lives.
  asio::io_context& next();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

// Whether the caller is a thread of any IoPool (and must not block waiting for one).
bool onIoThread();

// Completes when ctx ends or when the awaiting coroutine's operation is cancelled.
asio::awaitable<void> waitContext(const Context& ctx);

// Logs "<what>: exception escaped: <text>" for a task whose exception nobody awaited. A detached
// task's exception would vanish unseen, and whatever cleaning up it skipped with it.
void logEscaped(std::string_view what, std::exception_ptr e);

// The one way to start a task that nobody awaits: on ex, with an escaped exception logged under
// `what` (logEscaped).
template <class Executor>
void spawn(const Executor& ex, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (e) logEscaped(what, e);
  });
}

// The one shape of a per-operation time limit: op, unless the deadline passes first; then op is
// cancelled (terminal), awaited to its end, and the result is empty. op must honour cancellation:
// an operation that ignores it holds the caller until it completes by itself.
template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> op,
                                               std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  static_assert(!std::is_void_v<T>, "an operation under a deadline returns what it did");
  if (deadline == std::chrono::steady_clock::time_point::max()) co_return co_await std::move(op);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

}  // namespace lorn::http
