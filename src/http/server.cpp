#include "http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "http/parse.hpp"
#include "http/target.hpp"

namespace lorn::http {

namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

bool bodyAllowed(unsigned status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The Date header's text, formatted once a second per thread rather than for every answer.
std::string_view httpDate() {
  thread_local std::time_t formatted = -1;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    formatted = now;
  }
  return text;
}

// Header values come from our own handlers, but a line break in one must never split the response.
void appendHeaderSafe(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out += value;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

constexpr std::size_t kBufferBeforeChunking = 8192;
// An unread request body up to this size is read and dropped so that the connection can serve
// the next request; a longer one is not worth it, the connection closes instead.
constexpr std::size_t kMaxDiscardedBody = 256 * 1024;
// How long dropping such a body may take: a client that stops in the middle of its body must not
// hold the connection (and a graceful shutdown) for ever.
constexpr std::chrono::seconds kDiscardLimit{5};
// A connection's read buffer up to this size stays with it between requests; a larger one, grown
// by a large header or body, is given back.
constexpr std::size_t kKeptBuffer = 4096;

// Answers for requests that never reach a handler; each closes the connection.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented";

// How the request's body is framed, by RFC 9112 section 6: a Transfer-Encoding whose last coding
// is not chunked leaves the body's length unknown, and a server must answer 400 and close rather
// than guess (taking it as no body would answer a request hidden in the body). Codings other
// than chunked we cannot undo: 501. HTTP/1.0 knows no Transfer-Encoding, so one there is as
// faulty as an unknown length.
std::string_view framingError(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto& req = parser.get();
  if (req.find(bhttp::field::transfer_encoding) == req.end()) return {};
  if (!parser.chunked() || req.version() < 11) return kBadRequest;
  for (const auto& f : req) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    for (auto coding : bhttp::token_list{f.value()}) {
      if (!asciiIEquals(coding, "chunked")) return kNotImplemented;
    }
  }
  return {};
}

std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 16, 1024);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server internals

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  IoPool* pool = nullptr;  // outlives the server: its loops run every session
  Handler handler;
  Options options;
  std::size_t maxConnections = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool closed = false;
  // Either of the two above, readable without the mutex on every request.
  std::atomic<bool> stopping{false};
  std::vector<std::shared_ptr<Listener>> listeners;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  int acceptLoops = 0;

  asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
  // Closes kept-alive connections that have waited longer than the idle limit, until the server
  // stops. One timer for the server rather than one armed and cancelled on every request.
  static asio::awaitable<void> sweepIdle(std::weak_ptr<Impl> weak, std::chrono::milliseconds limit);
  // Counts the session in, making room at the limit; false when there is none.
  bool admit(const std::shared_ptr<Session>& session);
  void closeAll(bool idleOnly);
  // Waits until every session and accept loop has ended, at most until `until`.
  bool waitEnded(std::chrono::steady_clock::time_point until);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)), buffer_(kMaxBufferedBytes) {}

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
  // before `cutoff` (a steady clock count) and still does.
  void closeIfIdleSince(std::chrono::steady_clock::rep cutoff) {
    if (idle_.load(std::memory_order_relaxed) &&
        idleSince_.load(std::memory_order_relaxed) <= cutoff) {
      closeIfIdle(true);
    }
  }
  // Runs on the session's loop. A connection whose request arrived meanwhile is spared, and may
  // give way later.
  void evict() {
    if (idle_.load(std::memory_order_relaxed)) {
      closeIfIdle(true);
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
  // Marks the connection as the one to close to make room; false if another accept took it.
  bool takeForEviction() { return !evicted_.exchange(true); }

  // An answer to a request that never reaches the handler; the connection closes after it.
  asio::awaitable<void> reject(std::string_view answer) {
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(answer.data(), answer.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }

  bool shuttingDown() const { return server_->stopping.load(std::memory_order_acquire); }

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  // Bounded: a header, or a chunk line, that never ends fails the read instead of growing.
  beast::flat_buffer buffer_;
  // Waiting for a request: between requests, or before the first. Read by other loops when
  // they look for a connection to make room.
  std::atomic<bool> idle_{true};
  std::atomic<std::chrono::steady_clock::rep> idleSince_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> evicted_{false};

 private:
  asio::awaitable<bool> serveOne(bool first);
  asio::awaitable<bool> discardBody(bhttp::request_parser<bhttp::buffer_body>& parser);
};

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(Session& s, bhttp::request_parser<bhttp::buffer_body>& parser, Target target,
               std::string host)
      : s_(s), parser_(parser), target_(std::move(target)), host_(std::move(host)) {
    const auto& req = parser_.get();
    method_ = std::string(req.method_string());
    head_ = req.method() == bhttp::verb::head;
  }

  std::string_view method() const override { return method_; }
  bhttp::verb verb() const override { return parser_.get().method(); }
  std::string_view host() const override { return host_; }
  const std::string& path() const override { return target_.path; }
  std::string_view rawQuery() const override { return target_.query; }
  std::string_view target() const override { return target_.raw; }
  const bhttp::fields& requestHeader() const override { return parser_.get().base(); }

  bhttp::fields& header() override { return header_; }
  void writeHeader(unsigned status) override {
    if (status_ == 0 && !sent_) status_ = status;
  }
  bool headerSent() const override { return sent_; }

  asio::awaitable<void> writeBytes(std::span<const char> bytes) override {
    if (status_ == 0) status_ = 200;
    if (bytes.empty() || broken_) co_return;
    written_ += bytes.size();
    if (head_ || !bodyAllowed(status_)) co_return;  // counted, never sent
    pending_.append(bytes.data(), bytes.size());
    if (pending_.size() >= kBufferBeforeChunking) co_await send(false);
  }

  asio::awaitable<Result<std::size_t>> readBody(std::span<char> out) override {
    if (out.empty() || parser_.is_done()) co_return 0;
    boost::system::error_code ec;
    if (!continued_ && !sent_) {
      continued_ = true;
      auto expect = parser_.get().find(bhttp::field::expect);
      if (expect != parser_.get().end() && asciiIEquals(expect->value(), "100-continue")) {
        co_await raw("HTTP/1.1 100 Continue\r\n\r\n");
        if (broken_) co_return fail("read request body: client gone");
      }
    }
    auto& body = parser_.get().body();
    std::size_t got = 0;
    // Chunk headers parse without yielding bytes; read until some body arrives or it ends.
    while (got == 0 && !parser_.is_done()) {
      body.data = out.data();
      body.size = out.size();
      ec = co_await parseSome(s_.stream_, s_.buffer_, parser_);
      got = out.size() - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        reusable_ = false;
        co_return fail(Error::fromSystem(ec, "read request body"));
      }
    }
    co_return got;
  }

  asio::awaitable<bool> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (status_ == 0) status_ = 200;
    if (length == 0 || broken_) co_return true;
    if (head_ || !bodyAllowed(status_)) {
      written_ += length;
      co_return true;
    }
    // A small body rides in the header's write: one system call instead of two. It is read
    // straight behind what is buffered.
    if (!sent_ && pending_.size() + length <= kBufferBeforeChunking) {
      const std::size_t start = pending_.size();
      pending_.resize(start + length);
      std::size_t got = 0;
      while (got < length) {
        const ssize_t n = ::pread(fd, pending_.data() + start + got, length - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      pending_.resize(start + got);
      written_ += got;
      co_return got == length;
    }
    // The header and whatever is buffered go first; the kernel copy then suits a body of
    // declared length only, chunk framing goes the long way.
    co_await send(false);
    if (broken_) co_return true;
    if (chunked_ || !declared_) co_return co_await Exchange::sendFile(fd, offset, length);
    auto& socket = s_.stream_.socket();
    boost::system::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return co_await Exchange::sendFile(fd, offset, length);
    auto position = static_cast<off_t>(offset);
    while (length > 0) {
      const std::size_t want = std::min<std::uint64_t>(length, std::size_t{1} << 30);
      const ssize_t n = ::sendfile(socket.native_handle(), fd, &position, want);
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
        written_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) co_return false;  // the file is shorter than promised
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        co_await socket.async_wait(tcp::socket::wait_write,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          broken_ = true;
          co_return true;
        }
        continue;
      }
      // Part of the body may be out already: the answer cannot be completed either way.
      broken_ = true;
      co_return false;
    }
    co_return true;
  }

  void abort() override {
    broken_ = true;
    boost::system::error_code ec;
    auto& socket = s_.stream_.socket();
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }

  asio::awaitable<bool> flush() override {
    if (status_ == 0) status_ = 200;
    if (!broken_) co_await send(false);
    co_return !broken_;
  }

  asio::awaitable<void> waitGone(const Context& ctx) override {
    // Reading is how a closed connection shows itself; whatever else arrives is not a request
    // this connection will still serve.
    reusable_ = false;
    auto readUntilClosed = [this]() -> asio::awaitable<void> {
      char scratch[512];
      for (;;) {
        boost::system::error_code ec;
        co_await s_.stream_.socket().async_read_some(asio::buffer(scratch),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    };
    co_await (readUntilClosed() || waitContext(ctx));
  }

  // Completes the response after the handler returned.
  asio::awaitable<void> finish() {
    if (status_ == 0) status_ = 200;
    if (broken_) co_return;
    if (!sent_) {
      if (bodyAllowed(status_) && header_.find(bhttp::field::content_length) == header_.end() &&
          header_.find(bhttp::field::transfer_encoding) == header_.end() &&
          (!head_ || written_ > 0)) {
        header_.set(bhttp::field::content_length, std::to_string(written_));
      }
      co_await send(true);
      // A handler that declared more than it wrote (a file that could not be read to the end):
      // the client waits for the rest, so only a closed connection tells it the answer is short.
      if (declared_ && !head_ && bodyAllowed(status_) && written_ < *declared_) reusable_ = false;
      co_return;
    }
    if (!pending_.empty()) co_await send(false);
    if (chunked_ && !broken_) co_await raw("0\r\n\r\n");
    if (declared_ && written_ < *declared_) reusable_ = false;  // the client waits for more
  }

  bool reusable() const { return reusable_ && !broken_ && !closeAfter_; }

 private:
  asio::awaitable<void> raw(std::string_view bytes) { co_return co_await raw(bytes, {}); }

  // Writes first, then second. Most answers fit the socket's send buffer: they go out in one
  // non-blocking call on this thread, and only the rest, if any, waits for the socket.
  asio::awaitable<void> raw(std::string_view first, std::string_view second) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                              asio::buffer(second.data(), second.size())};
    boost::system::error_code ec;
    std::size_t done = s_.stream_.socket().write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      broken_ = true;
      co_return;
    }
    if (done == first.size() + second.size()) co_return;
    // The remainder: what is left of first, then all or the rest of second.
    if (done < first.size()) {
      buffers[0] = asio::buffer(first.data() + done, first.size() - done);
    } else {
      done -= first.size();
      buffers[0] = asio::buffer(second.data() + done, second.size() - done);
      buffers[1] = asio::const_buffer();
    }
    co_await asio::async_write(s_.stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) broken_ = true;
  }

  asio::awaitable<void> send(bool final) {
    std::string head;
    if (!sent_) head = headerBlock(final);
    if (!pending_.empty() && chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      head += size;
      pending_ += "\r\n";
    }
    if (!head.empty() || !pending_.empty()) co_await raw(head, pending_);
    pending_.clear();
  }

  std::string headerBlock(bool final) {
    sent_ = true;
    const bool withBody = bodyAllowed(status_) && !head_;
    if (auto it = header_.find(bhttp::field::content_length); it != header_.end()) {
      try {
        declared_ = std::stoull(std::string(it->value()));
      } catch (...) {
        declared_.reset();
      }
    } else if (withBody && !final) {
      if (parser_.get().version() >= 11) {
        chunked_ = true;
        header_.set(bhttp::field::transfer_encoding, "chunked");
      } else {
        closeAfter_ = true;  // an HTTP/1.0 client learns the end from the closed connection
      }
    }
    if (!parser_.keep_alive() || s_.shuttingDown() || closeAfter_) {
      closeAfter_ = true;
      header_.set(bhttp::field::connection, "close");
    }
    std::string out;
    out.reserve(512);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    out += "\r\n";
    bool dated = false;
    for (const auto& f : header_) {
      dated = dated || f.name() == bhttp::field::date;
      appendHeaderSafe(out, f.name_string());
      out += ": ";
      appendHeaderSafe(out, f.value());
      out += "\r\n";
    }
    if (!dated) {
      out += "Date: ";
      out += httpDate();
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  Session& s_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Target target_;
  std::string host_;
  std::string method_;
  bool head_ = false;
  bhttp::fields header_;
  unsigned status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool closeAfter_ = false;
  bool reusable_ = true;
  bool continued_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string pending_;
};

asio::awaitable<bool> Exchange::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::array<char, 64 * 1024> buf;
  while (length > 0) {
    const std::size_t want = std::min<std::uint64_t>(buf.size(), length);
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    co_await writeBytes(std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

asio::awaitable<void> writeError(Exchange& ex, unsigned status, std::string_view message) {
  auto& h = ex.header();
  h.erase(bhttp::field::content_length);
  h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  ex.writeHeader(status);
  std::string body(message);
  body += '\n';
  co_await ex.write(body);
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  try {
    for (bool first = true; co_await serveOne(first); first = false) {
    }
  } catch (...) {
    // Whatever a handler or a parser throws ends this connection, never the process: the
    // exception would otherwise leave the detached coroutine and terminate.
    boost::system::error_code ec;
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logLine("http: exception serving " +
            stream_.socket().remote_endpoint(ec).address().to_string() + ": " + what);
  }
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
  std::lock_guard lock(server_->mu);
  server_->sessions.erase(self);
  server_->cv.notify_all();
}

// Serves one request; false when the connection is to close.
asio::awaitable<bool> Session::serveOne(bool first) {
  const auto& options = server_->options;
  idleSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
  idle_.store(true, std::memory_order_relaxed);
  if (shuttingDown()) co_return false;
  boost::system::error_code ec;
  // Only the first request's header has a timer of its own, from the connection's start. A kept-
  // alive connection's idle limit is kept by the server's sweep, and a later header is timed only
  // when it does not arrive whole: no timer is armed and cancelled for every request.
  bool timed = first && options.headerTimeout.count() > 0;
  if (timed) stream_.expires_after(options.headerTimeout);
  if (buffer_.size() == 0) {
    // A large header or body grew the buffer; an idle connection does not keep it.
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    const std::size_t n = co_await stream_.async_read_some(
        buffer_.prepare(kKeptBuffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buffer_.commit(n);
  }
  idle_.store(false, std::memory_order_relaxed);
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  ec = parseBuffered(buffer_, parser);
  if (ec == bhttp::error::need_more) {
    if (!timed && options.headerTimeout.count() > 0) {
      stream_.expires_after(options.headerTimeout);
      timed = true;
    }
    ec = co_await parseHeader(stream_, buffer_, parser);
  }
  // The limit covers the header only: bodies and answers take as long as they take.
  if (timed) stream_.expires_never();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    co_await reject(kHeaderTooLarge);
    co_return false;
  }
  if (ec) {
    if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream &&
        ec != asio::error::eof && ec != asio::error::operation_aborted &&
        ec != asio::error::connection_reset) {
      co_await reject(kBadRequest);
    }
    co_return false;
  }
  if (auto answer = framingError(parser); !answer.empty()) {
    co_await reject(answer);
    co_return false;
  }
  const auto& req = parser.get();
  auto target = parseTarget(req.target());
  std::string host;
  std::size_t hosts = req.count(bhttp::field::host);
  if (hosts == 1) host = std::string(req[bhttp::field::host]);
  if (target && target->authority) host = *target->authority;
  if (!target || hosts > 1) {
    co_await reject(kBadRequest);
    co_return false;
  }
  {
    ExchangeImpl ex(*this, parser, std::move(*target), std::move(host));
    co_await server_->handler(ex);
    co_await ex.finish();
    if (!ex.reusable()) co_return false;
  }
  // While stopping no body is waited for: the answer is out, the connection goes.
  if (shuttingDown()) co_return false;
  co_return parser.is_done() || co_await discardBody(parser);
}

// Drops the unread rest of a request body so that the next request starts where it should.
// A chunked body may go on for ever and a long one is not worth reading: the connection closes
// instead. false when the connection is to close.
asio::awaitable<bool> Session::discardBody(bhttp::request_parser<bhttp::buffer_body>& parser) {
  const auto left = parser.content_length_remaining();
  if (parser.chunked() || !left || *left > kMaxDiscardedBody) co_return false;
  auto scratch = std::make_unique<char[]>(8192);
  stream_.expires_after(kDiscardLimit);
  boost::system::error_code ec;
  while (!parser.is_done() && !ec) {
    parser.get().body().data = scratch.get();
    parser.get().body().size = 8192;
    ec = co_await parseSome(stream_, buffer_, parser);
    if (ec == bhttp::error::need_buffer) ec = {};
  }
  stream_.expires_never();
  co_return !ec;
}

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
    // Answers are written with non-blocking calls first (Exchange::raw); a socket that cannot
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
      std::optional<std::chrono::steady_clock::rep> oldest;
      for (const auto& s : sessions) {
        const auto since = s->idleSince();
        if (since && (!oldest || *since < *oldest)) {
          oldest = since;
          victim = s;
        }
      }
      if (!victim || !victim->takeForEviction()) return false;
    }
    sessions.insert(session);
  }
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
      options.maxConnections > 0 ? options.maxConnections : defaultMaxConnections();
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
    impl_->stopping = true;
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
    impl_->stopping = true;
  }
  impl_->closeAll(false);
}

}  // namespace lorn::http
