// Verified downloads through the shared client against a loopback server that misbehaves on
// purpose (too long, too short, wrong digest, other statuses, gzip, stalls, redirects).
#include "update/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/beast/http/field.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "support/bytes.hpp"
#include "support/descriptors.hpp"
#include "support/runtime.hpp"
#include "support/tls_origin.hpp"

namespace lorn {
namespace {

using test::gzip;
using test::sha256;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The release body: 100 000 bytes of a pattern.
const std::string kBody = [] {
  std::string s;
  for (int i = 0; s.size() < 100000; ++i) s += std::to_string(i) + ",";
  s.resize(100000);
  return s;
}();

// "/big": several times the client's per-transfer buffer, so that the server must be paused and
// resumed while the reader lags.
constexpr int kBigCopies = 64;

class Downloads : public testing::Test {
 protected:
  void SetUp() override {
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    base = "http://" + listener->address();
    server = http::Server::create(
        lorn::test::io(),
        [this](http::Exchange& ex) -> http::asio::awaitable<void> {
          const std::string path = ex.path();
          {
            std::lock_guard lock(mu);
            encodings.push_back(std::string(ex.requestHeader()["Accept-Encoding"]));
            paths.push_back(path);
          }
          if (path == "/exact") {
            ex.header().set("Content-Length", std::to_string(kBody.size()));
            co_await ex.write(kBody);
          } else if (path == "/longer") {
            co_await ex.write(kBody + "X" + std::string(500000, 'Y'));
          } else if (path == "/shorter") {
            co_await ex.write(std::string_view(kBody).substr(0, kBody.size() - 1));
          } else if (path == "/redirect") {
            ex.header().set("Location", "/exact");
            ex.writeHeader(301);
          } else if (path == "/gzip") {
            ex.header().set("Content-Encoding", "gzip");
            co_await ex.write(gzip(kBody));
          } else if (path == "/big") {
            ex.header().set("Content-Length", std::to_string(kBigCopies * kBody.size()));
            for (int i = 0; i < kBigCopies; ++i) co_await ex.write(kBody);
          } else if (path == "/stall") {
            ex.header().set("Content-Length", std::to_string(kBody.size()));
            co_await ex.write(std::string_view(kBody).substr(0, 1000));
            co_await ex.flush();
            co_await ex.waitGone(lorn::test::background());
          } else {
            ex.writeHeader(static_cast<unsigned>(std::stoi(path.substr(1))));
          }
        },
        {});
    server->serve(listener);
    file = std::tmpfile();
  }
  void TearDown() override {
    server->close();
    std::fclose(file);
  }

  struct Outcome {
    Result<bool> verdict = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  };

