// A TCP relay on the loopback network that resets, once, the first connection that has carried a
// given number of bytes towards its client: a connection that drops part-way through a download,
// at a place the caller chooses, in front of a real server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lorn::test {

class CuttingRelay {
 public:
  // Listens at from (address and port) and relays every connection to to; cutAfter 0 never cuts.
  CuttingRelay(const std::string& fromAddress, unsigned short fromPort,
               const std::string& toAddress, unsigned short toPort, std::int64_t cutAfter)
      : to_(address(toAddress, toPort)), cutAfter_(cutAfter) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = address(fromAddress, fromPort);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("the relay cannot listen at " + fromAddress + ":" +
                               std::to_string(fromPort));
    }
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~CuttingRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int connections() const { return connections_; }
  bool cut() const { return cut_; }
  // Bytes relayed towards the clients, over every connection.
  std::int64_t towardsClients() const { return down_; }

 private:
  static sockaddr_in address(const std::string& ip, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
      throw std::runtime_error("not an IPv4 address: " + ip);
    }
    return a;
  }
  static bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (stopping_) {
        ::close(client);
        return;
      }
      ++connections_;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::int64_t carried = 0;
    if (::connect(server, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      std::vector<char> buf(256 * 1024);
      while (!stopping_) {
        if (::poll(fds, 2, 200) < 0) break;
        if (fds[0].revents != 0) {
          const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
          if (n <= 0 || !sendAll(server, buf.data(), static_cast<std::size_t>(n))) break;
        }
        if (fds[1].revents != 0) {
          const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
          if (n <= 0 || !sendAll(client, buf.data(), static_cast<std::size_t>(n))) break;
          carried += n;
          down_ += n;
          if (cutAfter_ > 0 && carried >= cutAfter_ && !cut_.exchange(true)) {
            // A linger of zero makes close send a reset rather than an orderly end.
            const linger reset{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            break;
          }
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  sockaddr_in to_;
  std::int64_t cutAfter_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false}, cut_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::int64_t> down_{0};
  std::thread accepting_;
  std::vector<std::thread> relays_;
};

}  // namespace lorn::test
