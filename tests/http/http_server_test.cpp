#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "http/content.hpp"
#include "http/server.hpp"
#include "support/fake_clock.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"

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
  explicit TestServer(http::Handler h, std::chrono::milliseconds headerTimeout = 5s)
      : TestServer(std::move(h), http::Server::Options{.headerTimeout = headerTimeout}) {}
  TestServer(http::Handler h, http::Server::Options options) {
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    port = listener->port();
    server = http::Server::create(lorn::test::io(), std::move(h), options);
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
      // An unknown unit is ignored; units are case-insensitive.
      {"other unit", "GET", "/digits.txt", "Range: lines=1-2\r\n", 200, "0123456789abcdefghij", "",
       "", ""},
      {"unit in capitals", "GET", "/digits.txt", "Range: Bytes=2-4\r\n", 206, "234", "bytes 2-4/20",
       "", ""},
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
        "NOT A REQUEST\r\n\r\n", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n",
        // HTTP/1.1 requires exactly one Host field, and a valid one.
        "GET /a HTTP/1.1\r\n\r\n", "GET http://x/a HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", "GET /a HTTP/1.1\r\nHost: x:8o\r\n\r\n",
        "GET /a HTTP/2.0\r\nHost: x\r\n\r\n"}) {
    Connection c(s.port);
    c.send(raw);
    auto r = c.readResponse();
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_TRUE(c.closedWithin(2s));
  }
  EXPECT_EQ(calls.load(), 0);
}

// A client that ends its side in the middle of a request has nothing more to send: what can be
// answered is answered, and the connection closes at once, not when the header limit (here far
// beyond the test's patience) or the linger limit of a second runs out.
TEST(Server, ARequestCutShortByTheClientsEndIsAnsweredAndClosedAtOnce) {
  TestServer s(
      [](http::Exchange& ex) -> http::asio::awaitable<void> { co_await ex.write(ex.path()); }, 60s);
  struct Case {
    const char* name;
    std::string sent;
    std::vector<int> statuses;
  } cases[] = {
      {"in the request line", "GET /a HTTP/1.1", {400}},
      {"in a field", "GET /a HTTP/1.1\r\nHost: x", {400}},
      {"in the next request line", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b", {200, 400}},
      {"in an unread body", "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc", {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(s.port);
    conn.send(c.sent);
    // The server has taken the bytes and waits for more when the end arrives.
    std::this_thread::sleep_for(100ms);
    conn.endSending();
    for (int status : c.statuses) {
      int got = 0;
      EXPECT_NO_THROW(got = conn.readResponse(false, 5s).status);
      EXPECT_EQ(got, status);
    }
    EXPECT_TRUE(conn.closedWithin(900ms));
    EXPECT_EQ(conn.pending(), "");
  }
}

// What a server should take although it is not quite what a client should send: one empty line
// before the request line, a later HTTP/1 minor version (served as 1.1), HTTP/1.0 without Host.
TEST(Server, TolerableRequestLinesAreServed) {
  TestServer s([](http::Exchange& ex) -> http::asio::awaitable<void> {
    co_await ex.write(std::string(ex.host()) + " " + ex.path());
  });
  struct Case {
    std::string raw;
    std::string body;
    bool keptAlive;
  } cases[] = {
      {"\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", "x /a", true},
      {"GET /a HTTP/1.2\r\nHost: x\r\n\r\n", "x /a", true},
      {"GET /a HTTP/1.9\r\nHost: x:80\r\n\r\n", "x:80 /a", true},
      {"GET /a HTTP/1.0\r\n\r\n", " /a", false},
      {"GET /a HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "[::1]:8080 /a", true},
      {"GET /a HTTP/1.1\r\nHost: \r\n\r\n", " /a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Connection conn(s.port);
    conn.send(c.raw);
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    if (c.keptAlive) {
      // Split across two sends: the empty line first, the request after it.
      conn.send("\r\n");
      std::this_thread::sleep_for(20ms);
      conn.send("GET /b HTTP/1.1\r\nHost: y\r\n\r\n");
      EXPECT_EQ(conn.readResponse().body, "y /b");
    }
  }
}

// A body the server will not read ends the connection after the answer: the answer says so, and
// arrives whole, followed by an orderly end rather than a reset, although the client's next
// request is still unread when the server closes.
TEST(Server, AnswerBeforeAnUnreadBodyClosesInOrder) {
  TestServer s([](http::Exchange& ex) -> http::asio::awaitable<void> {
    if (ex.verb() != http::beast::http::verb::get) {
      co_await http::writeError(ex, 405, "405 method not allowed");
      co_return;
    }
    co_await ex.write(ex.path());
  });
  const std::string chunk(32 * 1024, 'c');
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"chunked", "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
                      chunk + "\r\n0\r\n\r\n" + next},
      {"long", "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(s.port);
    conn.send(c.raw);
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.get("Connection"), "close");
    EXPECT_TRUE(conn.closedWithin(3s));
    EXPECT_FALSE(conn.wasReset());
    EXPECT_EQ(conn.pending(), "");
  }
}

TEST(Server, AHandlerThatThrowsEndsItsConnectionOnly) {
  TestServer s([](http::Exchange& ex) -> http::asio::awaitable<void> {
    if (ex.path() == "/std") throw std::length_error("field too long");
    if (ex.path() == "/other") throw 42;
    co_await ex.write(ex.path());
  });
  for (const char* path : {"/std", "/other"}) {
    Connection c(s.port);
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.closedWithin(2s)) << path;
  }
  Connection c(s.port);
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "/ok");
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
    co_await ex.waitGone(lorn::test::background());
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

// Requests that must never reach the handler: each is answered and its connection closed, and
// nothing after it on the connection is taken as a request of its own.
TEST(Server, HostileFramingIsRefusedAndClosed) {
  std::atomic<int> calls{0};
  TestServer s([&](http::Exchange& ex) -> http::asio::awaitable<void> {
    ++calls;
    co_await ex.write(ex.path());
  });
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string big(70000, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // Beast's fields cannot hold a field of 64 KiB: it threw out of the parser and ended the
      // process.
      {"one huge field", "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + big + "\r\n\r\n", 431},
      {"huge name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", 431},
      {"many fields",
       "GET / HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string f;
             for (int i = 0; i < 3000; ++i)
               f += "X-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
             return f;
           }() +
           "\r\n",
       431},
      {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + hidden, 400},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + hidden,
       400},
      {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + hidden,
       400},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + hidden, 400},
      {"coding beside length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" +
           hidden,
       400},
      {"HTTP/1.0 chunked",
       "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, 400},
      {"coding we cannot undo",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + hidden,
       501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(s.port);
    conn.send(c.request);
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.get("Connection"), "close");
    EXPECT_TRUE(conn.closedWithin(2s));
    EXPECT_EQ(conn.pending(), "") << "answered more than the one refusal";
  }
  EXPECT_EQ(calls.load(), 0);
  // A chunked body that the handler leaves unread is not drained: the connection closes, so the
  // request behind it is never answered.
  Connection conn(s.port);
  conn.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
      hidden);
  EXPECT_EQ(conn.readResponse().body, "/a");
  EXPECT_TRUE(conn.closedWithin(2s));
  EXPECT_EQ(conn.pending(), "");
  // And the server still serves.
  EXPECT_EQ(request(s.port, "GET", "/after", "x").body, "/after");
}

