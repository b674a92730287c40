// A deliberately plain HTTP/1.1 client over a blocking socket, so tests control every byte sent
// (a wrong Host, a raw path, a half-sent header) and see every byte received.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace lorn::test {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct Response {
  int status = 0;
  std::multimap<std::string, std::string, CaseLess> headers;
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Connection {
 public:
  // receiveBuffer: the socket's receive buffer (SO_RCVBUF) when not zero, set before connecting so
  // that the window offered to the server stays that small.
  explicit Connection(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }

  // Ends our side: the server reads the end of the stream after what was sent.
  void endSending() { ::shutdown(fd_, SHUT_WR); }

  // Reads what arrives within the time; nullopt once the peer closed and nothing is left.
  std::optional<std::string> readSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::string();
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) reset_ = reset_ || errno == ECONNRESET;
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // True when the peer closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto got = readSome(std::max(left, std::chrono::milliseconds(1)));
      if (!got) return true;
      received_ += *got;
    }
    return false;
  }

  // Reads one response (Content-Length, chunked, or up to the close). A HEAD answer or a status
  // without body has none.
  Response readResponse(bool head = false,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto fill = [&](std::size_t want) {
      while (received_.size() < want) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("response timed out");
        auto got = readSome(std::chrono::milliseconds(100));
        if (!got) return false;
        received_ += *got;
      }
      return true;
    };
    std::size_t headerEnd;
    while ((headerEnd = received_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(received_.size() + 1))
        throw std::runtime_error("closed before header: " + received_);
    }
    Response r;
    std::string head_ = received_.substr(0, headerEnd);
    received_.erase(0, headerEnd + 4);
    std::size_t lineEnd = head_.find("\r\n");
    std::string statusLine = head_.substr(0, lineEnd);
    r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
      std::size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos) e = head_.size();
      std::string line = head_.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.has("Content-Length")) {
      std::size_t n = std::stoul(r.get("Content-Length"));
      if (!fill(n)) throw std::runtime_error("closed inside body");
      r.body = received_.substr(0, n);
      received_.erase(0, n);
    } else if (r.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = received_.find("\r\n")) == std::string::npos) {
          if (!fill(received_.size() + 1)) throw std::runtime_error("closed inside chunk");
        }
        std::size_t n = std::stoul(received_.substr(0, e), nullptr, 16);
        if (!fill(e + 2 + n + 2)) throw std::runtime_error("closed inside chunk");
        r.body += received_.substr(e + 2, n);
        received_.erase(0, e + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      while (fill(received_.size() + 1)) {
      }
      r.body = std::move(received_);
      received_.clear();
    }
    return r;
  }

  const std::string& pending() const { return received_; }
  // Whether a read found the connection reset rather than ended.
  bool wasReset() const { return reset_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool reset_ = false;
};

// One request on a fresh connection.
inline Response request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& host, const std::string& extraHeaders = "") {
  Connection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  req += extraHeaders + "Connection: close\r\n\r\n";
  c.send(req);
  return c.readResponse(method == "HEAD");
}

// A connection's raw bytes until the peer ends it, and how it ended; throws when it stays open
// past the limit.
struct RawEnd {
  std::string bytes;
  bool reset = false;
};
inline RawEnd readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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

// A blocking socket connected to the loopback port.
inline int connectTo(unsigned short port, int receiveBuffer = 0) {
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

inline void sendText(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

}  // namespace lorn::test
