// The far side of the tunnel for tests: a throw-away certificate authority made in-process with
// OpenSSL, and a blocking TLS server (one thread per connection) whose behaviour each test scripts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lorn::test {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Identity {
  CertPtr cert;
  KeyPtr key;
};

inline void check(bool ok, const char* what) {
  if (!ok) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for the key, signed by the issuer (or by itself when issuer is null). sans is an
// OpenSSL subjectAltName value ("DNS:localhost,IP:127.0.0.1"); empty leaves the extension out.
inline Identity makeIdentity(const std::string& commonName, const std::string& sans, bool isCa,
                             const Identity* issuer) {
  static std::atomic<long> serial{1};
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  check(id.key != nullptr, "key");
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (isCa) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  if (!sans.empty()) addExtension(cert, issuerCert, NID_subject_alt_name, sans);
  check(X509_sign(cert, issuer ? issuer->key.get() : id.key.get(), EVP_sha256()) > 0, "sign");
  return id;
}

inline std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// One accepted TLS connection, handed to the server's script after a completed handshake.
struct PeerConnection {
  SSL* ssl;
  std::string sni;

  // Reads some bytes; empty on the end of the stream. closeNotify tells whether that end was the
  // client's close-notify alert rather than a bare TCP close or an error.
  std::string read(bool* closeNotify = nullptr) {
    char buf[65536];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (closeNotify) *closeNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return {};
  }
  bool write(std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
      int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Echoes until the client's side ends; true when it ended with close-notify.
  bool echo() {
    for (;;) {
      bool closeNotify = false;
      std::string got = read(&closeNotify);
      if (got.empty()) return closeNotify;
      if (!write(got)) return false;
    }
  }
};

struct TlsServerOptions {
  int maxVersion = 0;  // 0: the library's highest
  int minVersion = 0;
  int securityLevel = -1;  // -1: the library's default
  bool ipv6 = false;       // listens on ::1 rather than 127.0.0.1
};

// A TLS server on 127.0.0.1 with a port of the system's choice. Each connection runs the script on
// a thread of its own; afterwards the server sends close-notify and closes the socket.
class TlsServer {
 public:
  using Script = std::function<void(PeerConnection&)>;
  using Options = TlsServerOptions;

  TlsServer(const Identity& id, Script script, Options options = {}) : script_(std::move(script)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    check(ctx_ != nullptr, "server context");
    check(SSL_CTX_use_certificate(ctx_, id.cert.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(ctx_, id.key.get()) == 1, "server key");
    if (options.securityLevel >= 0) {
      SSL_CTX_set_security_level(ctx_, options.securityLevel);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
    }
    if (options.minVersion) SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
    if (options.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);

    listenFd_ = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (options.ipv6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a4;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                               : reinterpret_cast<sockaddr_in&>(addr).sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    {
      // Unblock scripts still waiting on a client that is gone.
      std::lock_guard lock(mu_);
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
  }

  unsigned short port() const { return port_; }
  int handshakes() const { return handshakes_; }
  int failedHandshakes() const { return failedHandshakes_; }
  std::vector<std::string> snis() {
    std::lock_guard lock(mu_);
    return snis_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      openFds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      PeerConnection conn{ssl, name ? name : ""};
      {
        std::lock_guard lock(mu_);
        snis_.push_back(conn.sni);
      }
      script_(conn);
      SSL_shutdown(ssl);
    } else {
      ++failedHandshakes_;
    }
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    std::erase(openFds_, fd);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  Script script_;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<std::string> snis_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> failedHandshakes_{0};
};

}  // namespace lorn::test
