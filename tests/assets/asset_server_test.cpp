#include "assets/asset_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "http/proxy.hpp"
#include "lorn/config.hpp"
#include "support/bytes.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/stored_zip.hpp"
#include "support/tls_origin.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::OriginRequest;
using test::sendAll;
using test::SslStream;

using test::pattern;
using test::storedZip;

const std::string kPng = "\x89PNG\r\n\x1a\n" + pattern(992, 1);  // 1000 bytes
const std::string kNested = "nested resources/a.png";
const std::string kSpaced = "a file with a space";
const std::string kLower = "lower-case a.png";
const std::string kPdf = "%PDF-1.4 not really";
const std::string kBig = pattern(6 << 20, 7);

// The pack file of one test, and the pack opened from it.
struct PackFile {
  fs::path path;
  std::shared_ptr<const AssetPack> pack;
  PackFile() {
    char name[] = "/tmp/lorn-asset-pack-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    path = name;
    std::ofstream(path, std::ios::binary) << storedZip({
        {"a/b.png", kPng},
        {"resources/a.png", kNested},
        {"a b.png", kSpaced},
        {"a.png", kLower},
        {"noext", kPdf},
        {"big.bin", kBig},
    });
    pack = loadAssetPack(path.string());
    if (!pack) throw std::runtime_error("the test pack did not load");
  }
  ~PackFile() { fs::remove(path); }
};

// The answer an origin gives by default: its own body, and headers that a proxy must or must not
// pass on.
bool defaultAnswer(SslStream& s, const OriginRequest& r) {
  const std::string body = "origin:" + r.target;
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-End: kept\r\n"
      "Connection: keep-alive, X-Hop-Resp\r\nX-Hop-Resp: secret\r\n"
      "Keep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  if (r.method != "HEAD") out += body;
  return sendAll(s, out);
}

struct Harness {
  explicit Harness(std::shared_ptr<const AssetPack> pack, std::string origin) {
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    port = listener->port();
    server = http::Server::create(
        lorn::test::io(),
        assetHandler(lorn::test::io(), lorn::test::runtime().roots(), std::move(pack), origin),
        {.headerTimeout = 5s});
    server->serve(listener);
  }
  ~Harness() { server->close(); }
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  unsigned short port;
};

class AssetServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new test::TestCa();
    // The proxy trusts what OpenSSL's default paths name, as other programs here do.
    ::setenv("SSL_CERT_FILE", ca->caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca;
    ca = nullptr;
  }
  static test::TestCa* ca;
};
test::TestCa* AssetServer::ca = nullptr;

// A connection's raw bytes until the peer ends it, and how it ended.
struct RawEnd {
  std::string bytes;
  bool reset = false;
};
RawEnd readToEnd(int fd, std::chrono::milliseconds limit = 10s) {
  RawEnd out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("connection stayed open");
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    out.reset = n < 0 && errno == ECONNRESET;
    return out;
  }
}

int connectTo(unsigned short port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void sendText(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// ---------------------------------------------------------------------------------------------

TEST_F(AssetServer, KeysAndMethods) {
  PackFile pf;
  test::TlsOrigin origin(ca->certFile, ca->keyFile, defaultAnswer);
  Harness h(pf.pack, origin.origin());
  const std::string immutable = "public, max-age=31536000, immutable";
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    std::string body;  // "origin" for the origin's own answer
    std::string contentType;
  } cases[] = {
      {"resources prefix", "GET", "/resources/a/b.png", 200, kPng, "image/png"},
      {"doubled slash", "GET", "//resources/a/b.png", 200, kPng, "image/png"},
      {"no prefix", "GET", "/a/b.png", 200, kPng, "image/png"},
      {"many slashes", "GET", "///a.png", 200, kLower, "image/png"},
      {"query plays no part", "GET", "/resources/a/b.png?v=3", 200, kPng, "image/png"},
      {"one prefix removed", "GET", "/resources/resources/a.png", 200, kNested, "image/png"},
      {"percent-decoded", "GET", "/resources/a%20b.png", 200, kSpaced, "image/png"},
      {"type sniffed without extension", "GET", "/noext", 200, kPdf, "application/pdf"},
      {"case-sensitive miss", "GET", "/resources/A.png", 200, "origin", "text/plain"},
      {"empty key", "GET", "/", 200, "origin", "text/plain"},
      {"slash after prefix", "GET", "/resources//a.png", 200, "origin", "text/plain"},
      {"POST on a pack entry", "POST", "/a.png", 405, "", ""},
      {"PUT on a pack entry", "PUT", "/a.png", 405, "", ""},
      {"OPTIONS on a pack entry", "OPTIONS", "/a.png", 405, "", ""},
      {"POST elsewhere is not forwarded", "POST", "/not-in-pack", 405, "", ""},
      {"lower-case get", "get", "/a.png", 405, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::request(h.port, c.method, c.target, "127.0.0.1",
                           c.method == "GET" ? "" : "Content-Length: 0\r\n");
    EXPECT_EQ(r.status, c.status);
    if (c.body == "origin") {
      EXPECT_EQ(r.body, "origin:" + c.target);
      EXPECT_FALSE(r.has("Cache-Control"));
      EXPECT_EQ(r.get("X-End"), "kept");
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 200 && c.body != "origin") {
      EXPECT_EQ(r.get("Cache-Control"), immutable);
      EXPECT_EQ(r.get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_FALSE(r.has("Last-Modified"));
      EXPECT_FALSE(r.has("ETag"));
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.get("Content-Type"), c.contentType);
    }
    if (c.status == 405) {
      EXPECT_FALSE(r.has("Allow"));
      EXPECT_FALSE(r.has("Content-Type"));
      EXPECT_FALSE(r.has("Cache-Control"));
    }
  }
  // Only the misses reached the origin, each once.
  std::vector<std::string> seen;
  for (const auto& r : origin.requests()) seen.push_back(r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"/resources/A.png", "/", "/resources//a.png"}));
}