  Outcome download(const std::string& path, const Context& ctx = lorn::test::background(),
                   std::int64_t size = static_cast<std::int64_t>(kBody.size())) {
    Outcome o;
    auto r = lorn::test::client().getRelease(ctx, base + path);
    if (!r) {
      o.verdict = fail(r.error());
      return o;
    }
    o.verdict = verifiedCopy(**r, fileno(file), size, sha256(kBody),
                             [&](std::int64_t d, std::int64_t t) { o.reports.emplace_back(d, t); });
    return o;
  }

  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  std::string base;
  std::FILE* file = nullptr;
  std::mutex mu;
  std::vector<std::string> encodings;
  std::vector<std::string> paths;
};

TEST_F(Downloads, VerdictsAndProgress) {
  const auto n = static_cast<std::int64_t>(kBody.size());
  struct Case {
    const char* path;
    bool pass;
    std::int64_t lastDone;
  } cases[] = {
      {"/exact", true, n},
      {"/gzip", true, n},         // counted on the decoded bytes
      {"/longer", false, n + 1},  // stops one byte past the announced size
      {"/shorter", false, n - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = download(c.path);
    ASSERT_TRUE(o.verdict) << o.verdict.error().message();
    EXPECT_EQ(*o.verdict, c.pass);
    ASSERT_FALSE(o.reports.empty());
    EXPECT_EQ(o.reports.front(), std::make_pair(std::int64_t{0}, n));
    EXPECT_EQ(o.reports.back(), std::make_pair(c.lastDone, n));
  }
  // The right bytes with another announced digest do not pass.
  auto r = lorn::test::client().getRelease(lorn::test::background(), base + "/exact");
  ASSERT_TRUE(r);
  auto v = verifiedCopy(**r, fileno(file), n, sha256("other"), nullptr);
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST_F(Downloads, OnlyStatus200IsARelease) {
  for (int status : {206, 304, 404, 500}) {
    auto r = lorn::test::client().getRelease(lorn::test::background(),
                                             base + "/" + std::to_string(status));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::http_status);
    EXPECT_EQ(r.error().message(), "HTTP " + std::to_string(status));
  }
}

TEST_F(Downloads, GzipOnlyWhenTheRequestSetsNoEncodingOrRange) {
  auto plain = lorn::test::client().get(lorn::test::background(), {.url = base + "/exact"});
  ASSERT_TRUE(plain);
  auto ranged = lorn::test::client().get(
      lorn::test::background(), {.url = base + "/exact", .headers = {{"Range", "bytes=0-1"}}});
  ASSERT_TRUE(ranged);
  auto identity = lorn::test::client().get(
      lorn::test::background(),
      {.url = base + "/exact", .headers = {{"Accept-Encoding", "identity"}}});
  ASSERT_TRUE(identity);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(encodings.size(), 3u);
    EXPECT_EQ(encodings[0], "gzip");
    EXPECT_EQ(encodings[1], "");
    EXPECT_EQ(encodings[2], "identity");
  }
  auto gz = lorn::test::client().get(lorn::test::background(), {.url = base + "/gzip"});
  ASSERT_TRUE(gz);
  EXPECT_TRUE((*gz)->decoded());
  EXPECT_EQ((*gz)->contentLength(), -1);
  EXPECT_EQ((*plain)->contentLength(), static_cast<std::int64_t>(kBody.size()));
}

TEST_F(Downloads, LargeBodyWithASlowReaderArrivesWhole) {
  auto r = lorn::test::client().get(lorn::test::background(), {.url = base + "/big"});
  ASSERT_TRUE(r);
  std::string got;
  char buf[4096];
  for (int i = 0;; ++i) {
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
    if (i % 64 == 0) std::this_thread::sleep_for(2ms);  // the client must hold back, not drop
  }
  EXPECT_EQ(got.size(), kBigCopies * kBody.size());
  std::string want;
  for (int i = 0; i < kBigCopies; ++i) want += kBody;
  EXPECT_TRUE(got == want);
}

// A body of many reads and many client buffer refills: the digest must cover every byte once and
// in order, and the last report is the whole size.
TEST_F(Downloads, LongBodyIsHashedChunkByChunkInOrder) {
  std::string whole;
  for (int i = 0; i < kBigCopies; ++i) whole += kBody;
  const auto n = static_cast<std::int64_t>(whole.size());
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    auto r = lorn::test::client().getRelease(lorn::test::background(), base + "/big");
    ASSERT_TRUE(r);
    std::rewind(file);
    std::int64_t last = -1;
    auto v = verifiedCopy(**r, fileno(file), n, sha256(right ? whole : whole + "."),
                          [&](std::int64_t d, std::int64_t) { last = d; });
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, right);
    EXPECT_EQ(last, n);
  }
}

// A file that takes nothing (a full disk): the download fails with the write's error, and no
// byte is reported beyond the first (0, size).
TEST_F(Downloads, AChunkTheFileRefusesFailsAndIsNotReported) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr) << "/dev/full is missing";
  auto r = lorn::test::client().getRelease(lorn::test::background(), base + "/exact");
  ASSERT_TRUE(r);
  const auto n = static_cast<std::int64_t>(kBody.size());
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  auto v = verifiedCopy(**r, fileno(full), n, sha256(kBody),
                        [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  std::fclose(full);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ErrorKind::system) << v.error().message();
  EXPECT_TRUE(v.error().is(std::errc::no_space_on_device)) << v.error().message();
  EXPECT_NE(v.error().message().find("write"), std::string::npos) << v.error().message();
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, n}}));
}