// A chunk-size line that never ends, with the body read by the handler or left unread: the
// connection closes after a bounded amount instead of the buffer growing with it.
TEST(Server, EndlessChunkLineIsCutOff) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "handler reads the body" : "body left unread");
    std::atomic<bool> failed{false};
    TestServer s([&, read](http::Exchange& ex) -> http::asio::awaitable<void> {
      if (read) {
        char buf[1024];
        for (;;) {
          auto got = co_await ex.readBody(buf);
          if (!got) {
            failed = true;
            co_return;
          }
          if (*got == 0) break;
        }
      }
      co_await ex.write(std::string_view("ok"));
    });
    Connection conn(s.port);
    conn.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;");
    const std::string filler(64 * 1024, 'a');
    std::size_t sent = 0;
    try {
      while (sent < (64u << 20)) {
        conn.send(filler);
        sent += filler.size();
      }
    } catch (const std::runtime_error&) {
      // The server closed the connection: what we wanted.
    }
    EXPECT_LT(sent, 16u << 20) << "the server kept reading the line";
    EXPECT_TRUE(conn.closedWithin(2s));
    EXPECT_EQ(failed.load(), read);
  }
}

TEST(Server, IdleKeptAliveConnectionsCloseAfterTheIdleLimit) {
  test::FakeClock clock;
  TestServer s(
      [](http::Exchange& ex) -> http::asio::awaitable<void> { co_await ex.write(ex.path()); },
      http::Server::Options{.headerTimeout = 5s, .idleTimeout = 300ms, .clock = &clock});
  Connection c(s.port);
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "/one");
  // Well inside the limit the connection serves again, and stays while the limit has not passed
  // however many sweeps go by; then it goes.
  clock.advance(200ms);
  c.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "/two");
  clock.advance(200ms);
  EXPECT_FALSE(c.closedWithin(400ms)) << "the idle time counts from the last request";
  // Past the limit however late the session noted that it waits again: it does so once its
  // answer is written, which the client may see before the clock above moved on.
  clock.advance(400ms);
  EXPECT_TRUE(c.closedWithin(3s));
}

