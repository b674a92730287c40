#include "http/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

namespace lorn::http {
namespace {

namespace bhttp = beast::http;

TEST(Session, FramingError) {
  // want: the status line the request is rejected with; empty when its body can be read.
  struct Case {
    std::string_view header;
    std::string_view want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", ""},
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n", ""},
      // A last coding other than chunked leaves the length unknown: reading no body would take
      // the body for the next request.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 400 "},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 "},
      // Chunked last, but a coding before it that we cannot undo, in one field or in two.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 "},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "HTTP/1.1 501 "},
  };
  for (const auto& c : cases) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(c.header.data(), c.header.size()), ec);
    ASSERT_FALSE(ec) << c.header << ec.message();
    ASSERT_TRUE(parser.is_header_done()) << c.header;
    const std::string_view got = framingError(parser);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.header;
    EXPECT_EQ(got.empty(), c.want.empty()) << c.header;
    // A rejection closes the connection: the client must not send the next request on it.
    if (!got.empty()) {
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), got.npos) << c.header;
    }
  }
}

}  // namespace
}  // namespace lorn::http
