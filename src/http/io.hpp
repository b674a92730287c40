// Event loops and the threads that run them, and the bridge from contexts into them.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <thread>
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

}  // namespace lorn::http
