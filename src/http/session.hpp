// Private to src/http (and its tests): one server connection from accept to close, and the
// request rules it applies before a handler sees the request.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_state.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "http/parse.hpp"
#include "http/server.hpp"

namespace lorn::http {

class Session;

// What a session needs of the server that accepted it, and no more.
//
// The contract: the server admits a session into its registry before it runs it (one it does
// not admit is never run), and the session calls leave() exactly once, after it has closed its
// connection, as the last thing it does, on every way out; the server forgets it then. The host
// is held by every session it admitted, so it outlives them, and its handler with it. handle(),
// headerTimeout() and writeTimeout() are called on the session's loop, any number of times.
//
// The server stops a session through the session's cancellation signal: total asks it to serve no
// further request (an idle connection closes at once, a busy one answers with "Connection: close"
// and closes after the answer), terminal to close now.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual asio::awaitable<void> handle(Exchange& ex) = 0;
  // Limit for reading one request's header; zero for none.
  virtual std::chrono::milliseconds headerTimeout() const = 0;
  // Limit for a write to make progress; zero for none.
  virtual std::chrono::milliseconds writeTimeout() const = 0;
  // The clock idle times are measured by; null for the steady clock.
  virtual const Clock* idleClock() const { return nullptr; }
  virtual void leave(const std::shared_ptr<Session>& session) = 0;
};

// How the request's body is framed: empty when the body can be read, otherwise the answer that
// rejects the request (the connection closes after it).
std::string_view framingError(const beast::http::request_parser<beast::http::buffer_body>& parser);

// Whether a request body left unread by the handler is read and dropped so that the connection
// can serve the next request; false when the connection closes after the answer instead (a
// chunked body, or one too long to be worth reading).
bool bodyDiscardable(const beast::http::request_parser<beast::http::buffer_body>& parser);

// Whether a Host field's value is a valid one: uri-host [":" port] (RFC 9110 7.2), possibly empty.
bool validHost(std::string_view value);

// Prepares the request line at the buffer's start for the parser: drops one empty line before it
// and takes a later HTTP/1 minor version ("HTTP/1.2") for 1.1, the highest we speak. false while
// the buffer does not hold the whole request line yet.
bool prepareRequestLine(beast::flat_buffer& buffer, bool& skippedEmptyLine);