TEST(Server, ConnectionLimitMakesRoomFromIdleConnectionsOnly) {
  std::atomic<int> busy{0};
  std::atomic<bool> release{false};
  TestServer s(
      [&](http::Exchange& ex) -> http::asio::awaitable<void> {
        if (ex.path() == "/hold") {
          ++busy;
          while (!release) {
            http::asio::steady_timer t(co_await http::asio::this_coro::executor, 10ms);
            co_await t.async_wait(http::asio::use_awaitable);
          }
        }
        co_await ex.write(ex.path());
      },
      http::Server::Options{.headerTimeout = 5s, .maxConnections = 3});
  // Three connections that never send a request fill the server; a client with a request still
  // gets in, in place of the one that waited longest.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Connection>(s.port));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(request(s.port, "GET", "/in", "x").body, "/in");
  EXPECT_TRUE(idle[0]->closedWithin(500ms));
  EXPECT_FALSE(idle[1]->closedWithin(100ms));
  EXPECT_FALSE(idle[2]->closedWithin(100ms));
  // With every place taken by a request in progress, a new connection is closed at once rather
  // than left waiting, and the requests in progress finish.
  std::vector<std::unique_ptr<Connection>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Connection>(s.port));
    holders.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  while (busy < 3) std::this_thread::sleep_for(5ms);
  Connection refused(s.port);
  EXPECT_TRUE(refused.closedWithin(1s));
  release = true;
  for (auto& h : holders) EXPECT_EQ(h->readResponse().body, "/hold");
}

// Clients that pipeline requests for a large answer and never read, with a receive window kept
// small. A handler that writes to them makes no progress.
struct NeverReading {
  NeverReading(unsigned short port, int requests) : conn(port, 4096) {
    std::string raw;
    for (int i = 0; i < requests; ++i) raw += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.send(raw);
  }
  Connection conn;
};

http::Handler bigHandler() {
  static const std::string big(8 << 20, 'b');
  return [](http::Exchange& ex) -> http::asio::awaitable<void> {
    if (ex.path() == "/big") {
      co_await ex.write(big);
    } else {
      co_await ex.write(ex.path());
    }
  };
}

TEST(Server, WritesThatMakeNoProgressEndTheirConnection) {
  TestServer s(bigHandler(), http::Server::Options{.headerTimeout = 5s, .writeTimeout = 200ms});
  std::vector<std::unique_ptr<NeverReading>> stuck;
  for (int i = 0; i < 3; ++i) stuck.push_back(std::make_unique<NeverReading>(s.port, 4));
  // Well past the limit; only then is anything read, which would let a live connection go on.
  std::this_thread::sleep_for(2s);
  for (auto& c : stuck) {
    EXPECT_TRUE(c->conn.closedWithin(5s));
    EXPECT_LT(c->conn.pending().size(), 8u << 20) << "the first answer was not cut off";
  }
  EXPECT_EQ(request(s.port, "GET", "/ok", "x").body, "/ok");
}

TEST(Server, ConnectionLimitMakesRoomFromStuckWrites) {
  // No write limit here: only making room can free a place.
  TestServer s(bigHandler(), http::Server::Options{
                                 .headerTimeout = 5s, .maxConnections = 3, .writeTimeout = 0ms});
  std::vector<std::unique_ptr<NeverReading>> stuck;
  // Apart enough that each has filled its socket (the first of them is then the one stuck
  // longest) before the next comes, even in a sanitizer's build on a busy machine.
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(std::make_unique<NeverReading>(s.port, 4));
    std::this_thread::sleep_for(500ms);
  }
  // A well-behaved client gets in in place of the connection stuck longest. Retried, because a
  // connection counts as stuck only once the server found its socket full.
  std::optional<test::Response> served;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!served && std::chrono::steady_clock::now() < end) {
    try {
      served = request(s.port, "GET", "/ok", "x");
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "/ok");
  EXPECT_TRUE(stuck[0]->conn.closedWithin(5s));
}

