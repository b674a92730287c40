// HTTP/1.1 server on a listener of ours: per-request header time limit, a progress limit for
// writing answers, graceful and immediate shutdown, early flushing for event streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "http/io.hpp"
#include "http/listener.hpp"

namespace lorn::http {

namespace beast = boost::beast;

// One request and its response, handed to the handler. The response is buffered until the handler
// flushes or writes more than a small buffer; a response finished within the buffer gets a
// Content-Length, a longer one is sent chunked.
class Exchange {
 public:
  virtual ~Exchange() = default;

  // The request.
  virtual std::string_view method() const = 0;
  virtual beast::http::verb verb() const = 0;
  // The Host header as received (for an absolute-form target, the target's authority).
  virtual std::string_view host() const = 0;
  // The target's path, percent-decoded, without the query.
  virtual const std::string& path() const = 0;
  virtual std::string_view rawQuery() const = 0;
  // The target in origin form as received, still percent-encoded: "/a%20b?x=1" (for an
  // absolute-form target, its path and query).
  virtual std::string_view target() const = 0;
  virtual const beast::http::fields& requestHeader() const = 0;
  // Reads the request body: up to out.size() bytes, 0 at its end. Answers "Expect: 100-continue"
  // on the first read. An error when the client breaks off or frames the body wrongly.
  virtual asio::awaitable<Result<std::size_t>> readBody(std::span<char> out) {
    (void)out;
    co_return 0;
  }

  // The response. header() may be changed until the header has been sent.
  virtual beast::http::fields& header() = 0;
  virtual void writeHeader(unsigned status) = 0;
  virtual asio::awaitable<void> writeBytes(std::span<const char> bytes) = 0;
  // The text must stay alive until the write has been awaited.
  asio::awaitable<void> write(std::string_view text) {
    return writeBytes(std::span<const char>(text.data(), text.size()));
  }
  // Writes length bytes of the open file fd from offset as body, letting the kernel copy them
  // where it can; false when the file could not be read to the end.
  virtual asio::awaitable<bool> sendFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Gives up on the response: the connection is reset rather than ended, so that the client
  // cannot take a cut-off body for a whole one.
  virtual void abort() {}
  // Sends what is buffered now; false when the client cannot be reached.
  virtual asio::awaitable<bool> flush() = 0;
  // Completes when the client has closed the connection or ctx ended.
  virtual asio::awaitable<void> waitGone(const Context& ctx) = 0;
  virtual bool headerSent() const = 0;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// A plain-text error answer: the status, "text/plain; charset=utf-8", nosniff, no Content-Length,
// and the message with a line feed as body.
asio::awaitable<void> writeError(Exchange& ex, unsigned status, std::string_view message);

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    // Limit for reading one request's header; zero for none.
    std::chrono::milliseconds headerTimeout{0};
    // Limit for waiting for the next request on a kept-alive connection; zero for none.
    std::chrono::milliseconds idleTimeout{0};
    // Connections served at once. At the limit a new connection takes the place of an idle
    // kept-alive one, or else of one whose answer the client has taken nothing of the longest, or
    // is closed at once when there is neither. Zero: defaultConnectionLimit().
    std::size_t maxConnections = 0;
    // How long shutdown() lets requests in progress finish before it closes their connections.
    std::chrono::milliseconds shutdownDeadline{2000};
    // How long a write of an answer may go without the client taking a byte of it before the
    // connection is closed; zero for none. Without it a client that never reads holds its
    // connection, and with enough of them the connection limit, for as long as it likes.
    std::chrono::milliseconds writeTimeout{30000};
    // The clock the idle limit and the shutdown deadline go by, which must outlive the server;
    // null for the steady clock. The header and write limits are the stream's own timers, and the
    // idle sweep looks at the clock on a timer of its own.
    const Clock* clock = nullptr;
  };

  // Connections are spread over the pool's loops.
  static std::shared_ptr<Server> create(IoPool& pool, Handler handler, Options options);
  ~Server();

  // Accepts connections on the listener until shut down; returns at once.
  void serve(std::shared_ptr<Listener> listener);
  // Stops accepting, closes idle connections, waits for requests in progress to be answered,
  // and closes whatever is still open when the shutdown deadline has passed.
  void shutdown();
  // Stops accepting and closes every connection now.
  void close();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lorn::http
