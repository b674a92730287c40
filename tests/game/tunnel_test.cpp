// Server tunnels against a TLS server of ours that trusts nothing but a throw-away CA: bytes both
// ways, the closing order in both directions, refused handshakes, dial failures and the listener's
// end. The game's side is a plain blocking socket, like the player's.
#include "game/tunnel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "support/host_names.hpp"
#include "support/runtime.hpp"
#include "support/tls_peer.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
using test::Identity;
using test::PeerConnection;
using test::TlsServer;
namespace fs = std::filesystem;

// The tunnel's TLS connections write to the game server's socket through OpenSSL, which does not
// ask the system to spare it SIGPIPE when the server has gone; the launcher ignores the signal,
// and so does this program.
const auto ignoredPipe = std::signal(SIGPIPE, SIG_IGN);

// The runtime reads the trusted roots when a tunnel first needs them, so the CA is named before
// the first tunnel and the tunnels trust only it.
struct Pki {
  Identity ca = test::makeIdentity("Tunnel Test CA", "", true, nullptr);
  fs::path dir;

  Pki() {
    dir = fs::temp_directory_path() / ("tunnel-test-" + std::to_string(::getpid()));
    fs::create_directories(dir / "certs");
    std::ofstream(dir / "ca.pem") << test::toPem(ca.cert.get());
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  }
  ~Pki() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Identity leaf(const std::string& sans, const std::string& cn = "tunnel test server") {
    return test::makeIdentity(cn, sans, false, &ca);
  }
};

Pki& pki() {
  static Pki p;
  return p;
}

// ---- the game's side ---------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Fd connectLocal(unsigned short port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect to the tunnel failed");
  }
  return s;
}

bool refused(unsigned short port) {
  try {
    connectLocal(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

bool refusedAt(const std::string& host, unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address(host), port}, ec);
  return ec == boost::asio::error::connection_refused;
}

bool sendAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct ReadResult {
  std::string data;
  bool closed = false;  // end of stream or reset seen within the time
};

// Reads until the peer closes, until want bytes are in, or until the time is up.
ReadResult readFor(int fd, std::chrono::milliseconds limit, std::size_t want = SIZE_MAX) {
  ReadResult r;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (r.data.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.data.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return s;
}

// ---- the tunnel under test ---------------------------------------------------------------

// A tunnel on a loopback port of the system's choice towards host:serverPort, and the stderr
// lines it writes.
struct TunnelUnderTest {
  std::shared_ptr<http::Listener> listener;
  std::future<void> acceptLoop;

  TunnelUnderTest(std::string host, unsigned short serverPort, std::size_t maxTunnels = 0) {
    auto l = http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().message());
    listener = *l;
    acceptLoop = boost::asio::co_spawn(
        listener->acceptor().get_executor(),
        game::acceptTunnels(listener, game::TunnelTarget{std::move(host), serverPort},
                            lorn::test::runtime().tunnels(), lorn::test::runtime().roots(),
                            maxTunnels),
        boost::asio::use_future);
  }
  ~TunnelUnderTest() {
    listener->close();
    acceptLoop.wait_for(5s);
  }
  unsigned short port() const { return listener->port(); }
};

// Captures what the process writes to stderr while it lives.
struct StderrCapture {
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken) testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken = true;
    return testing::internal::GetCapturedStderr();
  }
  bool taken = false;
};

// ---- bytes both ways ---------------------------------------------------------------------

