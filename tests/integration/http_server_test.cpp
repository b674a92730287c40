#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "http/content.hpp"
#include "http/server.hpp"
#include "support/raw_http.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::request;

const unsigned char kDigits[] = "0123456789abcdefghij";  // 20 bytes and a NUL
const unsigned char kIndex[] = "<!doctype html><title>t</title>";
const unsigned char kBlob[] = {0x00, 0x01, 0x02, 0xff};
const embedded::File kTree[] = {
    {"digits.txt", {kDigits, 20}},
    {"index.html", {kIndex, sizeof kIndex - 1}},
    {"blob", {kBlob, sizeof kBlob}},
    {"sub/index.html", {kIndex, sizeof kIndex - 1}},
};

// A server with one handler; stopped when the test ends.
struct TestServer {
  explicit TestServer(http::Handler h, std::chrono::milliseconds headerTimeout = 5s) {
    listener = *http::Listener::listen("127.0.0.1", 0);
    port = listener->port();
    server = http::Server::create(std::move(h), {.headerTimeout = headerTimeout});
    server->serve(listener);
  }
  ~TestServer() { server->close(); }
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  unsigned short port;
};

http::Handler fileHandler(std::vector<std::string> keep = {},
                          std::optional<std::string> etag = {}) {
  return [keep, etag](http::Exchange& ex) -> http::asio::awaitable<void> {
    ex.header().set("Cache-Control", "public, max-age=60");
    if (ex.path() == "/etag/digits.txt") {
      http::MemorySource src(kTree[0].bytes);
      http::ContentOptions o;
      o.name = "digits.txt";
      o.etag = etag;
      o.keepOnError = keep;
      co_await http::serveContent(ex, src, o);
      co_return;
    }
    co_await http::serveEmbedded(ex, kTree, std::string_view(ex.path()).substr(1));
  };
}

TEST(Content, FileServingTable) {
  TestServer s(fileHandler());
  struct Case {
    const char* name;
    std::string method, target, headers;
    int status;
    std::string body;
    std::string contentRange, location, contentType;
  } cases[] = {
      {"whole", "GET", "/digits.txt", "", 200, "0123456789abcdefghij", "", "",
       "text/plain; charset=utf-8"},
      {"sniffed binary", "GET", "/blob", "", 200, std::string("\x00\x01\x02\xff", 4), "", "",
       "application/octet-stream"},
      {"range", "GET", "/digits.txt", "Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/20", "", ""},
      {"suffix", "GET", "/digits.txt", "Range: bytes=-3\r\n", 206, "hij", "bytes 17-19/20", "", ""},
      {"open end", "GET", "/digits.txt", "Range: bytes=18-\r\n", 206, "ij", "bytes 18-19/20", "",
       ""},
      {"past end", "GET", "/digits.txt", "Range: bytes=20-\r\n", 416,
       "invalid range: failed to overlap\n", "bytes */20", "", "text/plain; charset=utf-8"},
      {"bad syntax", "GET", "/digits.txt", "Range: bytes=x\r\n", 416, "invalid range\n",
       "bytes */20", "", ""},
      {"other unit", "GET", "/digits.txt", "Range: lines=1-2\r\n", 416, "invalid range\n",
       "bytes */20", "", ""},
      {"more than the whole", "GET", "/digits.txt", "Range: bytes=0-,0-\r\n", 200,
       "0123456789abcdefghij", "", "", ""},
      {"if-range without validator", "GET", "/digits.txt",
       "Range: bytes=2-4\r\nIf-Range: \"v1\"\r\n", 200, "0123456789abcdefghij", "", "", ""},
      {"if-range date without modtime", "GET", "/digits.txt",
       "Range: bytes=2-4\r\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 200,
       "0123456789abcdefghij", "", "", ""},
      {"if-match without etag", "GET", "/digits.txt", "If-Match: \"v1\"\r\n", 412, "", "", "", ""},
      {"if-match star", "GET", "/digits.txt", "If-Match: *\r\n", 200, "0123456789abcdefghij", "",
       "", ""},
      {"if-none-match star", "GET", "/digits.txt", "If-None-Match: *\r\n", 304, "", "", "", ""},
      {"head", "HEAD", "/digits.txt", "", 200, "", "", "", "text/plain; charset=utf-8"},
      {"head range", "HEAD", "/digits.txt", "Range: bytes=0-0\r\n", 206, "", "bytes 0-0/20", "",
       ""},
      {"folder", "GET", "/", "", 200, "<!doctype html><title>t</title>", "", "",
       "text/html; charset=utf-8"},
      {"index redirect", "GET", "/index.html", "", 301, "", "", "./", ""},
      {"index redirect keeps query", "GET", "/index.html?a=b", "", 301, "", "", "./?a=b", ""},
      {"sub index redirect", "GET", "/sub/index.html", "", 301, "", "", "./", ""},
      {"folder without slash", "GET", "/sub", "", 301, "", "", "sub/", ""},
      {"folder with slash", "GET", "/sub/", "", 200, "<!doctype html><title>t</title>", "", "", ""},
      {"file with slash", "GET", "/digits.txt/", "", 301, "", "", "../digits.txt", ""},
      {"missing", "GET", "/missing", "", 404, "404 page not found\n", "", "",
       "text/plain; charset=utf-8"},
      {"dot segments stay inside", "GET", "/../../digits.txt", "", 200, "0123456789abcdefghij", "",
       "", ""},
      {"encoded traversal stays inside", "GET", "/%2e%2e/%2e%2e/etc/passwd", "", 404,
       "404 page not found\n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(s.port, c.method, c.target, "x", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.get("Content-Range"), c.contentRange);
    if (!c.location.empty()) {
      EXPECT_EQ(r.get("Location"), c.location);
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.get("Content-Type"), c.contentType);
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.get("Cache-Control"), "public, max-age=60");
    }
    if (c.status >= 400 && c.status != 412) {
      // Error answers drop the caching header unless the caller keeps it.
      EXPECT_FALSE(r.has("Cache-Control"));
      EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
    }
    if (c.method == "HEAD" && c.status == 200) {
      EXPECT_EQ(r.get("Content-Length"), "20");
    }
    if (c.method == "HEAD" && c.status == 206) {
      EXPECT_EQ(r.get("Content-Length"), "1");
    }
  }
}