TEST_F(AssetServer, HeadAndRanges) {
  PackFile pf;
  test::TlsOrigin origin(ca->certFile, ca->keyFile, defaultAnswer);
  Harness h(pf.pack, origin.origin());
  const std::string immutable = "public, max-age=31536000, immutable";

  // HEAD and a GET on one connection: no body bytes may leak between them.
  test::Connection c(h.port);
  c.send(
      "HEAD /resources/a/b.png HTTP/1.1\r\nHost: x\r\n\r\nGET /a.png HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.get("Content-Length"), "1000");
  EXPECT_EQ(head.get("Cache-Control"), immutable);
  auto next = c.readResponse();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, kLower);

  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"first hundred", "bytes=0-99", 206, kPng.substr(0, 100), "bytes 0-99/1000"},
      {"suffix", "bytes=-10", 206, kPng.substr(990), "bytes 990-999/1000"},
      {"unsatisfiable", "bytes=5000-", 416, "invalid range: failed to overlap\n", "bytes */1000"},
      {"inside the big entry", "bytes=4194304-4194399", 206, kBig.substr(4194304, 96),
       "bytes 4194304-4194399/6291456"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path =
        std::string(k.name) == "inside the big entry" ? "/big.bin" : "/a/b.png";
    auto r = test::request(h.port, "GET", path, "x", "Range: " + k.range + "\r\n");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.get("Content-Range"), k.contentRange);
    // The one-year header was set before the range was judged, and stays on the 416.
    EXPECT_EQ(r.get("Cache-Control"), immutable);
  }

  // Several ranges: part headers of ours between stretches of the pack file.
  auto multi = test::request(h.port, "GET", "/a/b.png", "x", "Range: bytes=0-1,10-11\r\n");
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.get("Content-Length"), std::to_string(multi.body.size()));
  for (const auto& part : {"Content-Range: bytes 0-1/1000\r\nContent-Type: image/png\r\n\r\n" +
                               kPng.substr(0, 2) + "\r\n--",
                           "Content-Range: bytes 10-11/1000\r\nContent-Type: image/png\r\n\r\n" +
                               kPng.substr(10, 2) + "\r\n--"}) {
    EXPECT_NE(multi.body.find(part), std::string::npos);
  }

  // An entry whose type is sniffed is read once, whole, and its ranges are cut from that read.
  auto sniffed = test::request(h.port, "GET", "/noext", "x", "Range: bytes=5-7\r\n");
  EXPECT_EQ(sniffed.status, 206);
  EXPECT_EQ(sniffed.body, kPdf.substr(5, 3));
  EXPECT_EQ(sniffed.get("Content-Type"), "application/pdf");
  auto sniffedParts = test::request(h.port, "GET", "/noext", "x", "Range: bytes=0-3,-6\r\n");
  EXPECT_EQ(sniffedParts.status, 206);
  EXPECT_EQ(sniffedParts.get("Content-Length"), std::to_string(sniffedParts.body.size()));
  for (const auto& part :
       {"Content-Range: bytes 0-3/19\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--",
        "Content-Range: bytes 13-18/19\r\nContent-Type: application/pdf\r\n\r\nreally\r\n--"}) {
    EXPECT_NE(sniffedParts.body.find(part), std::string::npos) << sniffedParts.body;
  }
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(AssetServer, WholeEntriesOfEverySizeOverOneConnection) {
  PackFile pf;
  Harness h(pf.pack, "https://127.0.0.1:1");
  test::Connection c(h.port);
  for (int i = 0; i < 3; ++i) {
    c.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /a/b.png HTTP/1.1\r\nHost: x\r\n\r\n");
    auto big = c.readResponse();
    ASSERT_EQ(big.status, 200);
    EXPECT_TRUE(big.body == kBig) << "the big entry differs, size " << big.body.size();
    EXPECT_EQ(c.readResponse().body, kPng);
  }
}

