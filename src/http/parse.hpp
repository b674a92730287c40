// Reading HTTP/1.1 messages from a connection into Beast's parsers, with the bytes fed by us.
//
// Beast's composed reads (async_read_header, async_read_some) parse inside their completion
// handlers, outside any try of the coroutine that awaits them, and Beast's header container
// throws std::length_error for a field of 64 KiB or more: one such field from a client or an
// origin ended the process. Here every parse runs in the awaiting coroutine, and that exception
// becomes the header-limit error it is.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>

namespace lorn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The largest message header (start line and fields) taken from a client or an origin. nginx
// takes 32 KiB of request header by default; 64 KiB keeps every field below the size at which
// Beast throws, and bounds what a connection that is still sending its header can hold.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// What a connection's read buffer may hold at most: a whole header, or a chunk-size line with its
// extensions, plus what one read brings. A line that never ends fills it and fails the read
// instead of growing the process.
inline constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes + 16 * 1024;

// Parses what the buffer holds, without reading. need_more when the parser wants more than the
// buffer has; otherwise as parseSome.
template <bool isRequest>
boost::system::error_code parseBuffered(beast::flat_buffer& buffer,
                                        beast::http::basic_parser<isRequest>& parser) {
  namespace bhttp = beast::http;
  boost::system::error_code ec;
  if (buffer.size() == 0) return bhttp::error::need_more;
  std::size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    return bhttp::error::header_limit;
  }
  buffer.consume(used);
  if (!ec && used == 0 && !parser.is_done()) return bhttp::error::need_more;
  return ec;
}

// Makes one step of progress on the message: parses what the buffer holds and reads more from
// the stream while the parser needs more. Returns after the header is complete, after body bytes
// were parsed (into a buffer_body's buffer; need_buffer when that buffer is full), or when the
// message is done. Errors: the parser's (header_limit also for a field Beast cannot hold), the
// stream's (end_of_stream when it ends between messages), buffer_overflow when the buffer is
// full and the parser still needs more. The buffer should have a maximum size.
//
// A stream of Asio or Beast is read with async_read_some; a connection of ours that keeps track of
// its peer's end (Session) offers readSome instead, and is read through it.
template <class Stream, bool isRequest>
asio::awaitable<boost::system::error_code> parseSome(Stream& stream, beast::flat_buffer& buffer,
                                                     beast::http::basic_parser<isRequest>& parser) {
  namespace bhttp = beast::http;
  for (;;) {
    boost::system::error_code ec = parseBuffered(buffer, parser);
    if (ec != bhttp::error::need_more) co_return ec;
    if (buffer.size() >= buffer.max_size()) co_return bhttp::error::buffer_overflow;
    const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 64 * 1024);
    ec = {};
    std::size_t got = 0;
    if constexpr (requires { stream.readSome(buffer.prepare(room), ec); }) {
      got = co_await stream.readSome(buffer.prepare(room), ec);
    } else {
      got = co_await stream.async_read_some(buffer.prepare(room),
                                            asio::redirect_error(asio::use_awaitable, ec));
    }
    buffer.commit(got);
    // A TLS peer that closes without close-notify ends a body delimited by the close all the
    // same; a message that needs more than that fails in put_eof.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// Reads until the parser holds a whole header.
template <class Stream, bool isRequest>
asio::awaitable<boost::system::error_code> parseHeader(
    Stream& stream, beast::flat_buffer& buffer, beast::http::basic_parser<isRequest>& parser) {
  while (!parser.is_header_done()) {
    auto ec = co_await parseSome(stream, buffer, parser);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace lorn::http
