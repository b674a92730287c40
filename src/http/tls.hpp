// How every outbound TLS connection of the launcher verifies its server: the game's tunnels, the
// asset proxy's origin connections and the shared HTTP client all trust the same roots and check
// the certificate's name by the same rule.
//
// The rule: the peer's chain must end in one of the system's trusted roots; TLS 1.2 at least; the
// certificate must name the host exactly as it was written, an address literal among its IP
// addresses and a name among its DNS names. The subject's common name never stands in for a
// missing subjectAltName (it is not bound to a type, so "127.0.0.1" or a name in it says nothing
// that a CA checked for that purpose), and a wildcard covers one whole label only ("*.example.com",
// never "f*.example.com").
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lorn::http::tls {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// One certificate, DER-encoded.
using Der = std::vector<unsigned char>;

// Roots as a system lists them: the certificates it trusts as anchors, and those it was told to
// distrust, which stay out even when also listed as trusted.
struct Anchors {
  std::vector<Der> trusted;
  std::vector<Der> denied;
};

// A store of the trusted anchors that are not denied (compared by their DER). An entry that is no
// certificate is skipped rather than failing the rest, and a certificate listed twice is stored
// once. Null only when memory runs out.
StorePtr assembleStore(const Anchors& anchors);

// The system's trusted roots. On Linux: the file and folder that OpenSSL's defaults name, or
// SSL_CERT_FILE and SSL_CERT_DIR when they are set (as other programs on Linux honour them). On
// macOS: the system's anchors and the admin's and user's trust settings, through
// Security.framework (OpenSSL's defaults there name the build machine's Homebrew folder), unless
// SSL_CERT_FILE or SSL_CERT_DIR is set. The runtime owns one and hands it to the tunnels, the
// proxy and the client.
//
// The roots are read on first use, not when the runtime is made: the default file holds the whole
// system bundle (144 certificates on Debian 12, 0.2 to 0.5 s to parse on a busy two-core
// machine), which a run that never opens a TLS connection need not pay for, and which every
// connection of the game would pay again if each read it. They are read again only when the
// environment names other files than last time.
class TrustedRoots {
 public:
  // Where the roots are read from now. file is empty when no such file exists: the folder alone
  // may hold the roots. dir may list several folders, separated as OpenSSL separates them.
  // system is set on macOS alone, when neither variable names files: the roots are then the
  // system's trust settings, and file and dir are empty.
  struct Files {
    std::string file;
    std::string dir;
    bool system = false;
    bool operator==(const Files&) const = default;
  };
  static Files locate();

  TrustedRoots() = default;
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Makes settings trust these roots (and nothing else). The store is shared, not copied.
  Result<void> attach(SSL_CTX* settings);

 private:
  std::mutex mu_;
  Files from_;
  StorePtr store_;
};

// Client settings by the rule: the server's chain is verified against roots, and nothing older
// than TLS 1.2 is spoken. Errors name what as their subject.
Result<void> applyClientPolicy(SSL_CTX* settings, TrustedRoots& roots, std::string_view what);

// Binds one connection to the host it is meant to reach, before its handshake: an address literal
// (without brackets) is checked against the certificate's IP addresses and sent without SNI (SNI
// carries names only); a name is checked against its DNS names and sent as SNI.
Result<void> bindToHost(SSL* ssl, const std::string& host);

// "what: reason (library)", from the oldest error OpenSSL queued on this thread; the queue is
// left empty.
Error sslError(std::string_view what);

// The same rule for a libcurl handle (a CURL*, with libcurl built on OpenSSL): the same roots
// (those of the files TrustedRoots::locate names, or the store of roots itself when they are the
// system's), TLS 1.2 at least, the peer and its name verified, and a leaf certificate without a
// DNS name or IP address refused (see tls.cpp for why libcurl needs that said). roots must
// outlive the handle's transfers.
Result<void> applyClientPolicy(void* curlEasy, TrustedRoots& roots);

}  // namespace lorn::http::tls
