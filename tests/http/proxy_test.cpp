// The reverse proxy against TLS origins of our own that answer, fail and stall on purpose: what
// goes to the origin, what comes back to the player, its pool and its time limits.
#include "http/proxy.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include "lorn/config.hpp"
#include "support/bytes.hpp"
#include "support/host_names.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/tls_origin.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
using test::connectTo;
using test::defaultAnswer;
using test::OriginRequest;
using test::pattern;
using test::RawEnd;
using test::readToEnd;
using test::sendAll;
using test::sendText;
using test::SslStream;

// The proxy trusts what OpenSSL's default paths name, as other programs here do.
class Proxy : public test::TrustedCaSuite {};

// The transport's own limits, with short values so that a test can see them.
struct ProxyHarness {
  ProxyHarness(std::string origin, http::ProxyOptions options = {}) {
    proxy = http::ReverseProxy::create(lorn::test::io(), lorn::test::runtime().roots(), origin,
                                       options);
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    port = listener->port();
    server = http::Server::create(
        lorn::test::io(),
        [p = proxy](http::Exchange& ex) -> http::asio::awaitable<void> { co_await p->serve(ex); },
        {.headerTimeout = 5s});
    server->serve(listener);
  }
  ~ProxyHarness() { server->close(); }
  std::shared_ptr<http::ReverseProxy> proxy;
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  unsigned short port;
};