TEST(Tunnel, ManyConnectionsCarryRandomBytesUnchangedBothWays) {
  std::atomic<int> closeNotifies{0};
  Identity id = pki().leaf("IP:127.0.0.1");
  TlsServer server(id, [&](PeerConnection& c) {
    if (c.echo()) ++closeNotifies;
  });
  TunnelUnderTest tunnel("127.0.0.1", server.port());

  constexpr int connections = 16;
  std::vector<std::string> payloads, echoes(connections);
  // One byte per connection: the clients write their own entries at the same time, which the bits
  // of a vector<bool> would share.
  std::vector<char> closed(connections);
  for (int i = 0; i < connections; ++i) {
    // Sizes that are not multiples of a record or a copy buffer, up to several megabytes.
    payloads.push_back(randomBytes(static_cast<std::size_t>(1 + i * 211'111 + (i % 3) * 16'383),
                                   static_cast<unsigned>(i)));
  }
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back([&, i] {
        Fd s = connectLocal(tunnel.port());
        std::jthread writer([&] {
          sendAll(s.fd, payloads[i]);
          ::shutdown(s.fd, SHUT_WR);
        });
        auto r = readFor(s.fd, 60s);
        echoes[i] = std::move(r.data);
        closed[i] = r.closed;
      });
    }
  }
  for (int i = 0; i < connections; ++i) {
    EXPECT_TRUE(closed[i]) << "connection " << i;
    EXPECT_EQ(echoes[i].size(), payloads[i].size()) << "connection " << i;
    EXPECT_TRUE(echoes[i] == payloads[i]) << "connection " << i;
  }
  // Each game-side end reached the server as close-notify, not as a bare TCP close.
  EXPECT_EQ(closeNotifies.load(), connections);
  EXPECT_EQ(server.handshakes(), connections);
}

