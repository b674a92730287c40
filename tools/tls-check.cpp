// tls-check HOST [PORT]: whether the launcher's two kinds of TLS connection reach a server, with
// the roots and the verification the launcher uses on this machine. It prints the roots it
// loaded, then fetches https://HOST:PORT/ through the shared client and sends a HEAD request
// through a game tunnel to HOST:PORT (the tunnels' own dial, handshake and checks), each line
// naming the status or the error. Exit status 0 only when both got an HTTP answer. For the macOS
// workflow, where the system's trust cannot be tested otherwise, and for checking a machine by
// hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "game/tunnel.hpp"
#include "http/client.hpp"
#include "http/listener.hpp"
#include "http/runtime.hpp"

namespace {

using namespace lorn;

constexpr auto kLimit = std::chrono::seconds(20);

Result<std::string> throughClient(http::Runtime& runtime, const std::string& url) {
  auto [ctx, cancel] = runtime.background().withTimeout(kLimit);
  auto response = runtime.client().get(ctx, http::ClientRequest{url});
  if (!response) return fail(response.error());
  return "HTTP " + (*response)->statusText();
}

// The first line of what the server answered through a tunnel on a port of this machine.
Result<std::string> throughTunnel(unsigned short localPort, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail(Error::fromErrno("socket"));
  timeval limit{.tv_sec = kLimit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(localPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      while (answer.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  const std::size_t end = answer.find("\r\n");
  // The tunnel logs why it closed a connection ("Server <port>: ...").
  if (end == std::string::npos)
    return fail(ErrorKind::closed, "no answer through the tunnel (see its log line)");
  return answer.substr(0, end);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view host = argc >= 2 ? argv[1] : "";
  unsigned short port = 443;
  if (argc == 3) {
    const std::string_view text = argv[2];
    if (std::from_chars(text.data(), text.data() + text.size(), port).ptr !=
            text.data() + text.size() ||
        port == 0) {
      port = 0;
    }
  }
  if (host.empty() || argc > 3 || port == 0) {
    std::fprintf(stderr, "usage: tls-check HOST [PORT]\n");
    return 2;
  }
  http::Runtime runtime;
  const auto roots = runtime.roots().describe();
  std::printf("roots: %s\n", roots ? roots->c_str() : roots.error().message().c_str());

  const std::string name(host);
  const bool literal = name.find(':') != std::string::npos;
  const std::string url =
      "https://" + (literal ? "[" + name + "]" : name) + ":" + std::to_string(port) + "/";
  const auto client = throughClient(runtime, url);
  std::printf("client: %s\n", client ? client->c_str() : client.error().message().c_str());

  auto listener = http::Listener::listen(runtime.io(), "127.0.0.1", 0);
  if (!listener) {
    std::printf("tunnel: %s\n", listener.error().message().c_str());
    return 1;
  }
  game::startTunnels(runtime.tunnels(), runtime.roots(), *listener, game::TunnelTarget{name, port});
  const auto tunnel = throughTunnel((*listener)->port(), name);
  (*listener)->close();
  std::printf("tunnel: %s\n", tunnel ? tunnel->c_str() : tunnel.error().message().c_str());
  std::fflush(stdout);
  return roots && client && tunnel ? 0 : 1;
}
