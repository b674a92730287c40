#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <span>
#include <string>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/scope_exit.hpp"
#include "http/response_writer.hpp"
#include "http/target.hpp"

namespace lorn::http {

namespace bhttp = beast::http;

namespace {

// An unread request body up to this size is read and dropped so that the connection can serve
// the next request; a longer one is not worth it, the connection closes instead.
constexpr std::size_t kMaxDiscardedBody = 256 * 1024;
// How long dropping such a body may take: a client that stops in the middle of its body must not
// hold the connection (and a graceful shutdown) for ever.
constexpr std::chrono::seconds kDiscardLimit{5};
// Lingering before a close reads and drops at most this much, for at most this long.
constexpr std::size_t kMaxLingerBytes = 64 * 1024;
constexpr std::chrono::seconds kLingerLimit{1};
// A connection's read buffer up to this size stays with it between requests; a larger one, grown
// by a large header or body, is given back.
constexpr std::size_t kKeptBuffer = 4096;

// Answers for requests that never reach a handler; each closes the connection. Plain text that
// no browser may take for anything else, like every error answer of ours.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n501 Not Implemented";

// Lets any request to stop through to the operation as terminal, the one strength Beast's stream
// operations act on.
asio::cancellation_type anyStopEndsTheWait(asio::cancellation_type type) {
  return type == asio::cancellation_type::none ? type : asio::cancellation_type::terminal;
}

}  // namespace

// By RFC 9112 section 6: a Transfer-Encoding whose last coding is not chunked leaves the body's
// length unknown, and a server must answer 400 and close rather than guess (taking it as no body
// would answer a request hidden in the body). Codings other than chunked we cannot undo: 501.
// HTTP/1.0 knows no Transfer-Encoding, so one there is as faulty as an unknown length.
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

bool bodyDiscardable(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  if (parser.is_done()) return true;
  const auto left = parser.content_length_remaining();
  return !parser.chunked() && left && *left <= kMaxDiscardedBody;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// unreserved / sub-delims (RFC 3986 2.2, 2.3): what a reg-name holds besides pct-encoded.
bool isHostChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool validHost(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    // An IP literal: IPv6 or IPvFuture, in brackets.
    const auto close = value.find(']');
    if (close == value.npos) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!isHostChar(c) && c != ':') return false;
    }
    if (close == 1) return false;
    const auto rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
    host = {};
  } else if (const auto colon = value.find(':'); colon != value.npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!isHostChar(host[i])) {
      return false;
    }
  }
  return std::ranges::all_of(port, isDigit);
}

bool prepareRequestLine(beast::flat_buffer& buffer, bool& skippedEmptyLine) {
  auto bytes = buffer.data();
  std::span<char> text(static_cast<char*>(bytes.data()), bytes.size());
  std::string_view view(text.data(), text.size());
  if (!skippedEmptyLine && view.starts_with('\r')) {
    if (view.size() < 2) return false;
    if (view[1] == '\n') {
      buffer.consume(2);
      skippedEmptyLine = true;
      return prepareRequestLine(buffer, skippedEmptyLine);
    }
  }
  const auto end = view.find('\n');
  if (end == view.npos) return false;
  // "... HTTP/1.x\r\n": the minor version digit sits three bytes before the line feed.
  constexpr std::string_view kVersion = "HTTP/1.";
  const auto line = view.substr(0, end);
  if (line.size() >= kVersion.size() + 2 && line.ends_with('\r')) {
    const auto version = line.substr(line.size() - kVersion.size() - 2);
    if (version.starts_with(kVersion) && version[kVersion.size()] > '1' &&
        isDigit(version[kVersion.size()])) {
      text[end - 2] = '1';
    }
  }
  return true;
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  // The server's requests to stop reach this coroutine's state, total ones included; only
  // terminal ones reach the operations it waits for, except while it waits for a request
  // (serveOne). After a request to stop the session still writes its answer and closes: no
  // operation throws for it.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation(),
                                                     asio::enable_terminal_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  // On every way out, an exception or the frame destroyed with its loop included: the server
  // counts the connection until it leaves.
  ScopeExit close([&] {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    host_->leave(self);
  });
  std::exception_ptr escaped;
  try {
    for (bool first = true; co_await serveOne(first); first = false) {
    }
  } catch (...) {
    // Whatever a handler or a parser throws ends this connection only. Logged here, where the
    // client is known; an exception leaving the session would be logged too, with less.
    escaped = std::current_exception();
  }
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (escaped) {
    std::string what = "unknown exception";
    bool cancelled = false;
    try {
      std::rethrow_exception(escaped);
    } catch (const boost::system::system_error& e) {
      what = e.what();
      // A handler's operation that the server's close cancelled: nothing went wrong.
      cancelled = e.code() == asio::error::operation_aborted && stopping(cs);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    boost::system::error_code ec;
    if (!cancelled) {
      logLine("http: exception serving " +
              stream_.socket().remote_endpoint(ec).address().to_string() + ": " + what);
    }
  }
  if (linger_ && !stopping(cs)) co_await linger();
}

asio::awaitable<std::size_t> Session::readSome(asio::mutable_buffer buffer,
                                               boost::system::error_code& ec) {
  if (ended_) {
    ec = asio::error::eof;
    co_return 0;
  }
  const std::size_t n =
      co_await stream_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) ended_ = true;
  co_return n;
}