// The server may change keys in the middle of a stream: a TLS 1.3 key update that asks for ours
// in return (an answer the tunnel writes while reading), and a TLS 1.2 renegotiation, during which
// the tunnel's writes wait for the handshake records it reads. The game keeps sending meanwhile.
TEST(Tunnel, KeyChangesInTheMiddleOfAStreamKeepBothDirectionsWhole) {
  struct Case {
    std::string name;
    int maxVersion;
  } cases[] = {{"TLS 1.3 key update", TLS1_3_VERSION}, {"TLS 1.2 renegotiation", TLS1_2_VERSION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> changed{false};
    static std::atomic<int> handshakesDone;
    handshakesDone = 0;
    auto serve = [&](PeerConnection& p) {
      SSL_set_info_callback(p.ssl, [](const SSL*, int where, int) {
        if (where & SSL_CB_HANDSHAKE_DONE) ++handshakesDone;
      });
      std::string first = p.read();
      if (first.empty() || !p.write(first)) return;
      // The renegotiation runs inside the echo's reads, as a server's would: a blocking
      // SSL_do_handshake here would take the game's data that arrives before the client's hello
      // for a broken handshake, and end the connection on the server's side.
      const int handshakesBefore = handshakesDone;
      const bool started = c.maxVersion == TLS1_3_VERSION
                               ? SSL_key_update(p.ssl, SSL_KEY_UPDATE_REQUESTED) == 1
                               : SSL_renegotiate(p.ssl) == 1;
      // What arrives while a handshake runs is held: a write of ours then would drive the
      // handshake and meet the client's data where it expects handshake records (OpenSSL ends
      // the connection with "unexpected record"), so a server writes between handshakes only.
      std::string held;
      for (;;) {
        std::string got = p.read();
        held += got;
        if (SSL_in_init(p.ssl) && !got.empty()) continue;
        if (!held.empty() && !p.write(held)) return;
        held.clear();
        if (got.empty()) break;
      }
      changed = started && (c.maxVersion == TLS1_3_VERSION || handshakesDone > handshakesBefore);
      // The tunnel may still be answering the renegotiation when the echo ends: a close with its
      // records unread would reset the connection and drop the echo on its way to the game. Say
      // close-notify and wait for the tunnel to close its side.
      SSL_shutdown(p.ssl);
      const int fd = SSL_get_fd(p.ssl);
      const timeval patience{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char drained[4096];
      while (::recv(fd, drained, sizeof drained, 0) > 0) {
      }
    };
    Identity id = pki().leaf("IP:127.0.0.1");
    TlsServer server(id, serve, {.maxVersion = c.maxVersion});
    TunnelUnderTest tunnel("127.0.0.1", server.port());

    const std::string payload = randomBytes(4 * 1024 * 1024 + 5, 7);
    Fd s = connectLocal(tunnel.port());
    ReadResult r;
    {
      std::jthread writer([&] {
        sendAll(s.fd, payload.substr(0, 1000));
        // The rest once the first echo shows the handshake done, so the change meets a stream.
        std::this_thread::sleep_for(50ms);
        sendAll(s.fd, std::string_view(payload).substr(1000));
        ::shutdown(s.fd, SHUT_WR);
      });
      r = readFor(s.fd, 30s);
    }
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data.size(), payload.size());
    EXPECT_TRUE(r.data == payload);
    EXPECT_TRUE(changed);
  }
}

// ---- closing order -----------------------------------------------------------------------

TEST(Tunnel, GameEndSendsCloseNotifyAndServerDataStillArrives) {
  const std::string tail = randomBytes(3 * 1024 * 1024 + 7, 99);
  std::promise<bool> sawCloseNotify;
  Identity id = pki().leaf("IP:127.0.0.1");
  TlsServer server(id, [&](PeerConnection& c) {
    bool closeNotify = c.echo();
    sawCloseNotify.set_value(closeNotify);
    // Still allowed to send after the client's close-notify; the tunnel must pass it all on.
    if (closeNotify) c.write(tail);
  });
  TunnelUnderTest tunnel("127.0.0.1", server.port());

  Fd s = connectLocal(tunnel.port());
  ASSERT_TRUE(sendAll(s.fd, "ping"));
  EXPECT_EQ(readFor(s.fd, 5s, 4).data, "ping");
  ::shutdown(s.fd, SHUT_WR);

  auto notified = sawCloseNotify.get_future();
  ASSERT_EQ(notified.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(notified.get());
  auto r = readFor(s.fd, 20s);
  EXPECT_EQ(r.data.size(), tail.size());
  EXPECT_TRUE(r.data == tail);
  EXPECT_TRUE(r.closed);  // and the tunnel ends once the server has closed
}

TEST(Tunnel, ServerEndClosesTheLocalSideAtOnce) {
  Identity id = pki().leaf("IP:127.0.0.1");
  TlsServer server(id, [&](PeerConnection& c) {
    c.read();  // the game's first bytes
    c.write("bye");
  });
  TunnelUnderTest tunnel("127.0.0.1", server.port());

  // A quiet game gets the last bytes and then the end of the stream.
  {
    Fd s = connectLocal(tunnel.port());
    ASSERT_TRUE(sendAll(s.fd, "hi"));
    auto r = readFor(s.fd, 5s);
    EXPECT_EQ(r.data, "bye");
    EXPECT_TRUE(r.closed);
  }
  // A game that keeps sending is cut off too, not left writing into a tunnel that waits for it.
  {
    Fd s = connectLocal(tunnel.port());
    std::atomic<bool> stop{false};
    std::jthread pump([&] {
      std::string chunk(16384, 'x');
      while (!stop && sendAll(s.fd, chunk)) {
      }
    });
    auto r = readFor(s.fd, 5s);
    EXPECT_TRUE(r.closed);
    stop = true;
    ::shutdown(s.fd, SHUT_RDWR);
  }
}

TEST(Tunnel, OpenTunnelsOutliveTheListener) {
  Identity id = pki().leaf("IP:127.0.0.1");
  TlsServer server(id, [](PeerConnection& c) { c.echo(); });
  TunnelUnderTest tunnel("127.0.0.1", server.port());
  const unsigned short port = tunnel.port();

  Fd s = connectLocal(port);
  ASSERT_TRUE(sendAll(s.fd, "one"));
  EXPECT_EQ(readFor(s.fd, 5s, 3).data, "one");

  tunnel.listener->close();
  ASSERT_EQ(tunnel.acceptLoop.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(refused(port));

  ASSERT_TRUE(sendAll(s.fd, "two"));
  EXPECT_EQ(readFor(s.fd, 5s, 3).data, "two");
  ::shutdown(s.fd, SHUT_WR);
  EXPECT_TRUE(readFor(s.fd, 5s).closed);
}

TEST(Tunnel, ConnectionsPastTheCapAreClosedAndSaidSoUntilAPlaceFreesUp) {
  Identity id = pki().leaf("IP:127.0.0.1");
  TlsServer server(id, [](PeerConnection& c) { c.echo(); });
  TunnelUnderTest tunnel("127.0.0.1", server.port(), 2);
  StderrCapture capture;

  std::deque<Fd> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(connectLocal(tunnel.port()));
    ASSERT_TRUE(sendAll(open.back().fd, "up"));
    ASSERT_EQ(readFor(open.back().fd, 5s, 2).data, "up") << "tunnel " << i;
  }
  for (int i = 0; i < 2; ++i) {
    Fd past = connectLocal(tunnel.port());
    sendAll(past.fd, "never delivered");
    auto r = readFor(past.fd, 5s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
  }
  const std::string prefix = "Server " + std::to_string(server.port()) + ": ";

  // A tunnel that ends makes room for the next connection.
  ::shutdown(open.front().fd, SHUT_WR);
  EXPECT_TRUE(readFor(open.front().fd, 5s).closed);
  open.pop_front();
  bool carried = false;
  for (int attempt = 0; attempt < 50 && !carried; ++attempt) {
    Fd next = connectLocal(tunnel.port());
    carried = sendAll(next.fd, "again") && readFor(next.fd, 2s, 5).data == "again";
    if (!carried) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(carried);
  // Once when the limit is reached, and once with the count when a tunnel opens again.
  const std::string log = capture.take();
  const std::string reached =
      prefix + "2 tunnels open, the most allowed; closing connections past it\n";
  EXPECT_NE(log.find(reached), std::string::npos) << log;
  // The two above, and any retry above that came before the ended tunnel's place was free.
  const std::string counted = " connections were closed at the tunnel limit\n";
  const auto count = log.find(counted);
  ASSERT_NE(count, std::string::npos) << log;
  const auto start = log.rfind(prefix, count);
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_GE(std::stoi(log.substr(start + prefix.size())), 2) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// ---- verification of the server ----------------------------------------------------------

// The game server is held to the rule of every outbound connection, row by row of the one table;
// a name goes out as SNI, an address literal without. A refused server gets none of the game's
// bytes, and the game's connection closes.
TEST(Tunnel, NameIsVerifiedAndSentAsSniAddressLiteralIsVerifiedWithoutSni) {
  test::HostNameCa names;
  for (const auto& row : test::hostNameCases()) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> served{false};
    auto server = names.serverFor(row, [&](PeerConnection& p) {
      served = true;
      p.echo();
    });
    TunnelUnderTest tunnel(row.host, server->port());
    StderrCapture capture;
    Fd s = connectLocal(tunnel.port());
    ASSERT_TRUE(sendAll(s.fd, "hello"));
    if (row.accepted) {
      EXPECT_EQ(readFor(s.fd, 5s, 5).data, "hello");
      ::shutdown(s.fd, SHUT_WR);
      EXPECT_TRUE(readFor(s.fd, 5s).closed);
      EXPECT_EQ(server->snis(), std::vector<std::string>{test::sniFor(row.host)});
    } else {
      auto r = readFor(s.fd, 5s);
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(r.data, "");
      const std::string log = capture.take();
      EXPECT_NE(log.find("Server " + std::to_string(server->port()) + ": tls handshake with " +
                         test::authorityOf(row.host, server->port()) +
                         ": certificate verify failed: " + test::refusalOf(row)),
                std::string::npos)
          << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_FALSE(served);
    }
  }
}

TEST(Tunnel, RefusedHandshakeIsLoggedAndClosesTheGameConnection) {
  Identity selfSigned =
      test::makeIdentity("localhost", "DNS:localhost,IP:127.0.0.1", false, nullptr);
  struct Case {
    std::string name, host;
    const Identity* identity;
    TlsServer::Options options;
    std::string logged;  // part of the error text
  };
  Identity otherName = pki().leaf("DNS:other.example");
  Identity nameOnly = pki().leaf("DNS:localhost");
  Identity otherAddress = pki().leaf("IP:127.0.0.9");
  Identity commonNameOnly = pki().leaf("", "localhost");
  Identity good = pki().leaf("DNS:localhost,IP:127.0.0.1");
  Case cases[] = {
      {"certificate for another name", "localhost", &otherName, {}, "hostname mismatch"},
      {"address checked against a name-only certificate",
       "127.0.0.1",
       &nameOnly,
       {},
       "IP address mismatch"},
      {"certificate for another address", "127.0.0.1", &otherAddress, {}, "IP address mismatch"},
      {"name only in the common name", "localhost", &commonNameOnly, {}, "hostname mismatch"},
      {"self-signed certificate", "localhost", &selfSigned, {}, "self-signed certificate"},
      {"server limited to TLS 1.1",
       "localhost",
       &good,
       {.maxVersion = TLS1_1_VERSION, .minVersion = TLS1_VERSION, .securityLevel = 0},
       "tls handshake with localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> served{false};
    TlsServer server(
        *c.identity, [&](PeerConnection&) { served = true; }, c.options);
    TunnelUnderTest tunnel(c.host, server.port());
    StderrCapture capture;
    Fd s = connectLocal(tunnel.port());
    sendAll(s.fd, "never delivered");
    auto r = readFor(s.fd, 5s);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
    std::string log = capture.take();
    std::string prefix = "Server " + std::to_string(server.port()) + ": ";
    EXPECT_NE(log.find(prefix), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_FALSE(served);
  }
}

// ---- dial failures -----------------------------------------------------------------------

TEST(Tunnel, UnreachableServerIsLoggedAndClosesTheGameConnection) {
  // The dial address in the log puts an IPv6 literal in brackets.
  struct Case {
    std::string host, shown;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A port that was just free: nothing listens there.
    auto probe = http::Listener::listen(lorn::test::io(), c.host, 0);
    ASSERT_TRUE(probe) << probe.error().message();
    unsigned short deadPort = (*probe)->port();
    (*probe)->close();
    probe->reset();
    // The close runs on an I/O thread; wait until it has.
    while (!refusedAt(c.host, deadPort)) std::this_thread::sleep_for(10ms);

    TunnelUnderTest tunnel(c.host, deadPort);
    StderrCapture capture;
    Fd s = connectLocal(tunnel.port());
    auto r = readFor(s.fd, 5s);
    EXPECT_TRUE(r.closed);
    std::string log = capture.take();
    std::string port = std::to_string(deadPort);
    EXPECT_NE(log.find("Server " + port + ": dial tcp " + c.shown + ":" + port + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
  }
}

TEST(Tunnel, ServerThatNeverAnswersTheHandshakeIsGivenUpAfterTheDialLimit) {
  // Accepts TCP (the kernel does, from the backlog) but never speaks TLS.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Fd silentOwner(silent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  unsigned short port = ntohs(addr.sin_port);

  TunnelUnderTest tunnel("127.0.0.1", port);
  StderrCapture capture;
  auto start = std::chrono::steady_clock::now();
  Fd s = connectLocal(tunnel.port());
  auto r = readFor(s.fd, game::tunnelDialLimit + 5s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.closed);
  EXPECT_GE(took, game::tunnelDialLimit - 500ms);
  std::string log = capture.take();
  EXPECT_NE(log.find("Server " + std::to_string(port) +
                     ": tls handshake with 127.0.0.1:" + std::to_string(port) + ": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("timed out"), std::string::npos) << log;
}

}  // namespace
}  // namespace lorn
