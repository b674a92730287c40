#include "http/io.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace lorn::http {

namespace {

thread_local bool onPoolThread = false;

}  // namespace

IoPool::IoPool(unsigned threads) {
  const unsigned n =
      threads != 0 ? threads : std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) {
    // A hint of one thread still allows work posted from elsewhere (other loops, callers).
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) {
    threads_.emplace_back([io = loop.get()] {
      onPoolThread = true;
      io->run();
    });
  }
}

IoPool::~IoPool() {
  for (auto& guard : guards_) guard.reset();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  // Work still queued (the frames of connections nobody closed) is destroyed with its loop, and may
  // own sockets and timers of the first loop (the proxy's origin connections, a server's sweep):
  // the first loop goes last.
  while (!loops_.empty()) loops_.pop_back();
}

asio::io_context& IoPool::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

bool onIoThread() { return onPoolThread; }

asio::awaitable<void> waitContext(const Context& ctx) {
  // The caller runs on one loop's thread (or a strand), so the cancel posted below cannot
  // overtake async_wait.
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  Registration reg = ctx.onDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (ctx.done()) co_return;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace lorn::http

namespace lorn::http {

void logEscaped(std::string_view what, std::exception_ptr e) {
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  logLine(std::string(what) + ": exception escaped: " + text);
}

}  // namespace lorn::http