TEST_F(Downloads, DeadlineAndCancellationEndAStalledBody) {
  auto [timed, c1] = lorn::test::background().withTimeout(600ms);
  auto t0 = std::chrono::steady_clock::now();
  auto o = download("/stall", timed);
  ASSERT_FALSE(o.verdict);
  EXPECT_EQ(o.verdict.error().kind(), ErrorKind::timeout) << o.verdict.error().message();
  EXPECT_NE(o.verdict.error().message().find("context deadline exceeded"), std::string::npos)
      << o.verdict.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(o.reports.back().first, 1000);

  auto [cancellable, cancel] = lorn::test::background().withCancel();
  std::thread later([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto o2 = download("/stall", cancellable);
  later.join();
  ASSERT_FALSE(o2.verdict);
  EXPECT_EQ(o2.verdict.error().kind(), ErrorKind::cancelled) << o2.verdict.error().message();
  EXPECT_NE(o2.verdict.error().message().find("context canceled"), std::string::npos);
}

// The client reads SSL_CERT_FILE at each request; a test CA is trusted while one of these lives.
struct Trust {
  std::optional<std::string> saved;
  explicit Trust(const std::string& file) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~Trust() { saved ? ::setenv("SSL_CERT_FILE", saved->c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
};

// A client that goes (the runtime at the launcher's end) joins its thread and ends the transfers
// it still runs, so a reader wakes with an error instead of waiting for bytes that never come.
TEST_F(Downloads, ClosingTheClientEndsItsTransfers) {
  auto client = std::make_unique<http::Client>(lorn::test::runtime().roots());
  auto r = client->get(lorn::test::background(), {.url = base + "/stall"});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<char> buf(4096);
  std::size_t got = 0;
  while (got < 1000) {
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    client.reset();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto n = (*r)->read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(n.error().message(), "client closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A release base on HTTPS that redirects: followed to HTTPS, never to plain HTTP, where anyone on
// the way could hand out a launcher of their own. The plain server must not even be asked.
TEST_F(Downloads, RedirectsOnlyToHttps) {
  test::TestCa ca;
  Trust trust(ca.caFile.string());
  test::TlsOrigin origin(
      ca.certFile, ca.keyFile, [this](test::SslStream& s, const test::OriginRequest& r) {
        auto redirect = [&s](const std::string& to) {
          return test::sendAll(
              s, "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n");
        };
        if (r.target == "/to-http") return redirect(base + "/exact");
        if (r.target == "/to-https") return redirect("/exact");
        if (r.target == "/exact") {
          return test::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                      std::to_string(kBody.size()) + "\r\n\r\n" + kBody);
        }
        return test::sendAll(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      });
  struct Case {
    const char* name;
    std::string url;
    bool followed;
    std::vector<std::string> plainPaths;  // what the plain server was asked
  } cases[] = {
      {"https to https", origin.origin() + "/to-https", true, {}},
      {"https to http", origin.origin() + "/to-http", false, {}},
      {"http to http", base + "/redirect", false, {"/redirect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      paths.clear();
    }
    auto r = lorn::test::client().getRelease(lorn::test::background(), c.url);
    if (c.followed) {
      ASSERT_TRUE(r) << r.error().message();
      auto v = verifiedCopy(**r, fileno(file), static_cast<std::int64_t>(kBody.size()),
                            sha256(kBody), nullptr);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_TRUE(*v);
    } else if (r) {
      ADD_FAILURE() << "followed to status " << (*r)->status();
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::protocol) << r.error().message();
      EXPECT_TRUE(r.error().message().starts_with("Get \"" + c.url + "\": "))
          << r.error().message();
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(paths, c.plainPaths);
  }
}

// The client holds servers to the rule of the tunnels and the asset proxy: a chain to a trusted
// root, and the host named in the certificate's subjectAltName. libcurl by itself would take a
// name from the subject's common name when a certificate has no subjectAltName.
TEST_F(Downloads, HttpsServerIsNamedOnlyByItsSubjectAltName) {
  test::TestCa ca;
  Trust trust(ca.caFile.string());
  struct Case {
    const char* name;
    fs::path cert, key;
    std::string host;
    std::string refusal;  // part of the error; empty when the download goes through
  } cases[] = {
      {"name in the subjectAltName", ca.namedCertFile, ca.namedKeyFile, "localhost", ""},
      {"address in the subjectAltName", ca.certFile, ca.keyFile, "127.0.0.1", ""},
      {"name only in the common name", ca.commonNameOnlyCertFile, ca.commonNameOnlyKeyFile,
       "localhost", "hostname mismatch"},
      {"certificate of an unknown CA", ca.rogueCertFile, ca.rogueKeyFile, "127.0.0.1",
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsOrigin origin(c.cert, c.key, [](test::SslStream& s, const test::OriginRequest&) {
      return test::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string url = "https://" + c.host + ":" + std::to_string(origin.port()) + "/x";
    auto r = lorn::test::client().getRelease(lorn::test::background(), url);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(origin.requests().size(), 1u);
    } else {
      ASSERT_FALSE(r) << "status " << (*r)->status();
      EXPECT_EQ(r.error().kind(), ErrorKind::tls) << r.error().message();
      EXPECT_TRUE(r.error().message().starts_with("Get \"" + url + "\": ")) << r.error().message();
      EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
      EXPECT_TRUE(origin.requests().empty());
    }
  }
}

// libcurl leaves its sockets inheritable; a child spawned while a connection is open or pooled
// must not get it.
TEST_F(Downloads, ConnectionsAreCloseOnExec) {
  const unsigned short port = test::portOf(listener->address());
  auto r = lorn::test::client().get(lorn::test::background(), {.url = base + "/stall"});
  ASSERT_TRUE(r);
  const auto fds = test::connectionsTo(port);
  ASSERT_FALSE(fds.empty()) << "no connection to port " << port;
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
}

TEST_F(Downloads, TransportFailureComesBackAsTheClientSaysIt) {
  auto closed = http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
  ASSERT_TRUE(closed);
  std::string url = "http://" + (*closed)->address() + "/x";
  closed->reset();
  auto r = lorn::test::client().getRelease(lorn::test::background(), url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::dial) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url + "\": ")) << r.error().message();
}

}  // namespace
}  // namespace lorn