asio::awaitable<void> Session::linger() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(kLingerLimit);
  auto scratch = std::make_unique<char[]>(8192);
  for (std::size_t dropped = 0; dropped < kMaxLingerBytes && !ec;) {
    dropped += co_await readSome(asio::buffer(scratch.get(), 8192), ec);
  }
  stream_.expires_never();
}

asio::awaitable<bool> Session::write(std::string_view first, std::string_view second) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                            asio::buffer(second.data(), second.size())};
  // Most answers fit the socket's send buffer: they go out in one non-blocking call on this
  // thread, and only the rest, if any, waits for the socket.
  for (;;) {
    boost::system::error_code ec;
    const std::size_t done = stream_.socket().write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (done > 0) madeProgress();
    if (done == buffers[0].size() + buffers[1].size()) co_return true;
    // The remainder: what is left of the first buffer, then all or the rest of the second.
    if (done < buffers[0].size()) {
      buffers[0] += done;
    } else {
      buffers[0] = buffers[1] + (done - buffers[0].size());
      buffers[1] = asio::const_buffer();
    }
    const bool writable = co_await waitWritable();
    if (!writable) co_return false;
  }
}

asio::awaitable<bool> Session::waitWritable() {
  using Clock = std::chrono::steady_clock;
  // Closing now: a write that has to wait goes no further.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if ((cs.cancelled() & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
    co_return false;
  }
  auto since = stuckSince_.load(std::memory_order_relaxed);
  if (since == kNotStuck) {
    since = Clock::now().time_since_epoch().count();
    stuckSince_.store(since, std::memory_order_relaxed);
  }
  const auto limit = host_->writeTimeout();
  const auto deadline = limit.count() == 0 ? Clock::time_point::max()
                                           : Clock::time_point(Clock::duration(since)) + limit;
  const auto waited = co_await withDeadline(
      stream_.socket().async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)),
      deadline);
  co_return waited && !std::get<0>(*waited);
}

asio::awaitable<void> Session::reject(std::string_view answer) {
  // The rest of the request, and whatever the client sent behind it, is unread.
  linger_ = co_await write(answer);
}

asio::awaitable<bool> Session::readRequestLine(bool& timed) {
  const auto headerTimeout = host_->headerTimeout();
  bool skipped = false;
  while (!prepareRequestLine(buffer_, skipped)) {
    if (buffer_.size() >= buffer_.max_size()) {
      co_await reject(kHeaderTooLarge);
      co_return false;
    }
    if (!timed && headerTimeout.count() > 0) {
      stream_.expires_after(headerTimeout);
      timed = true;
    }
    boost::system::error_code ec;
    const std::size_t room =
        std::min<std::size_t>(buffer_.max_size() - buffer_.size(), kKeptBuffer);
    const std::size_t n = co_await readSome(buffer_.prepare(room), ec);
    buffer_.commit(n);
    // A request line cut off by the client's end is the parser's to judge.
    if (ec == asio::error::eof) co_return buffer_.size() > 0;
    if (ec) co_return false;
  }
  co_return true;
}

