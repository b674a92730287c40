// The kinds of I/O codes: what the proxy's retry of a stale connection and every 502 reason rest
// on.
#include "http/io_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace lorn::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

TEST(IoError, KindTable) {
  struct Case {
    const char* name;
    boost::system::error_code ec;
    ErrorKind kind;
  } cases[] = {
      // The peer's end: a pooled connection that meets one of these may just have gone stale.
      {"end of file", asio::error::eof, ErrorKind::closed},
      {"end of stream", bhttp::error::end_of_stream, ErrorKind::closed},
      {"reset", asio::error::connection_reset, ErrorKind::closed},
      {"broken pipe", asio::error::broken_pipe, ErrorKind::closed},
      {"tls stream truncated", asio::ssl::error::stream_truncated, ErrorKind::closed},
      // Not an end: a request sent again on these could be answered twice or not at all.
      {"cut inside a message", bhttp::error::partial_message, ErrorKind::protocol},
      {"a malformed status line", bhttp::error::bad_version, ErrorKind::protocol},
      {"a header too large", bhttp::error::header_limit, ErrorKind::protocol},
      {"a TLS failure", boost::system::error_code(1, asio::error::get_ssl_category()),
       ErrorKind::tls},
      {"aborted", asio::error::operation_aborted, ErrorKind::cancelled},
      {"timed out", asio::error::timed_out, ErrorKind::timeout},
      {"refused", asio::error::connection_refused, ErrorKind::dial},
      {"aborted by the peer's stack", asio::error::connection_aborted, ErrorKind::system},
      {"no such host", asio::error::host_not_found, ErrorKind::system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ioKind(c.ec), c.kind) << c.ec.message();
    const Error e = ioError(c.ec, "read response from origin");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.wrap("proxy").kind(), c.kind);
    EXPECT_EQ(e.message(), "read response from origin: " + c.ec.message());
  }
  // A system code keeps its condition through the conversion.
  EXPECT_TRUE(ioError(asio::error::connection_reset, "read").is(std::errc::connection_reset));
}

}  // namespace
}  // namespace lorn::http
