#include "http/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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

TEST(Session, ValidHost) {
  struct Case {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"127.0.0.1:18192", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"a%2Db", true},
      {"x:", true},  // an empty port is allowed
      {"", true},    // a target without authority
      {"a b", false},
      {"x:8o", false},
      {"x:80:80", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[]", false},
      {"a%2", false},
      {"a%zz", false},
      {"a/b", false},
      {"user@host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHost(c.value), c.valid) << c.value;
}

TEST(Session, PrepareRequestLine) {
  // want: the buffer after preparing; ready: whether it holds the whole request line.
  struct Case {
    std::string_view in;
    bool ready;
    std::string_view want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost", true, "GET / HTTP/1.1\r\nHost"},
      {"GET / HTTP/1.2\r\n", true, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.9\r\n", true, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.0\r\n", true, "GET / HTTP/1.0\r\n"},
      {"GET / HTTP/2.2\r\n", true, "GET / HTTP/2.2\r\n"},
      {"GET /HTTP/1.2 HTTP/1.1\r\n", true, "GET /HTTP/1.2 HTTP/1.1\r\n"},
      {"\r\nGET / HTTP/1.1\r\n", true, "GET / HTTP/1.1\r\n"},
      // One empty line is dropped, a second is left for the parser to refuse.
      {"\r\n\r\nGET / HTTP/1.1\r\n", true, "\r\nGET / HTTP/1.1\r\n"},
      {"\r\n", false, ""},
      {"\r", false, "\r"},
      {"GET / HTTP/1.2", false, "GET / HTTP/1.2"},
  };
  for (const auto& c : cases) {
    beast::flat_buffer buffer;
    const auto n = boost::asio::buffer_copy(buffer.prepare(c.in.size()),
                                            boost::asio::buffer(c.in.data(), c.in.size()));
    buffer.commit(n);
    bool skipped = false;
    EXPECT_EQ(prepareRequestLine(buffer, skipped), c.ready) << c.in;
    const auto data = buffer.data();
    EXPECT_EQ(std::string_view(static_cast<const char*>(data.data()), data.size()), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lorn::http
