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

namespace lorn::http {

namespace {

// One event loop per thread, as in a server of worker processes: a connection lives on one
// loop from accept to close, so its reads, writes and handler run without handing work between
// threads, and each thread waits on its own poll set.
struct Pool {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<unsigned> next{0};
  Pool() {
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      // A hint of one thread still allows work posted from elsewhere (other loops, callers).
      loops.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*loops.back()));
    }
    for (auto& loop : loops) {
      std::thread([io = loop.get()] {
        onPoolThread = true;
        io->run();
      }).detach();
    }
  }
  static thread_local bool onPoolThread;
};
thread_local bool Pool::onPoolThread = false;

Pool& pool() {
  static Pool* p = new Pool();  // lives for the whole process; its threads never end
  return *p;
}

}  // namespace

asio::io_context& ioContext() { return *pool().loops.front(); }

asio::io_context& connectionContext() {
  auto& p = pool();
  return *p.loops[p.next.fetch_add(1, std::memory_order_relaxed) % p.loops.size()];
}

bool onIoThread() { return Pool::onPoolThread; }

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
