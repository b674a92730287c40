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

#include "support/bytes.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/stored_zip.hpp"
#include "support/tls_origin.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::connectTo;
using test::defaultAnswer;
using test::RawEnd;
using test::readToEnd;
using test::sendText;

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

// The proxy trusts what OpenSSL's default paths name, as other programs here do.
class AssetServer : public test::TrustedCaSuite {};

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

}  // namespace
}  // namespace lorn