// Serves one request; false when the connection is to close.
asio::awaitable<bool> Session::serveOne(bool first) {
  const auto headerTimeout = host_->headerTimeout();
  idleSince_.store(idleNow(), std::memory_order_relaxed);
  idle_.store(true, std::memory_order_relaxed);
  // The one place that decides whether the connection serves another request.
  if (stopping(co_await asio::this_coro::cancellation_state)) co_return false;
  boost::system::error_code ec;
  // Only the first request's header has a timer of its own, from the connection's start. A kept-
  // alive connection's idle limit is kept by the server's sweep, and a later header is timed only
  // when it does not arrive whole: no timer is armed and cancelled for every request.
  bool timed = first && headerTimeout.count() > 0;
  if (timed) stream_.expires_after(headerTimeout);
  if (buffer_.size() == 0) {
    // A large header or body grew the buffer; an idle connection does not keep it.
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    // While it waits for a request, a request to stop ends the wait: an idle connection closes
    // at once in a graceful shutdown too.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation(),
                                                       anyStopEndsTheWait);
    const std::size_t n = co_await readSome(buffer_.prepare(kKeptBuffer), ec);
    // A request that arrived as the server asked the connection to stop is answered, with the
    // connection closing after it.
    stopRequested_ = stopping(co_await asio::this_coro::cancellation_state);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation(),
                                                       asio::enable_terminal_cancellation());
    if (ec) co_return false;
    buffer_.commit(n);
  }
  idle_.store(false, std::memory_order_relaxed);
  const bool lineRead = co_await readRequestLine(timed);
  if (!lineRead) co_return false;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  ec = parseBuffered(buffer_, parser);
  if (ec == bhttp::error::need_more) {
    if (!timed && headerTimeout.count() > 0) {
      stream_.expires_after(headerTimeout);
      timed = true;
    }
    ec = co_await parseHeader(*this, buffer_, parser);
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
  // HTTP/1.1 needs exactly one valid Host field, also beside an absolute-form target (RFC 9112
  // 3.2); HTTP/1.0 may go without.
  const bool hostValid = hosts == 1 ? validHost(req[bhttp::field::host]) : hosts == 0;
  if (!target || !hostValid || (hosts == 0 && req.version() >= 11)) {
    co_await reject(kBadRequest);
    co_return false;
  }
  {
    ResponseWriter ex(*this, parser, std::move(*target), std::move(host));
    co_await host_->handle(ex);
    co_await ex.finish();
    if (!ex.reusable()) {
      boost::system::error_code ec;
      linger_ = !ex.broken() &&
                (!parser.is_done() || buffer_.size() > 0 || stream_.socket().available(ec) > 0);
      co_return false;
    }
  }
  // While stopping no body is waited for: the answer is out, the connection goes.
  if (stopping(co_await asio::this_coro::cancellation_state)) co_return false;
  const bool next = parser.is_done() || co_await discardBody(parser);
  if (next) co_return true;
  linger_ = true;
  co_return false;
}

// Drops the unread rest of a request body so that the next request starts where it should.
// A chunked body may go on for ever and a long one is not worth reading: the connection closes
// instead. false when the connection is to close.
asio::awaitable<bool> Session::discardBody(bhttp::request_parser<bhttp::buffer_body>& parser) {
  if (!bodyDiscardable(parser)) co_return false;
  auto scratch = std::make_unique<char[]>(8192);
  stream_.expires_after(kDiscardLimit);
  boost::system::error_code ec;
  while (!parser.is_done() && !ec) {
    parser.get().body().data = scratch.get();
    parser.get().body().size = 8192;
    ec = co_await parseSome(*this, buffer_, parser);
    if (ec == bhttp::error::need_buffer) ec = {};
  }
  stream_.expires_never();
  co_return !ec;
}

}  // namespace lorn::http
