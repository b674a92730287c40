// A throw-away CA made by the openssl command, and a small HTTPS server on the loopback interface
// that records every request it gets and answers according to the path, with blocking threads,
// so tests see exactly what a proxy sent it.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lorn::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A CA and a certificate for 127.0.0.1 signed by it, in a fresh folder; a second, unrelated CA
// signs a certificate that nobody trusts. (Certificates for other names: support/host_names.hpp.)
struct TestCa {
  fs::path dir;
  fs::path caFile, certFile, keyFile, rogueCertFile, rogueKeyFile;

  TestCa() {
    char pattern[] = "/tmp/lorn-asset-ca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    caFile = dir / "ca.pem";
    certFile = dir / "server.pem";
    keyFile = dir / "server.key";
    rogueCertFile = dir / "rogue.pem";
    rogueKeyFile = dir / "rogue.key";
    const std::string d = dir.string();
    const std::string script =
        "set -e; cd '" + d +
        "'; command -v openssl >/dev/null || { echo 'openssl is missing' >&2; exit 127; }\n"
        "ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj \"/CN=$1\" -keyout $1.key -out $1.pem 2>/dev/null; }\n"
        // leaf <issuer> <name> <common name> [<subjectAltName>]: without the last, no
        // subjectAltName at all.
        "leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
        "\"/CN=$3\" -keyout $2.key -out $2.csr 2>/dev/null; ext=; if [ -n \"$4\" ]; then "
        "printf 'subjectAltName=%s\\n' \"$4\" > $2.ext; ext=\"-extfile $2.ext\"; fi; "
        "openssl x509 -req -in $2.csr -CA $1.pem -CAkey $1.key -CAcreateserial -days 2 "
        "$ext -out $2.pem 2>/dev/null; }\n"
        "ca ca; ca rogueca; leaf ca server 127.0.0.1 IP:127.0.0.1; "
        "leaf rogueca rogue 127.0.0.1 IP:127.0.0.1\n";
    {
      std::FILE* f = std::fopen((dir / "make.sh").c_str(), "w");
      if (f == nullptr) throw std::runtime_error("cannot write the CA script");
      std::fputs(script.c_str(), f);
      std::fclose(f);
    }
    const int rc = std::system(("bash '" + (dir / "make.sh").string() + "'").c_str());
    if (rc != 0) throw std::runtime_error("making the test CA failed; is openssl installed?");
  }
  ~TestCa() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A test suite whose programs trust one TestCa for its whole run: OpenSSL's default paths and the
// shared client read SSL_CERT_FILE at each connection, which names the CA while the suite runs and
// what it named before afterwards.
class TrustedCaSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new TestCa();
    if (const char* v = std::getenv("SSL_CERT_FILE")) savedTrust = v;
    ::setenv("SSL_CERT_FILE", ca->caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    savedTrust ? ::setenv("SSL_CERT_FILE", savedTrust->c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
    savedTrust.reset();
    delete ca;
    ca = nullptr;
  }
  static inline TestCa* ca = nullptr;
  static inline std::optional<std::string> savedTrust;
};

struct OriginRequest {
  std::string method, target, head, body;
  std::string header(const std::string& name) const {
    // The first value of a header, by case-insensitive name.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos &&
          ::strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
      pos = end;
    }
    return "";
  }
  bool has(const std::string& name) const {
    std::string needle = "\r\n" + name + ":";
    std::string lower = head, lowerNeedle = needle;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lowerNeedle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(lowerNeedle) != std::string::npos;
  }
};

using SslStream = ssl::stream<tcp::socket>;

// What the origin does with a request: write an answer on the stream, or return false to close
// the connection.
using OriginBehaviour = std::function<bool(SslStream&, const OriginRequest&)>;

class TlsOrigin {
 public:
  TlsOrigin(const fs::path& cert, const fs::path& key, OriginBehaviour behaviour)
      : tls_(ssl::context::tls_server), acceptor_(io_), behaviour_(std::move(behaviour)) {
    tls_.use_certificate_chain_file(cert.string());
    tls_.use_private_key_file(key.string(), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~TlsOrigin() {
    stopping_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<OriginRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Small socket buffers make back-pressure visible quickly.
  void setSendBuffer(int bytes) { sendBuffer_ = bytes; }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++connections_;
      if (sendBuffer_ > 0) {
        int v = sendBuffer_;
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
      }
      {
        std::lock_guard lock(mu_);
        open_.push_back(s.native_handle());
      }
      threads_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    SslStream stream(std::move(socket), tls_);
    // Forgotten before the stream closes the descriptor, so that its number, once reused, is
    // never shut down by the destructor.
    struct Forget {
      TlsOrigin* self;
      int fd;
      ~Forget() {
        std::lock_guard lock(self->mu_);
        std::erase(self->open_, fd);
      }
    } forget{this, fd};
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    std::string buf;
    for (;;) {
      std::size_t end = asio::read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
      if (ec) return;
      OriginRequest r;
      r.head = buf.substr(0, end);
      buf.erase(0, end);
      auto sp1 = r.head.find(' ');
      auto sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (auto cl = r.header("Content-Length"); !cl.empty()) {
        std::size_t n = std::stoul(cl);
        if (buf.size() < n)
          asio::read(stream, asio::dynamic_buffer(buf), asio::transfer_exactly(n - buf.size()), ec);
        if (ec) return;
        r.body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (r.header("Transfer-Encoding") == "chunked") {
        for (;;) {
          std::size_t e = asio::read_until(stream, asio::dynamic_buffer(buf), "\r\n", ec);
          if (ec) return;
          std::size_t n = std::stoul(buf.substr(0, e), nullptr, 16);
          buf.erase(0, e);
          if (buf.size() < n + 2)
            asio::read(stream, asio::dynamic_buffer(buf),
                       asio::transfer_exactly(n + 2 - buf.size()), ec);
          if (ec) return;
          r.body += buf.substr(0, n);
          buf.erase(0, n + 2);
          if (n == 0) break;
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      if (!behaviour_(stream, r)) {
        stream.lowest_layer().close(ec);
        return;
      }
    }
  }

  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  OriginBehaviour behaviour_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  int sendBuffer_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<OriginRequest> requests_;
};

// Writes all of text; false when the peer is gone.
inline bool sendAll(SslStream& s, const std::string& text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
  return !ec;
}

// The answer an origin gives by default: its own body, and headers that a proxy must or must not
// pass on.
inline bool defaultAnswer(SslStream& s, const OriginRequest& r) {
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

}  // namespace lorn::test
