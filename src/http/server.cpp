#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "http/session.hpp"

namespace lorn::http {

struct Server::Impl : SessionHost, std::enable_shared_from_this<Server::Impl> {
  IoPool* pool = nullptr;  // outlives the server: its loops run every session
  Handler handler;
  Options options;
  std::size_t maxConnections = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool closed = false;
  // Either of the two above, readable without the mutex on every request.
  std::atomic<bool> stoppingFlag{false};
  std::vector<std::shared_ptr<Listener>> listeners;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  // What a crowd of connections leaves goes back to the system once it has gone.
  CrowdMemory memory;
  int acceptLoops = 0;

  asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
  // Closes kept-alive connections that have waited longer than the idle limit, until the server
  // stops. One timer for the server rather than one armed and cancelled on every request.
  static asio::awaitable<void> sweepIdle(std::weak_ptr<Impl> weak, std::chrono::milliseconds limit);
  // The session whose `since` lies furthest back, of those that have one; null when none has.
  // Called with the mutex held.
  template <class Since>
  std::shared_ptr<Session> longestWaiting(Since since) const {
    std::shared_ptr<Session> found;
    std::optional<std::chrono::steady_clock::rep> oldest;
    for (const auto& s : sessions) {
      const auto t = since(*s);
      if (t && (!oldest || *t < *oldest)) {
        oldest = t;
        found = s;
      }
    }
    return found;
  }
  // Counts the session in, making room at the limit; false when there is none.
  bool admit(const std::shared_ptr<Session>& session);
  void closeAll(bool idleOnly);
  // Waits until every session and accept loop has ended, at most until `until`.
  bool waitEnded(std::chrono::steady_clock::time_point until);

  // SessionHost
  asio::awaitable<void> handle(Exchange& ex) override { return handler(ex); }
  std::chrono::milliseconds headerTimeout() const override { return options.headerTimeout; }
  std::chrono::milliseconds writeTimeout() const override { return options.writeTimeout; }
  bool stopping() const override { return stoppingFlag.load(std::memory_order_acquire); }
  void leave(const std::shared_ptr<Session>& session) override {
    bool left = false;
    {
      std::lock_guard lock(mu);
      left = sessions.erase(session) == 1;
      cv.notify_all();
    }
    // Outside the mutex: giving memory back takes a while, and every connection needs the mutex.
    if (left) memory.closed();
  }
};

asio::awaitable<void> Server::Impl::acceptLoop(std::shared_ptr<Listener> listener) {
  auto self = shared_from_this();
  for (;;) {
    auto accepted = co_await listener->accept(pool->next().get_executor(), "http: ");
    {
      std::lock_guard lock(mu);
      if (shuttingDown || closed) break;
    }
    if (!accepted) break;  // the listener was closed
    tcp::socket socket = std::move(*accepted);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Answers are written with non-blocking calls first (ResponseWriter::raw); a socket that cannot
    // be switched over is not served rather than risk blocking an I/O thread.
    socket.non_blocking(true, ec);
    if (ec) continue;
    auto session = std::make_shared<Session>(self, std::move(socket));
    // At the limit and nothing idle to give way: the socket closes here, the client may retry.
    if (!admit(session)) continue;
    asio::co_spawn(session->executor(), session->run(), asio::detached);
  }
  std::lock_guard lock(mu);
  --acceptLoops;
  cv.notify_all();
}

asio::awaitable<void> Server::Impl::sweepIdle(std::weak_ptr<Impl> weak,
                                              std::chrono::milliseconds limit) {
  // A connection goes between limit and limit + period after its last request.
  const auto period = std::clamp<std::chrono::milliseconds>(
      limit / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (!self) co_return;
    const auto cutoff = (std::chrono::steady_clock::now() - limit).time_since_epoch().count();
    std::lock_guard lock(self->mu);
    if (self->closed || self->shuttingDown) co_return;
    for (const auto& s : self->sessions) {
      const auto since = s->idleSince();
      if (since && *since <= cutoff) {
        asio::post(s->executor(), [s, cutoff] { s->closeIfIdleSince(cutoff); });
      }
    }
  }
}

bool Server::Impl::admit(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu);
    if (sessions.size() >= maxConnections) {
      // Connections that wait for a request cost a client nothing to open and keep; the one
      // that has waited longest gives way (a new one may have its request on the way), so that
      // a heap of them never locks out a client with a request.
      victim = longestWaiting([](const Session& s) { return s.idleSince(); });
      // Without an idle one, a connection whose client has taken nothing of its answer for the
      // longest time gives way: a client that never reads would otherwise hold its place for as
      // long as the write limit allows, or for ever without one.
      if (!victim) victim = longestWaiting([](const Session& s) { return s.stuckSince(); });
      if (!victim || !victim->takeForEviction()) return false;
    }
    sessions.insert(session);
  }
  memory.opened();
  if (victim) asio::post(victim->executor(), [victim] { victim->evict(); });
  return true;
}

void Server::Impl::closeAll(bool idleOnly) {
  std::vector<std::shared_ptr<Session>> current;
  std::vector<std::shared_ptr<Listener>> toClose;
  {
    std::lock_guard lock(mu);
    current.assign(sessions.begin(), sessions.end());
    toClose = listeners;
  }
  // Outside the mutex: a listener's close waits for an I/O thread, and the I/O threads take the
  // mutex whenever a connection ends or an accept completes. Closing under it could leave both
  // sides waiting for each other.
  for (auto& l : toClose) l->close();
  for (auto& s : current) {
    asio::post(s->executor(), [s, idleOnly] { s->closeIfIdle(idleOnly); });
  }
}

bool Server::Impl::waitEnded(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, until, [&] { return sessions.empty() && acceptLoops == 0; });
}

std::shared_ptr<Server> Server::create(IoPool& pool, Handler handler, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->pool = &pool;
  impl->handler = std::move(handler);
  impl->options = options;
  impl->maxConnections =
      options.maxConnections > 0 ? options.maxConnections : defaultConnectionLimit();
  if (options.idleTimeout.count() > 0) {
    asio::co_spawn(pool.main(), Impl::sweepIdle(impl, options.idleTimeout), asio::detached);
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { close(); }

void Server::serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown || impl_->closed) return;
    impl_->listeners.push_back(listener);
    ++impl_->acceptLoops;
  }
  asio::co_spawn(listener->acceptor().get_executor(), impl_->acceptLoop(listener), asio::detached);
}

void Server::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
    impl_->stoppingFlag = true;
  }
  impl_->closeAll(true);
  // Sessions finishing a request close themselves once they see the flag; one whose client
  // stalls in the middle of a request would hold the launcher after its window has gone.
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.shutdownDeadline;
  if (impl_->waitEnded(deadline)) return;
  close();
  // Closed connections end their sessions at once, unless a handler waits for something else.
  // The sessions own what they use, so returning without them is safe.
  if (!impl_->waitEnded(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
    logLine("http: shutdown: connections still busy after the deadline");
  }
}

void Server::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stoppingFlag = true;
  }
  impl_->closeAll(false);
}

}  // namespace lorn::http