TEST_F(AssetServer, ForwardsWithOriginHostAndWithoutHopOrForwardingHeaders) {
  test::TlsOrigin origin(ca->certFile, ca->keyFile, defaultAnswer);
  Harness h(nullptr, origin.origin());  // no pack: everything is forwarded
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

TEST_F(AssetServer, OriginAnswersPassThroughAndConnectionsAreReused) {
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
  Harness h(nullptr, origin.origin());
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

TEST_F(AssetServer, OriginFailuresBeforeTheHeaderAre502) {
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
    Harness h(nullptr, c.origin);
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

// The origin's certificate must name the host in its subjectAltName, as the tunnels demand of
// the game server: a name that appears only in the subject's common name is no name at all.
TEST_F(AssetServer, OriginIsNamedOnlyByItsSubjectAltName) {
  struct Case {
    const char* name;
    fs::path cert, key;
    unsigned status;
    std::string logged;  // for a refused origin, part of the log line
  } cases[] = {
      {"name in the subjectAltName", ca->namedCertFile, ca->namedKeyFile, 200, ""},
      {"name only in the common name", ca->commonNameOnlyCertFile, ca->commonNameOnlyKeyFile, 502,
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsOrigin origin(c.cert, c.key, defaultAnswer);
    Harness h(nullptr, "https://localhost:" + std::to_string(origin.port()));
    testing::internal::CaptureStderr();
    auto r = test::request(h.port, "GET", "/x.png", "x");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "origin:/x.png");
      EXPECT_EQ(origin.requests().size(), 1u);
    } else {
      EXPECT_NE(log.find("http: proxy error: "), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_TRUE(origin.requests().empty()) << "a request went to an origin not named";
    }
  }
}

TEST_F(AssetServer, OriginFailingInsideTheBodyResetsThePlayer) {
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
  Harness h(nullptr, origin.origin());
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

TEST_F(AssetServer, OriginChunkLineThatNeverEndsIsCutOff) {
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
  Harness h(nullptr, origin.origin());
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

TEST_F(AssetServer, LargeOriginBodyIsStreamedWithBackPressure) {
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
  Harness h(nullptr, origin.origin());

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

TEST_F(AssetServer, PackStaysReadableUntilItsLastReaderIsDone) {
  auto pf = std::make_unique<PackFile>();
  const int packFd = pf->pack->file.get();
  auto h = std::make_unique<Harness>(pf->pack, "https://127.0.0.1:1");
  // A player that reads slowly, so the answer is under way when the game ends.
  int fd = connectTo(h->port, 64 << 10);
  sendText(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  // The game ends: the owner lets go of the pack, and the file is removed; new files opened now
  // would take over a freed descriptor number.
  pf->pack.reset();
  fs::remove(pf->path);
  std::vector<FileHandle> others;
  for (int i = 0; i < 8; ++i) others.emplace_back(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  RawEnd all = readToEnd(fd, 30s);
  ::close(fd);
  const auto headerEnd = all.bytes.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  EXPECT_TRUE(all.bytes.substr(headerEnd + 4) == kBig)
      << "the answer read something else than the pack, " << all.bytes.size() << " bytes";
  h.reset();
  pf.reset();
  // Once nobody serves from it any more, the pack file is closed.
  auto path = "/proc/self/fd/" + std::to_string(packFd);
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    closed = ec || target.string().find("lorn-asset-pack-") == std::string::npos;
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(AssetServer, PackFileCutShortEndsTheAnswer) {
  PackFile pf;
  Harness h(pf.pack, "https://127.0.0.1:1");
  // The file loses its tail after it was indexed: the first entry still reads, the rest do not.
  ASSERT_EQ(::truncate(pf.path.c_str(), 30 + 7 + 500), 0);
  for (const char* path : {"/a/b.png", "/noext", "/big.bin"}) {
    SCOPED_TRACE(path);
    int fd = connectTo(h.port);
    sendText(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    RawEnd end = readToEnd(fd, 10s);  // throws if the connection stays open, waiting for more
    ::close(fd);
    const auto headerEnd = end.bytes.find("\r\n\r\n");
    if (headerEnd == std::string::npos) continue;  // ended before the header: also short
    const std::string declared = std::string(path) == "/a/b.png" ? "1000"
                                 : std::string(path) == "/noext" ? std::to_string(kPdf.size())
                                                                 : "6291456";
    EXPECT_NE(end.bytes.find("Content-Length: " + declared), std::string::npos);
    EXPECT_LT(end.bytes.size() - headerEnd - 4, std::stoul(declared));
  }
}

// The transport's own limits, with short values so that a test can see them.
struct ProxyHarness {
  ProxyHarness(std::string origin, http::ProxyOptions options) {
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

TEST_F(AssetServer, ProxyTransportLimits) {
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

}  // namespace
}  // namespace lorn