TEST_F(Proxy, ForwardsWithOriginHostAndWithoutHopOrForwardingHeaders) {
  test::TlsOrigin origin(ca->certFile, ca->keyFile, defaultAnswer);
  ProxyHarness h(origin.origin());
  const std::string target = "/resources/a/b.png?x=1&y=%20z&x=2";
  auto r = test::request(h.port, "GET", target, "127.0.0.1:" + std::to_string(config::assetPort),
                         "Connection: X-Hop-Req\r\nX-Hop-Req: 1\r\nKeep-Alive: 300\r\n"
                         "Proxy-Authorization: Basic eDp5\r\nTe: trailers\r\nUpgrade: websocket\r\n"
                         "Proxy-Connection: keep-alive\r\nX-Forwarded-For: 192.0.2.1\r\n"
                         "Forwarded: for=192.0.2.1\r\nX-Forwarded-Host: evil.example\r\n"
                         "X-Forwarded-Proto: http\r\nX-End-To-End: yes\r\n"
                         "User-Agent: Shockwave Flash\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "origin:" + target);
  EXPECT_EQ(r.get("X-End"), "kept");
  for (const char* name : {"X-Hop-Resp", "Keep-Alive", "Proxy-Authenticate"}) {
    EXPECT_FALSE(r.has(name)) << name;
  }
  EXPECT_NE(r.get("Connection"), "keep-alive, X-Hop-Resp");

  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& o = seen[0];
  EXPECT_EQ(o.method, "GET");
  EXPECT_EQ(o.target, target);
  EXPECT_EQ(o.header("Host"), "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(o.header("X-End-To-End"), "yes");
  EXPECT_EQ(o.header("User-Agent"), "Shockwave Flash");
  for (const char* name :
       {"X-Hop-Req", "Keep-Alive", "Proxy-Authorization", "Te", "Upgrade", "Proxy-Connection",
        "X-Forwarded-For", "Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-Ip"}) {
    EXPECT_FALSE(o.has(name)) << name << " reached the origin:\n" << o.head;
  }
  EXPECT_NE(o.header("Connection"), "X-Hop-Req");
}

TEST_F(Proxy, OriginAnswersPassThroughAndConnectionsAreReused) {
  test::TlsOrigin origin(ca->certFile, ca->keyFile, [](SslStream& s, const OriginRequest& r) {
    if (r.target == "/missing") {
      return sendAll(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Why: gone\r\n\r\nnope\n");
    }
    if (r.target == "/empty") return sendAll(s, "HTTP/1.1 204 No Content\r\nX-Why: none\r\n\r\n");
    if (r.target == "/cached") {
      return sendAll(s, "HTTP/1.1 304 Not Modified\r\nETag: \"e1\"\r\n\r\n");
    }
    if (r.target == "/encoded%2Fslash") {
      return sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    return defaultAnswer(s, r);
  });
  ProxyHarness h(origin.origin());
  test::Connection c(h.port);
  c.send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto missing = c.readResponse();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope\n");
  EXPECT_EQ(missing.get("X-Why"), "gone");
  c.send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto empty = c.readResponse();
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.get("X-Why"), "none");
  c.send("GET /cached HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"e1\"\r\n\r\n");
  auto cached = c.readResponse();
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.get("ETag"), "\"e1\"");
  c.send("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.get("Content-Length"), std::to_string(std::string("origin:/head").size()));
  c.send("GET /encoded%2Fslash HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "ok");
  // Nothing stray after the bodiless answers: the connection is still in step.
  c.send("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "origin:/last");
  EXPECT_EQ(c.pending(), "");

  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[3].method, "HEAD");
  EXPECT_EQ(seen[4].target, "/encoded%2Fslash");
  // Requests one after another share one kept-alive connection to the origin.
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(Proxy, OriginFailuresBeforeTheHeaderAre502) {
  // A port that nobody listens on: take one and let it go.
  unsigned short closedPort;
  {
    auto l = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    closedPort = l->port();
  }
  test::TlsOrigin rogue(ca->rogueCertFile, ca->rogueKeyFile, defaultAnswer);
  test::TlsOrigin hangsUp(ca->certFile, ca->keyFile,
                          [](SslStream&, const OriginRequest&) { return false; });
  // A field Beast's header container cannot hold: it threw out of the read and ended the
  // process in the middle of a game.
  test::TlsOrigin hugeHeader(ca->certFile, ca->keyFile, [](SslStream& s, const OriginRequest&) {
    sendAll(s, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') +
                   "\r\nContent-Length: 0\r\n\r\n");
    return false;
  });
  struct Case {
    const char* name;
    std::string origin;
    std::string logged;
  } cases[] = {
      {"origin down", "https://127.0.0.1:" + std::to_string(closedPort), "Connection refused"},
      {"certificate of an unknown CA", rogue.origin(), "certificate verify failed"},
      {"closed without answer", hangsUp.origin(), "read response from"},
      {"header too large", hugeHeader.origin(), "read response from"},
      {"unparsable origin", "http://127.0.0.1:1", "invalid origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHarness h(c.origin);
    testing::internal::CaptureStderr();
    auto r = test::request(h.port, "GET", "/x.png", "x");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.get("Content-Length"), "0");
    EXPECT_NE(log.find("http: proxy error: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  EXPECT_TRUE(rogue.requests().empty()) << "a request went to an origin that was not verified";
}

// The origin is held to the rule of every outbound connection, row by row of the one table: a
// name or address in the certificate's subjectAltName, a wildcard for one whole label, and never
// the subject's common name. A refused origin never sees the request.
TEST_F(Proxy, OriginIsNamedOnlyByItsSubjectAltName) {
  test::HostNameCa names;
  for (const auto& row : test::hostNameCases()) {
    SCOPED_TRACE(row.name);
    std::atomic<int> requests{0};
    auto server = names.serverFor(row, test::answersOk(requests));
    const std::string authority = test::authorityOf(row.host, server->port());
    ProxyHarness h("https://" + authority);
    testing::internal::CaptureStderr();
    auto r = test::request(h.port, "GET", "/x.png", "x");
    const std::string log = testing::internal::GetCapturedStderr();
    if (row.accepted) {
      EXPECT_EQ(r.status, 200) << log;
      EXPECT_EQ(r.body, "ok");
      EXPECT_EQ(requests, 1);
      EXPECT_EQ(server->snis(), std::vector<std::string>{test::sniFor(row.host)});
    } else {
      EXPECT_EQ(r.status, 502);
      EXPECT_NE(log.find("http: proxy error: tls handshake with " + authority +
                         ": certificate verify failed: " + test::refusalOf(row)),
                std::string::npos)
          << log;
      EXPECT_EQ(requests, 0) << "a request went to an origin not named";
    }
  }
}

TEST_F(Proxy, OriginFailingInsideTheBodyResetsThePlayer) {
  test::TlsOrigin origin(ca->certFile, ca->keyFile, [](SslStream& s, const OriginRequest& r) {
    std::string piece = pattern(20000, 3);
    if (r.target == "/sized") {
      sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + piece);
    } else {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                     piece + "\r\n");
    }
    std::this_thread::sleep_for(100ms);
    return false;  // gone in the middle of the body
  });
  ProxyHarness h(origin.origin());
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    int fd = connectTo(h.port);
    sendText(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    testing::internal::CaptureStderr();
    RawEnd end = readToEnd(fd);
    testing::internal::GetCapturedStderr();
    ::close(fd);
    EXPECT_TRUE(end.reset) << "the connection was ended cleanly";
    // Never a complete-looking answer: no final chunk, never all of a declared length.
    EXPECT_EQ(end.bytes.find("\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_LT(end.bytes.size(), 100000u);
  }
}

TEST_F(Proxy, OriginChunkLineThatNeverEndsIsCutOff) {
  std::atomic<std::size_t> sent{0};
  test::TlsOrigin origin(ca->certFile, ca->keyFile, [&](SslStream& s, const OriginRequest&) {
    sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;");
    const std::string filler(64 * 1024, 'a');
    boost::system::error_code ec;
    while (sent < (64u << 20)) {
      boost::asio::write(s, boost::asio::buffer(filler), ec);
      if (ec) break;
      sent += filler.size();
    }
    return false;
  });
  ProxyHarness h(origin.origin());
  int fd = connectTo(h.port);
  sendText(fd, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::internal::CaptureStderr();
  RawEnd end = readToEnd(fd);
  const std::string log = testing::internal::GetCapturedStderr();
  ::close(fd);
  EXPECT_TRUE(end.reset) << "a cut-off answer must not look complete";
  EXPECT_LT(sent.load(), 16u << 20) << "the proxy kept reading the line";
  EXPECT_NE(log.find("http: proxy error: read body from"), std::string::npos) << log;
}

TEST_F(Proxy, LargeOriginBodyIsStreamedWithBackPressure) {
  constexpr std::size_t kSize = 40u << 20;
  std::atomic<std::size_t> sent{0};
  std::promise<void> firstSeen;
  auto firstSeenFuture = firstSeen.get_future().share();
  test::TlsOrigin origin(ca->certFile, ca->keyFile, [&](SslStream& s, const OriginRequest& r) {
    if (r.target == "/stream") {
      // Chunks of unknown total length: the first must reach the player before the second is
      // even written.
      sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst \r\n");
      if (firstSeenFuture.wait_for(10s) != std::future_status::ready) return false;
      return sendAll(s, "6\r\nsecond\r\n0\r\n\r\n");
    }
    if (!sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n")) {
      return false;
    }
    const std::string block = pattern(1 << 16, 9);
    for (std::size_t done = 0; done < kSize; done += block.size()) {
      if (!sendAll(s, block)) return false;
      sent += block.size();
    }
    return true;
  });
  origin.setSendBuffer(64 << 10);
  ProxyHarness h(origin.origin());

  {
    test::Connection c(h.port);
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (got.find("first ") == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto some = c.readSome(100ms);
      ASSERT_TRUE(some.has_value());
      got += *some;
    }
    EXPECT_NE(got.find("first "), std::string::npos) << "the first chunk waited for the rest";
    firstSeen.set_value();
  }

  int fd = connectTo(h.port, 64 << 10);
  sendText(fd, "GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The player reads nothing for a while: the origin must be held back, not drained into memory.
  std::this_thread::sleep_for(1500ms);
  const std::size_t whilePaused = sent;
  EXPECT_GT(whilePaused, 0u);
  EXPECT_LT(whilePaused, 16u << 20) << "the proxy read far ahead of a player that did not read";
  RawEnd all = readToEnd(fd, 60s);
  ::close(fd);
  EXPECT_FALSE(all.reset);
  const auto headerEnd = all.bytes.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  EXPECT_NE(all.bytes.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
  ASSERT_EQ(all.bytes.size() - headerEnd - 4, kSize);
  const std::string block = pattern(1 << 16, 9);
  for (std::size_t off = headerEnd + 4; off < all.bytes.size(); off += block.size()) {
    ASSERT_EQ(all.bytes.compare(off, block.size(), block), 0) << "at " << off;
  }
}

TEST_F(Proxy, ProxyTransportLimits) {
  std::atomic<int> waiting{0};
  test::TlsOrigin origin(ca->certFile, ca->keyFile, [&](SslStream& s, const OriginRequest& r) {
    if (r.target == "/silent") {
      std::this_thread::sleep_for(2s);
      return false;
    }
    if (r.target == "/slow") {
      // Held until all eight are in, so that each needs a connection of its own.
      ++waiting;
      auto until = std::chrono::steady_clock::now() + 250ms;
      while (waiting < 8 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    }
    if (r.target == "/echo") {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) +
                        "\r\nX-Framing: " +
                        (r.has("Transfer-Encoding") ? "chunked" : r.header("Content-Length")) +
                        "\r\n\r\n" + r.body;
      return sendAll(s, out);
    }
    return defaultAnswer(s, r);
  });
  ProxyHarness p(origin.origin(), {.maxIdlePerHost = 4,
                                   // Long enough that a busy machine finishing the eight
                                   // requests below does not outlast it.
                                   .idleTimeout = 3s,
                                   .tlsHandshakeTimeout = 10s,
                                   .responseHeaderTimeout = 300ms});

  // An answer whose header does not come within the limit.
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  auto silent = test::request(p.port, "GET", "/silent", "x");
  auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(silent.status, 502);
  EXPECT_LT(took, 1500ms);
  EXPECT_NE(log.find("timeout awaiting response headers"), std::string::npos) << log;

  // Request bodies go through, with a length of their own or chunked.
  auto sized = test::request(p.port, "POST", "/echo", "x", "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(sized.body, "hello");
  EXPECT_EQ(sized.get("X-Framing"), "5");
  {
    test::Connection c(p.port);
    c.send(
        "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Expect: 100-continue\r\n\r\n");
    auto interim = c.readSome(2s);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    auto r = c.readResponse();
    EXPECT_EQ(r.body, "abcdefg");
    EXPECT_EQ(r.get("X-Framing"), "chunked");
  }

  // Eight at once need eight connections; only four of them are kept afterwards, and only for
  // the idle limit.
  std::vector<std::thread> players;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    players.emplace_back([&] {
      if (test::request(p.port, "GET", "/slow", "x").status == 200) ++ok;
    });
  }
  for (auto& t : players) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(p.proxy->idleConnections(), 4u);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(p.proxy->idleConnections(), 0u);
  // And a request after that dials afresh and works.
  const int before = origin.connections();
  EXPECT_EQ(test::request(p.port, "GET", "/after", "x").status, 200);
  EXPECT_EQ(origin.connections(), before + 1);
}

// A pooled connection can be closed by the origin just as a request goes out on it. A request
// without body is sent once more on a fresh connection then; one with a body is not, nor one
// whose answer did not come within the limit: either may have been acted on already.
TEST_F(Proxy, StalePooledConnectionIsTriedAgainOnlyForARequestWithoutBody) {
  struct Case {
    const char* name;
    std::string method, extra;  // extra: headers and body after the request line's headers
    bool silent;                // the origin holds the request past the limit instead of closing
    int status;
    int seen;  // how often the request reached the origin
  } cases[] = {
      {"without body", "GET", "", false, 200, 2},
      {"with a body", "POST", "Content-Length: 5\r\n\r\nhello", false, 502, 1},
      {"answer later than the limit", "GET", "", true, 502, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    test::TlsOrigin origin(ca->certFile, ca->keyFile, [&](SslStream& s, const OriginRequest& r) {
      if (r.target != "/x" || ++seen > 1) return defaultAnswer(s, r);
      if (c.silent) std::this_thread::sleep_for(1s);
      return false;  // gone without an answer, on the connection the proxy kept
    });
    ProxyHarness p(origin.origin(), {.responseHeaderTimeout = 300ms});
    ASSERT_EQ(test::request(p.port, "GET", "/warm", "x").status, 200);
    for (int i = 0; i < 100 && p.proxy->idleConnections() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(p.proxy->idleConnections(), 1u);
    testing::internal::CaptureStderr();
    auto r = test::request(p.port, c.method, "/x", "x", c.extra);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status) << log;
    EXPECT_EQ(seen, c.seen);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "origin:/x");
      EXPECT_EQ(origin.connections(), 2);
    } else {
      EXPECT_NE(log.find(c.silent ? "timeout awaiting response headers" : "read response from"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace lorn