TEST(Server, ShutdownClosesStalledRequestsAtItsDeadline) {
  // One client stalls in the middle of a body the handler reads, one in the middle of a body the
  // handler left unread; neither may hold the shutdown past its deadline.
  test::FakeClock clock;
  TestServer s(
      [](http::Exchange& ex) -> http::asio::awaitable<void> {
        if (ex.path() == "/read") {
          char buf[64];
          while (true) {
            auto got = co_await ex.readBody(buf);
            if (!got || *got == 0) break;
          }
        }
        co_await ex.write(std::string_view("ok"));
      },
      http::Server::Options{.headerTimeout = 5s, .shutdownDeadline = 300ms, .clock = &clock});
  Connection reading(s.port);
  reading.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
  Connection unread(s.port);
  unread.send("POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
  EXPECT_EQ(unread.readResponse().body, "ok");
  auto shutdown = std::async(std::launch::async, [&] { s.server->shutdown(); });
  // The stalled requests hold the shutdown, in real time too, until the deadline has come.
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(reading.closedWithin(0ms));
  EXPECT_EQ(clock.advanceToNextWait(), std::chrono::milliseconds(300));
  ASSERT_EQ(shutdown.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(reading.closedWithin(1s));
  EXPECT_TRUE(unread.closedWithin(1s));
}

// Once close() has returned, no session is left: none of them holds the server, its handler or
// what the handler holds, which its owner may free next. An idle kept-alive connection (waiting in
// a read), one in a handler that waits for its client, and one that has not sent a byte yet.
TEST(Server, CloseReturnsOnceEverySessionHasEnded) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  std::atomic<int> inside{0};
  auto listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
  auto server = http::Server::create(
      lorn::test::io(),
      [token = std::move(token), &inside](http::Exchange& ex) -> http::asio::awaitable<void> {
        if (ex.path() == "/wait") {
          ++inside;
          co_await ex.waitGone(lorn::test::background());
          co_return;
        }
        co_await ex.write(ex.path());
      },
      http::Server::Options{.headerTimeout = 60s, .idleTimeout = 60s});
  server->serve(listener);
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Connection>(listener->port()));
    conns.back()->send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conns.back()->readResponse().body, "/idle");
    conns.push_back(std::make_unique<Connection>(listener->port()));
    conns.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    conns.push_back(std::make_unique<Connection>(listener->port()));
  }
  while (inside < 4) std::this_thread::sleep_for(1ms);
  server->close();
  server.reset();
  EXPECT_TRUE(watched.expired()) << "a session still holds the server after close()";
  for (auto& c : conns) EXPECT_TRUE(c->closedWithin(1s));
  listener->close();
}

TEST(Server, AcceptingResumesAfterDescriptorsRanOut) {
  TestServer s(
      [](http::Exchange& ex) -> http::asio::awaitable<void> { co_await ex.write(ex.path()); });
  // Lower this process's descriptor limit to just above what it holds, fill it with connections
  // until the server's accepts fail, then give the descriptors back: the port serves again.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 24);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<Connection>> hogs;
  try {
    for (int i = 0; i < 64; ++i) hogs.push_back(std::make_unique<Connection>(s.port));
  } catch (const std::runtime_error&) {
    // Our own side ran out too: enough.
  }
  std::this_thread::sleep_for(200ms);  // the server meets EMFILE and backs off
  hogs.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Connections the kernel queued while the server could not take them are served too.
  EXPECT_EQ(request(s.port, "GET", "/again", "x", "").body, "/again");
}

// A child process spawned meanwhile (the window host, the projector) must inherit none of the
// server's sockets: a listener held by a child keeps the port busy after the launcher is gone.
TEST(Server, ListenersAndConnectionsAreCloseOnExec) {
  std::atomic<bool> inside{false};
  TestServer s([&](http::Exchange& ex) -> http::asio::awaitable<void> {
    inside = true;
    co_await ex.waitGone(lorn::test::background());
  });
  http::asio::io_context io;
  http::tcp::socket outgoing(io);
  ASSERT_FALSE(http::openSocket(outgoing, http::tcp::v4()));
  Connection c(s.port);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!inside) std::this_thread::sleep_for(5ms);
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = std::stoi(e.path().filename().string());
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd << " is inherited";
  }
  EXPECT_GE(sockets, 4);  // the listener, both ends of the connection, the outgoing socket
}

TEST(Server, ListenerReportsItsAddressAndBusyPortIsRecognisable) {
  auto a = http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->address(), "127.0.0.1:" + std::to_string((*a)->port()));
  auto b = http::Listener::listen(lorn::test::io(), "127.0.0.1", (*a)->port());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(std::errc::address_in_use)) << b.error().message();
}

}  // namespace
}  // namespace lorn