TEST(Content, MultipleRangesAsMultipart) {
  TestServer s(fileHandler());
  auto r = request(s.port, "GET", "/digits.txt", "x", "Range: bytes=0-1, 5-6,-2\r\n");
  ASSERT_EQ(r.status, 206);
  const std::string ct = r.get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  const std::string b = ct.substr(ct.find('=') + 1);
  const std::string want =
      "--" + b +
      "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
      "\r\n--" +
      b +
      "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
      "\r\n--" +
      b +
      "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij"
      "\r\n--" +
      b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.get("Content-Length"), std::to_string(want.size()));
}

TEST(Content, ValidatorsAndKeptHeaders) {
  TestServer s(fileHandler({"Cache-Control"}, "\"v1\""));
  struct Case {
    const char* name;
    std::string method, headers;
    int status;
    std::string body;
  } cases[] = {
      {"if-range matches", "GET", "Range: bytes=0-1\r\nIf-Range: \"v1\"\r\n", 206, "01"},
      {"if-range weak never matches", "GET", "Range: bytes=0-1\r\nIf-Range: W/\"v1\"\r\n", 200,
       "0123456789abcdefghij"},
      {"if-none-match", "GET", "If-None-Match: \"v0\", W/\"v1\"\r\n", 304, ""},
      {"if-none-match other", "GET", "If-None-Match: \"v0\"\r\n", 200, "0123456789abcdefghij"},
      {"if-none-match on post", "POST", "If-None-Match: \"v1\"\r\nContent-Length: 0\r\n", 412, ""},
      {"if-match", "GET", "If-Match: \"v1\"\r\n", 200, "0123456789abcdefghij"},
      {"if-match other", "GET", "If-Match: \"v2\"\r\n", 412, ""},
      {"416 keeps what the caller keeps", "GET", "Range: bytes=30-\r\n", 416,
       "invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(s.port, c.method, "/etag/digits.txt", "x", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 416) {
      EXPECT_EQ(r.get("Cache-Control"), "public, max-age=60");
      EXPECT_FALSE(r.has("ETag"));
    }
    if (c.status == 304) {
      EXPECT_EQ(r.get("ETag"), "\"v1\"");
      EXPECT_FALSE(r.has("Content-Type"));
    }
  }
}

TEST(Server, BadRequestsAreAnsweredAndClosed) {
  std::atomic<int> calls{0};
  TestServer s([&](http::Exchange&) -> http::asio::awaitable<void> {
    ++calls;
    co_return;
  });
  for (std::string raw :
       {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
        "NOT A REQUEST\r\n\r\n", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    Connection c(s.port);
    c.send(raw);
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_TRUE(c.closedWithin(2s));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, UnreadBodyDoesNotBreakTheNextRequest) {
  TestServer s(
      [](http::Exchange& ex) -> http::asio::awaitable<void> { co_await ex.write(ex.path()); });
  Connection c(s.port);
  c.send(
      "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /xGET /two HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "/one");
  EXPECT_EQ(c.readResponse().body, "/two");
}

TEST(Server, HeaderTimeLimitDropsSlowRequestsButNotStreams) {
  // One stream that stays open well past the limit, one request that never finishes its header.
  TestServer s([](http::Exchange& ex) -> http::asio::awaitable<void> {
    ex.header().set("Content-Type", "text/event-stream");
    co_await ex.write(std::string_view(": hi\n\n"));
    co_await ex.flush();
    co_await ex.waitGone(Context::background());
  });
  Connection stream(s.port);
  stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(stream.readResponse(true).status, 200);

  Connection slow(s.port);
  slow.send("GET /x HTTP/1.1\r\nHost: x\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closedWithin(7s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 6500ms);
  EXPECT_FALSE(stream.closedWithin(200ms)) << "a stream must not be cut by the header limit";
}

TEST(Server, GracefulShutdownFinishesRequestsAndClosesIdleConnections) {
  std::atomic<bool> entered{false};
  TestServer s([&](http::Exchange& ex) -> http::asio::awaitable<void> {
    if (ex.path() == "/slow") {
      entered = true;
      http::asio::steady_timer t(co_await http::asio::this_coro::executor, 400ms);
      co_await t.async_wait(http::asio::use_awaitable);
    }
    co_await ex.write(std::string_view("done"));
  });
  Connection idle(s.port);
  idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.readResponse().body, "done");
  Connection busy(s.port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);

  auto t0 = std::chrono::steady_clock::now();
  s.server->shutdown();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2s);
  auto r = busy.readResponse();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.get("Connection"), "close");
  EXPECT_TRUE(idle.closedWithin(1s));
  EXPECT_THROW(Connection late(s.port), std::runtime_error);
}

TEST(Server, ListenerReportsItsAddressAndBusyPortIsRecognisable) {
  auto a = http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->address(), "127.0.0.1:" + std::to_string((*a)->port()));
  auto b = http::Listener::listen("127.0.0.1", (*a)->port());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(std::errc::address_in_use)) << b.error().message();
}

}  // namespace
}  // namespace lorn
