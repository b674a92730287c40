// The shared client against loopback servers, plain and TLS: statuses, encodings, large and
// stalled bodies, redirects, the servers' names, its own end and its sockets.
#include "http/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/host_names.hpp"
#include "support/release_server.hpp"
#include "support/response_body.hpp"
#include "support/runtime.hpp"
#include "support/tls_origin.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
using test::release::kBigCopies;
using test::release::kBody;

class SharedClient : public testing::Test, protected test::release::Server {};

using test::readAll;

// The client reads SSL_CERT_FILE at each request; a test CA is trusted while one of these lives.
struct Trust {
  std::optional<std::string> saved;
  explicit Trust(const std::string& file) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~Trust() { saved ? ::setenv("SSL_CERT_FILE", saved->c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(SharedClient, OnlyStatus200IsARelease) {
  for (int status : {206, 304, 404, 500}) {
    auto r = lorn::test::client().getRelease(lorn::test::background(),
                                             base + "/" + std::to_string(status));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::http_status);
    EXPECT_EQ(r.error().message(), "HTTP " + std::to_string(status));
  }
}

TEST_F(SharedClient, GzipOnlyWhenTheRequestSetsNoEncodingOrRange) {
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

TEST_F(SharedClient, LargeBodyWithASlowReaderArrivesWhole) {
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

// A client that goes (the runtime at the launcher's end) joins its thread and ends the transfers
// it still runs, so a reader wakes with an error instead of waiting for bytes that never come.
TEST_F(SharedClient, ClosingTheClientEndsItsTransfers) {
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
TEST_F(SharedClient, RedirectsOnlyToHttps) {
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
      auto v = readAll(**r);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_TRUE(*v == kBody);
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

// The client holds servers to the rule of the tunnels and the asset proxy, row by row of the one
// table: a chain to a trusted root, and the host named in the certificate's subjectAltName.
// libcurl by itself would take a name from the subject's common name when a certificate has no
// subjectAltName.
TEST_F(SharedClient, HttpsServerIsNamedOnlyByItsSubjectAltName) {
  test::HostNameCa names;
  for (const auto& row : test::hostNameCases()) {
    SCOPED_TRACE(row.name);
    std::atomic<int> requests{0};
    auto server = names.serverFor(row, test::answersOk(requests));
    const std::string url = "https://" + test::authorityOf(row.host, server->port()) + "/x";
    auto r = lorn::test::client().getRelease(lorn::test::background(), url);
    if (row.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(requests, 1);
      EXPECT_EQ(server->snis(), std::vector<std::string>{test::sniFor(row.host)});
    } else {
      ASSERT_FALSE(r) << "status " << (*r)->status();
      EXPECT_EQ(r.error().kind(), ErrorKind::tls) << r.error().message();
      EXPECT_TRUE(r.error().message().starts_with("Get \"" + url + "\": ")) << r.error().message();
      // The chain is OpenSSL's to judge, a leaf that names no host included; the name libcurl
      // checks itself, in words of its own.
      const bool namesAHost =
          row.sans.find("DNS:") != std::string::npos || row.sans.find("IP:") != std::string::npos;
      const std::string refusal =
          !row.trustedIssuer || !namesAHost
              ? "SSL certificate problem: " + test::refusalOf(row)
              : "SSL: no alternative certificate subject name matches target host name '" +
                    row.host + "'";
      EXPECT_NE(r.error().message().find(refusal), std::string::npos) << r.error().message();
      EXPECT_EQ(requests, 0);
    }
  }
}

// libcurl leaves its sockets inheritable; a child spawned while a connection is open or pooled
// must not get it.
TEST_F(SharedClient, ConnectionsAreCloseOnExec) {
  const unsigned short port = test::portOf(listener->address());
  auto r = lorn::test::client().get(lorn::test::background(), {.url = base + "/stall"});
  ASSERT_TRUE(r);
  const auto fds = test::connectionsTo(port);
  ASSERT_FALSE(fds.empty()) << "no connection to port " << port;
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
}

TEST_F(SharedClient, TransportFailureComesBackAsTheClientSaysIt) {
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