// One connection: reads requests, hands them to the host's handler, keeps the connection alive
// between them while it may.
//
// Its idle and stuck bookkeeping is for the server: idleSince(), stuckSince() and takeForEviction()
// may be called from any thread (they only read and swap atomics); the close and evict calls run
// on the session's loop (post them to executor()).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<SessionHost> host, tcp::socket socket)
      : host_(std::move(host)),
        idleClock_(host_->idleClock()),
        stream_(std::move(socket)),
        buffer_(kMaxBufferedBytes),
        idleSince_(idleNow()) {}

  // Serves requests until the connection is to close, closes it, and leaves the host.
  asio::awaitable<void> run();

  // Runs on the session's loop.
  void closeIfIdle(bool idleOnly) {
    if (idleOnly && !idle_.load(std::memory_order_relaxed)) return;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Runs on the session's loop: closes the connection if it has waited for a request since
  // before `cutoff` (a count of the host's idle clock) and still does.
  void closeIfIdleSince(std::chrono::steady_clock::rep cutoff) {
    if (idle_.load(std::memory_order_relaxed) &&
        idleSince_.load(std::memory_order_relaxed) <= cutoff) {
      closeIfIdle(true);
    }
  }
  // Runs on the session's loop. A connection whose request arrived meanwhile, or whose client took
  // some of its answer meanwhile, is spared, and may give way later.
  void evict() {
    if (idle_.load(std::memory_order_relaxed) ||
        stuckSince_.load(std::memory_order_relaxed) != kNotStuck) {
      closeIfIdle(false);
    } else {
      evicted_.store(false, std::memory_order_relaxed);
    }
  }

  // Since when the connection waits for a request; nullopt while it is serving one.
  std::optional<std::chrono::steady_clock::rep> idleSince() const {
    if (!idle_.load(std::memory_order_relaxed) || evicted_.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    return idleSince_.load(std::memory_order_relaxed);
  }
  // Since when the connection waits for its client to take a byte of an answer; nullopt while it
  // does not.
  std::optional<std::chrono::steady_clock::rep> stuckSince() const {
    const auto since = stuckSince_.load(std::memory_order_relaxed);
    if (since == kNotStuck || evicted_.load(std::memory_order_relaxed)) return std::nullopt;
    return since;
  }
  // Marks the connection as the one to close to make room; false if another accept took it.
  bool takeForEviction() { return !evicted_.exchange(true); }

  // For the response writer, on the session's loop.
  beast::tcp_stream& stream() { return stream_; }
  // Every read of the client's bytes goes through here: up to buffer.size() bytes, eof once the
  // client has ended its side, and eof again at once on every read after that. Asio would not try
  // the socket again: after a read that came back empty it waits until the socket reports
  // readiness anew, which one whose client has already ended may never do, and the read lasts
  // until a timer (the header limit, the linger limit) or the server's close ends it.
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, boost::system::error_code& ec);
  beast::flat_buffer& buffer() { return buffer_; }
  // Whether the server has asked the connection to end (total or terminal), as the session's
  // cancellation state cs tells now or told while the connection waited for this request: no
  // further request is served, and an answer whose header has not gone out closes the connection.
  bool stopping(const asio::cancellation_state& cs) const {
    return stopRequested_ || cs.cancelled() != asio::cancellation_type::none;
  }
  // Writes first, then second, whole; false when the connection failed or the client took
  // nothing for the write limit.
  asio::awaitable<bool> write(std::string_view first, std::string_view second = {});
  // Waits until the socket takes bytes again; false when it failed or the write limit passed.
  // The limit counts from the first wait since the client last took a byte (madeProgress()).
  asio::awaitable<bool> waitWritable();
  void madeProgress() { stuckSince_.store(kNotStuck, std::memory_order_relaxed); }

 private:
  asio::awaitable<bool> serveOne(bool first);
  asio::awaitable<bool> discardBody(beast::http::request_parser<beast::http::buffer_body>& parser);

  // An answer to a request that never reaches the handler; the connection closes after it.
  asio::awaitable<void> reject(std::string_view answer);
  // Reads the request line whole into the buffer, under the header limit; false when the
  // connection is to close (the answer, if any, has been sent).
  asio::awaitable<bool> readRequestLine(bool& timed);
  // Before closing a connection that may have unread request bytes: ends our side, then reads and
  // drops what the client still sends, for a bounded time and amount, so that the close does not
  // reset the connection and take the answer with it.
  asio::awaitable<void> linger();

  static constexpr std::chrono::steady_clock::rep kNotStuck = 0;

  std::chrono::steady_clock::rep idleNow() const {
    return (idleClock_ ? idleClock_->now() : std::chrono::steady_clock::now())
        .time_since_epoch()
        .count();
  }

  std::shared_ptr<SessionHost> host_;
  const Clock* idleClock_;
  beast::tcp_stream stream_;
  // Bounded: a header, or a chunk line, that never ends fails the read instead of growing.
  beast::flat_buffer buffer_;
  // Waiting for a request: between requests, or before the first. Read by other loops when
  // they look for a connection to make room.
  std::atomic<bool> idle_{true};
  std::atomic<std::chrono::steady_clock::rep> idleSince_;
  std::atomic<bool> evicted_{false};
  // Since when a write waits for the client to take bytes; kNotStuck while none does.
  std::atomic<std::chrono::steady_clock::rep> stuckSince_{kNotStuck};
  // The connection is to linger before it closes.
  bool linger_ = false;
  // A read returned the client's end: nothing more is to come from it.
  bool ended_ = false;
  // The server asked the connection to end while it waited for the request in hand; the
  // cancellation state that told it was replaced since.
  bool stopRequested_ = false;
};

}  // namespace lorn::http
