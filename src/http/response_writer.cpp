#include "http/response_writer.hpp"

#ifndef __APPLE__
#include <sys/sendfile.h>
#endif
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/ascii.hpp"
#include "http/fields.hpp"
#include "http/io_error.hpp"
#include "http/session.hpp"

namespace lorn::http {

namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// One kernel copy of up to want bytes of fd, from position on, to a non-blocking socket. Gives
// the count sent (position moves on by as much), 0 at the end of the file, or -1 with errno set,
// EAGAIN only when nothing could be sent.
ssize_t sendFileOnce(int socket, int fd, off_t& position, std::size_t want) {
#ifdef __APPLE__
  // Darwin's sendfile takes the offset by value and reports in len what it sent, also when it
  // stops partway with EAGAIN or EINTR; a return of 0 with nothing sent is the end of the file.
  off_t len = static_cast<off_t>(want);
  const int rc = ::sendfile(fd, socket, position, &len, nullptr, 0);
  if (len > 0) {
    position += len;
    return static_cast<ssize_t>(len);
  }
  return rc == 0 ? 0 : -1;
#else
  return ::sendfile(socket, fd, &position, want);
#endif
}

bool bodyAllowed(unsigned status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The Date header's text, formatted once a second per thread rather than for every answer.
std::string_view httpDate() {
  thread_local std::time_t formatted = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    text = formatHttpDate(now);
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

}  // namespace

std::optional<std::uint64_t> completeContentLength(unsigned status, bool head, bool framed,
                                                   std::uint64_t written) {
  if (!bodyAllowed(status) || framed || (head && written == 0)) return std::nullopt;
  return written;
}

Framing responseFraming(const FramingFacts& facts) {
  Framing framing;
  // A body of unknown length: HTTP/1.1 chunks it, an HTTP/1.0 client learns its end from the
  // closed connection.
  if (!facts.hasLength && facts.withBody && !facts.complete) {
    if (facts.version >= 11) {
      framing.chunked = true;
    } else {
      framing.close = true;
    }
  }
  // A body left unread cannot be told from the next request: the connection ends after the
  // answer, and the answer says so, so that the client sends its next request elsewhere.
  framing.close = framing.close || !facts.keepAlive || facts.stopping || facts.bodyUnread;
  return framing;
}

ResponseWriter::ResponseWriter(Session& s, bhttp::request_parser<bhttp::buffer_body>& parser,
                               Target target, std::string host)
    : s_(s), parser_(parser), target_(std::move(target)), host_(std::move(host)) {
  const auto& req = parser_.get();
  method_ = std::string(req.method_string());
  head_ = req.method() == bhttp::verb::head;
}

asio::awaitable<void> ResponseWriter::writeBytes(std::span<const char> bytes) {
  if (status_ == 0) status_ = 200;
  if (bytes.empty() || broken_) co_return;
  written_ += bytes.size();
  if (head_ || !bodyAllowed(status_)) co_return;  // counted, never sent
  pending_.append(bytes.data(), bytes.size());
  if (pending_.size() >= kBufferBeforeChunking) co_await send(false);
}

asio::awaitable<Result<std::size_t>> ResponseWriter::readBody(std::span<char> out) {
  if (out.empty() || parser_.is_done()) co_return 0;
  boost::system::error_code ec;
  if (!continued_ && !sent_) {
    continued_ = true;
    auto expect = parser_.get().find(bhttp::field::expect);
    if (expect != parser_.get().end() && asciiIEquals(expect->value(), "100-continue")) {
      co_await raw("HTTP/1.1 100 Continue\r\n\r\n");
      if (broken_) co_return fail(ErrorKind::closed, "read request body: client gone");
    }
  }
  auto& body = parser_.get().body();
  std::size_t got = 0;
  // Chunk headers parse without yielding bytes; read until some body arrives or it ends.
  while (got == 0 && !parser_.is_done()) {
    body.data = out.data();
    body.size = out.size();
    ec = co_await parseSome(s_, s_.buffer(), parser_);
    got = out.size() - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      reusable_ = false;
      co_return fail(ioError(ec, "read request body"));
    }
  }
  co_return got;
}

asio::awaitable<bool> ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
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
  auto& socket = s_.stream().socket();
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return co_await Exchange::sendFile(fd, offset, length);
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    const std::size_t want = std::min<std::uint64_t>(length, std::size_t{1} << 30);
    const ssize_t n = sendFileOnce(socket.native_handle(), fd, position, want);
    if (n > 0) {
      s_.madeProgress();
      length -= static_cast<std::uint64_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file is shorter than promised
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      const bool writable = co_await s_.waitWritable();
      if (!writable) {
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

void ResponseWriter::abort() {
  broken_ = true;
  boost::system::error_code ec;
  auto& socket = s_.stream().socket();
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

asio::awaitable<bool> ResponseWriter::flush() {
  if (status_ == 0) status_ = 200;
  if (!broken_) co_await send(false);
  co_return !broken_;
}

asio::awaitable<void> ResponseWriter::waitGone(const Context& ctx) {
  // Reading is how a closed connection shows itself; whatever else arrives is not a request
  // this connection will still serve.
  reusable_ = false;
  auto readUntilClosed = [this]() -> asio::awaitable<void> {
    char scratch[512];
    for (;;) {
      boost::system::error_code ec;
      co_await s_.readSome(asio::buffer(scratch), ec);
      if (ec) co_return;
    }
  };
  co_await (readUntilClosed() || waitContext(ctx));
}

asio::awaitable<void> ResponseWriter::finish() {
  if (status_ == 0) status_ = 200;
  if (broken_) co_return;
  if (!sent_) {
    const bool framed = header_.find(bhttp::field::content_length) != header_.end() ||
                        header_.find(bhttp::field::transfer_encoding) != header_.end();
    if (auto length = completeContentLength(status_, head_, framed, written_)) {
      header_.set(bhttp::field::content_length, std::to_string(*length));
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

asio::awaitable<void> ResponseWriter::raw(std::string_view first, std::string_view second) {
  const bool written = co_await s_.write(first, second);
  if (!written) broken_ = true;
}

asio::awaitable<void> ResponseWriter::send(bool final) {
  std::string head;
  if (!sent_) head = headerBlock(final, s_.stopping(co_await asio::this_coro::cancellation_state));
  if (!pending_.empty() && chunked_) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
    head += size;
    pending_ += "\r\n";
  }
  if (!head.empty() || !pending_.empty()) co_await raw(head, pending_);
  pending_.clear();
}

std::string ResponseWriter::headerBlock(bool final, bool stopping) {
  sent_ = true;
  const auto length = header_.find(bhttp::field::content_length);
  if (length != header_.end()) declared_ = parseContentLength(length->value());
  const Framing framing = responseFraming({.withBody = bodyAllowed(status_) && !head_,
                                           .hasLength = length != header_.end(),
                                           .complete = final,
                                           .version = parser_.get().version(),
                                           .keepAlive = parser_.keep_alive(),
                                           .stopping = stopping,
                                           .bodyUnread = !bodyDiscardable(parser_)});
  if (framing.chunked) {
    chunked_ = true;
    header_.set(bhttp::field::transfer_encoding, "chunked");
  }
  if (framing.close) {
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

}  // namespace lorn::http
