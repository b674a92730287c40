#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "http/session.hpp"
#include "http/session_group.hpp"

namespace lorn::http {

struct Server::Impl : SessionHost, std::enable_shared_from_this<Server::Impl> {
  IoPool* pool = nullptr;  // outlives the server: its loops run every session
  Handler handler;
  Options options;
  std::size_t maxConnections = 0;
  std::mutex mu;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  // What a crowd of connections leaves goes back to the system once it has gone.
  CrowdMemory memory;
  // Every task of the server: sessions, accept loops and the idle sweep. Asking it to stop is
  // how the server stops; it takes no task after that.
  SessionGroup tasks;

  asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
  // Closes kept-alive connections that have waited longer than the idle limit, until the server
  // stops. One timer for the server rather than one armed and cancelled on every request.
  static asio::awaitable<void> sweepIdle(std::weak_ptr<Impl> weak, std::chrono::milliseconds limit);
  // Stops accepting and asks every task to stop: total lets requests in progress be answered,
  // terminal closes every connection now.
  void stop(asio::cancellation_type type);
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

  // SessionHost
  asio::awaitable<void> handle(Exchange& ex) override { return handler(ex); }
  std::chrono::milliseconds headerTimeout() const override { return options.headerTimeout; }
  std::chrono::milliseconds writeTimeout() const override { return options.writeTimeout; }
  const Clock* idleClock() const override { return options.clock; }
  const Clock& clock() const { return options.clock ? *options.clock : steadyClock(); }
  void leave(const std::shared_ptr<Session>& session) override {
    bool left = false;
    {
      std::lock_guard lock(mu);
      left = sessions.erase(session) == 1;
    }
    // Outside the mutex: giving memory back takes a while, and every connection needs the mutex.
    if (left) memory.closed();
  }
};

asio::awaitable<void> Server::Impl::acceptLoop(std::shared_ptr<Listener> listener) {
  auto self = shared_from_this();
  for (;;) {
    // A request to stop cancels the wait; the listener's close ends it too.
    auto accepted = co_await listener->accept(pool->next().get_executor(), "http: ");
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
    // Refused once the server is stopping: the connection closes unserved, as after a close.
    if (!tasks.spawn(session->executor(), session->run(), "http: session")) {
      leave(session);
      break;
    }
  }
}

asio::awaitable<void> Server::Impl::sweepIdle(std::weak_ptr<Impl> weak,
                                              std::chrono::milliseconds limit) {
  // Any request to stop ends the sweep: a stopping server has no kept-alive connections left to
  // watch.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation(),
                                                     asio::enable_total_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  // A connection goes between limit and limit + period after its last request.
  const auto period = std::clamp<std::chrono::milliseconds>(
      limit / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    const auto cutoff = (self->clock().now() - limit).time_since_epoch().count();
    std::lock_guard lock(self->mu);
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

void Server::Impl::stop(asio::cancellation_type type) {
  std::vector<std::shared_ptr<Listener>> toClose;
  {
    std::lock_guard lock(mu);
    toClose = listeners;
  }
  // Outside the mutex: a listener's close waits for an I/O thread, and the I/O threads take the
  // mutex whenever a connection ends or an accept completes. Closing under it could leave both
  // sides waiting for each other.
  for (auto& l : toClose) l->close();
  tasks.emit(type);
}

std::shared_ptr<Server> Server::create(IoPool& pool, Handler handler, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->pool = &pool;
  impl->handler = std::move(handler);
  impl->options = options;
  impl->maxConnections =
      options.maxConnections > 0 ? options.maxConnections : defaultConnectionLimit();
  if (options.idleTimeout.count() > 0) {
    impl->tasks.spawn(pool.main().get_executor(), Impl::sweepIdle(impl, options.idleTimeout),
                      "http: idle sweep");
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { close(); }

void Server::serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.push_back(listener);
  }
  // A stopping server refuses the loop; the listener stays its owner's to close.
  impl_->tasks.spawn(listener->acceptor().get_executor(), impl_->acceptLoop(listener),
                     "http: accept loop");
}

namespace {

// How long a close waits for its connections' sessions to end, in real time whatever the server's
// clock. Closed connections end them at once, unless a handler waits for something that does not
// hear the close.
constexpr std::chrono::seconds kCloseWait{1};

}  // namespace

void Server::shutdown() {
  // Idle connections close; sessions finishing a request close once their answer is out. One
  // whose client stalls in the middle of a request would hold the launcher after its window has
  // gone, hence the deadline.
  impl_->stop(asio::cancellation_type::total);
  const Clock& clock = impl_->clock();
  if (impl_->tasks.waitEnded(clock, clock.now() + impl_->options.shutdownDeadline)) return;
  impl_->stop(asio::cancellation_type::terminal);
  if (!impl_->tasks.waitEnded(steadyClock(), steadyClock().now() + kCloseWait)) {
    logLine("http: shutdown: connections still busy after the deadline");
  }
}

void Server::close() {
  impl_->stop(asio::cancellation_type::terminal);
  // Sessions use the loops and the handler's captures; whoever closes the server may take those
  // away next. On an I/O thread waiting could hold up the very sessions waited for.
  if (!onIoThread()) impl_->tasks.waitEnded(steadyClock(), steadyClock().now() + kCloseWait);
}

}  // namespace lorn::http
