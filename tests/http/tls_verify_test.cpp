// Where a platform verifier judges server chains (macOS, through Security.framework), it replaces
// OpenSSL's check for every connection: the tunnels' and the proxy's settings and the shared
// client's. Here a scripted verifier stands in for the platform, over real handshakes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/tls.hpp"
#include "support/runtime.hpp"
#include "support/tls_peer.hpp"

namespace lorn::http::tls {
namespace {

using test::Identity;
using test::makeIdentity;

// The test servers write their close-notify to clients that may have gone, as the launcher's own
// peers do; the launcher ignores SIGPIPE for that reason, and so does this program.
const auto ignoredPipe = std::signal(SIGPIPE, SIG_IGN);

Der derOf(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  Der der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

// What the verifier was asked, and what it answers.
struct Script {
  std::mutex mu;
  std::vector<std::vector<Der>> chains;
  std::vector<std::string> hosts;
  std::optional<Rejection> answer;

  ChainVerifier verifier() {
    return [this](std::span<const Der> chain, std::string_view host) {
      std::lock_guard lock(mu);
      chains.emplace_back(chain.begin(), chain.end());
      hosts.emplace_back(host);
      return answer;
    };
  }
};

struct Outcome {
  bool connected = false;
  long verifyResult = X509_V_OK;
};

// One handshake by the tunnels' and the proxy's way: settings by the policy, bound to host.
Outcome handshake(TrustedRoots& roots, unsigned short port, const std::string& host) {
  SSL_CTX* settings = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(applyClientPolicy(settings, roots, "test"));
  SSL* ssl = SSL_new(settings);
  EXPECT_TRUE(bindToHost(ssl, host));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Outcome outcome;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl, fd);
    outcome.connected = SSL_connect(ssl) == 1;
    outcome.verifyResult = SSL_get_verify_result(ssl);
    if (outcome.connected) SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(settings);
  ::close(fd);
  return outcome;
}

TrustedRoots judgedBy(Script& script) {
  return TrustedRoots([] { return Result<std::string>("scripted"); }, script.verifier());
}

// The server's certificates are signed by a CA that no store holds: only the verifier's word can
// let them through, and the name rule holds on top of it.
TEST(PlatformVerifier, DecidesEveryHandshakeAndTheNameRuleStillHolds) {
  const Identity ca = makeIdentity("Nobody's CA", "", true, nullptr);
  const Identity leaf = makeIdentity("localhost", "DNS:localhost,IP:127.0.0.1", false, &ca);
  const Identity unnamed = makeIdentity("localhost", "", false, &ca);
  test::TlsServer server(leaf, [](test::PeerConnection&) {});
  test::TlsServer unnamedServer(unnamed, [](test::PeerConnection&) {});

  struct Case {
    const char* name;
    test::TlsServer& server;
    std::string host;
    std::optional<Rejection> answer;
    bool connects;
    long verifyResult;
    std::string hostAsked;
  };
  const std::vector<Case> cases = {
      {"the verifier trusts the chain", server, "localhost", std::nullopt, true, X509_V_OK,
       "localhost"},
      {"the verifier refuses it, in its own terms", server, "localhost",
       Rejection{X509_V_ERR_CERT_REVOKED, "revoked"}, false, X509_V_ERR_CERT_REVOKED, "localhost"},
      {"a trusted chain for another name", server, "other.example", std::nullopt, false,
       X509_V_ERR_HOSTNAME_MISMATCH, "other.example"},
      {"an address literal is the name rule's alone", server, "127.0.0.1", std::nullopt, true,
       X509_V_OK, ""},
      {"a trusted chain for another address", server, "127.0.0.2", std::nullopt, false,
       X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
      {"a leaf that names no host", unnamedServer, "localhost", std::nullopt, false,
       X509_V_ERR_HOSTNAME_MISMATCH, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer = c.answer;
    TrustedRoots roots = judgedBy(script);
    const Outcome outcome = handshake(roots, c.server.port(), c.host);
    EXPECT_EQ(outcome.connected, c.connects);
    EXPECT_EQ(outcome.verifyResult, c.verifyResult);
    ASSERT_EQ(script.chains.size(), 1u);
    // The chain as the server sent it, leaf first.
    ASSERT_FALSE(script.chains[0].empty());
    EXPECT_EQ(script.chains[0][0],
              derOf(c.server.port() == server.port() ? leaf.cert.get() : unnamed.cert.get()));
    EXPECT_EQ(script.hosts[0], c.hostAsked);
  }
}

// The roots are read once, on a task of their own; a failure is kept and refuses every
// connection with the same error instead of being read again for each.
TEST(PlatformVerifier, RootsAreReadOnceAndAFailureIsKept) {
  std::atomic<int> loads{0};
  Script script;
  TrustedRoots failing(
      [&loads]() -> Result<std::string> {
        ++loads;
        return fail(ErrorKind::tls,
                    "trusted roots: the system's anchors cannot be read (OSStatus -25300)");
      },
      script.verifier());
  for (int i = 0; i < 3; ++i) {
    SSL_CTX* settings = SSL_CTX_new(TLS_client_method());
    auto applied = applyClientPolicy(settings, failing, "tls settings");
    SSL_CTX_free(settings);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), ErrorKind::tls);
    EXPECT_EQ(applied.error().message(),
              "tls settings: trusted roots: the system's anchors cannot be read (OSStatus -25300)");
  }
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(failing.describe());

  TrustedRoots working([&loads]() -> Result<std::string> { return "2 roots"; }, script.verifier());
  EXPECT_EQ(working.describe().value_or(""), "2 roots");
}

// libcurl's connections go through the same verifier, which learns the host from the name the
// client sent (SNI).
TEST(PlatformVerifier, JudgesTheSharedClientsConnectionsToo) {
  const Identity ca = makeIdentity("Nobody's CA", "", true, nullptr);
  const Identity leaf = makeIdentity("localhost", "DNS:localhost", false, &ca);
  test::TlsServer server(leaf, [](test::PeerConnection& c) {
    c.read();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";

  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "refused");
    Script script;
    if (!trusted) script.answer = Rejection{X509_V_ERR_CERT_UNTRUSTED, "not trusted"};
    TrustedRoots roots = judgedBy(script);
    {
      Client client(roots);
      auto response = client.get(test::background(), ClientRequest{url});
      EXPECT_EQ(response.has_value(), trusted) << (response ? "" : response.error().message());
    }
    ASSERT_FALSE(script.hosts.empty());
    EXPECT_EQ(script.hosts[0], "localhost");
    EXPECT_EQ(script.chains[0][0], derOf(leaf.cert.get()));
  }
}

}  // namespace
}  // namespace lorn::http::tls
