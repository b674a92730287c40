// The three parts of the tunnel benchmark in one program:
//   tunnel_bench server DIR          TLS server of ours; writes DIR/ca.pem and DIR/port, serves
//   tunnel_bench tunnel PORT HOST P  our tunnel on 127.0.0.1:PORT towards HOST:P
//   tunnel_bench client PORT MODE N  plain TCP load through whatever listens on PORT:
//       upload N    sends N bytes, the server counts them       -> MB/s
//       download N  the server sends N bytes                    -> MB/s
//       pingpong N  N round trips of 64 bytes                   -> median and p99 in microseconds
//       connect N   N fresh connections, one 1-byte round trip  -> median setup in microseconds
// The server picks its behaviour from the first byte a connection sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "game/tunnel.hpp"
#include "support/runtime.hpp"
#include "support/tls_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: tunnel_bench server DIR | tunnel PORT HOST SERVERPORT | "
               "client PORT upload|download|pingpong|connect N\n");
  return 2;
}

void serveOne(lorn::test::PeerConnection& c) {
  // As game servers do (nginx's tcp_nodelay is on by default): without it, the tickets that
  // follow a TLS 1.3 handshake hold the first answer back until the client's delayed ACK.
  int one = 1;
  ::setsockopt(SSL_get_fd(c.ssl), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string first = c.read();
  if (first.empty()) return;
  char mode = first[0];
  first.erase(0, 1);
  if (mode == 'U') {
    std::uint64_t total = first.size();
    for (;;) {
      std::string got = c.read();
      if (got.empty()) break;
      total += got.size();
    }
    c.write(std::string_view(reinterpret_cast<const char*>(&total), sizeof total));
  } else if (mode == 'D') {
    while (first.size() < 8) {
      std::string more = c.read();
      if (more.empty()) return;
      first += more;
    }
    std::uint64_t left;
    std::memcpy(&left, first.data(), 8);
    std::string chunk(65536, 'd');
    while (left > 0) {
      std::size_t n = std::min<std::uint64_t>(left, chunk.size());
      if (!c.write(std::string_view(chunk.data(), n))) return;
      left -= n;
    }
  } else {  // 'P': echo
    if (!first.empty() && !c.write(first)) return;
    c.echo();
  }
}

int server(const std::string& dir) {
  lorn::test::Identity ca = lorn::test::makeIdentity("Bench CA", "", true, nullptr);
  lorn::test::Identity leaf =
      lorn::test::makeIdentity("bench", "DNS:localhost,IP:127.0.0.1", false, &ca);
  lorn::test::TlsServer tls(leaf, serveOne);
  std::ofstream(dir + "/ca.pem") << lorn::test::toPem(ca.cert.get());
  std::ofstream(dir + "/port") << tls.port() << "\n";
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int tunnel(unsigned short port, const std::string& host, unsigned short serverPort) {
  auto listener = lorn::http::Listener::listen(lorn::test::io(), "127.0.0.1", port, true);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  lorn::game::startTunnels(lorn::test::runtime().tunnels(), lorn::test::runtime().roots(),
                           *listener, lorn::game::TunnelTarget{host, serverPort});
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int dialLocal(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void recvExactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended early\n");
      std::exit(1);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void printLatency(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%s median_us=%.1f p99_us=%.1f\n", what, samples[samples.size() / 2],
              samples[samples.size() * 99 / 100]);
}

int client(unsigned short port, const std::string& mode, std::uint64_t n) {
  if (mode == "upload") {
    int fd = dialLocal(port);
    std::vector<char> chunk(256 * 1024, 'u');
    auto start = Clock::now();
    sendAll(fd, "U", 1);
    for (std::uint64_t left = n; left > 0;) {
      std::size_t k = std::min<std::uint64_t>(left, chunk.size());
      sendAll(fd, chunk.data(), k);
      left -= k;
    }
    ::shutdown(fd, SHUT_WR);
    std::uint64_t counted = 0;
    recvExactly(fd, reinterpret_cast<char*>(&counted), sizeof counted);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (counted != n) {
      std::fprintf(stderr, "server counted %llu of %llu bytes\n",
                   static_cast<unsigned long long>(counted), static_cast<unsigned long long>(n));
      return 1;
    }
    std::printf("upload MBps=%.1f\n", static_cast<double>(n) / s / 1e6);
  } else if (mode == "download") {
    int fd = dialLocal(port);
    char request[9] = {'D'};
    std::memcpy(request + 1, &n, 8);
    std::vector<char> buf(256 * 1024);
    auto start = Clock::now();
    sendAll(fd, request, sizeof request);
    std::uint64_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
      if (k <= 0) break;
      got += static_cast<std::uint64_t>(k);
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (got != n) {
      std::fprintf(stderr, "received %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                   static_cast<unsigned long long>(n));
      return 1;
    }
    std::printf("download MBps=%.1f\n", static_cast<double>(n) / s / 1e6);
  } else if (mode == "pingpong") {
    int fd = dialLocal(port);
    char msg[64];
    std::memset(msg, 'p', sizeof msg);
    msg[0] = 'P';
    sendAll(fd, msg, sizeof msg);  // warm-up round, also selects the mode
    recvExactly(fd, msg, sizeof msg - 1);
    std::vector<double> samples;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto start = Clock::now();
      sendAll(fd, msg, sizeof msg);
      recvExactly(fd, msg, sizeof msg);
      samples.push_back(micros(Clock::now() - start));
    }
    ::close(fd);
    printLatency("pingpong", samples);
  } else if (mode == "connect") {
    std::vector<double> samples;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto start = Clock::now();
      int fd = dialLocal(port);
      sendAll(fd, "Px", 2);  // mode and one byte to echo
      char c;
      recvExactly(fd, &c, 1);
      samples.push_back(micros(Clock::now() - start));
      ::close(fd);
    }
    printLatency("connect", samples);
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher does: peers that go in mid-write are no reason to end.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "server") return server(args[1]);
  if (args.size() == 4 && args[0] == "tunnel") {
    return tunnel(static_cast<unsigned short>(std::stoi(args[1])), args[2],
                  static_cast<unsigned short>(std::stoi(args[3])));
  }
  if (args.size() == 4 && args[0] == "client") {
    return client(static_cast<unsigned short>(std::stoi(args[1])), args[2], std::stoull(args[3]));
  }
  return usage();
}
