// How every outbound TLS connection of the launcher verifies its server: the game's tunnels, the
// asset proxy's origin connections and the shared HTTP client all trust the same roots and check
// the certificate's name by the same rule.
//
// The rule: the peer's chain must be trusted by the system (on macOS, as Security.framework judges
// it; elsewhere, ending in one of the system's trusted roots); TLS 1.2 at least; the
// certificate must name the host exactly as it was written, an address literal among its IP
// addresses and a name among its DNS names. The subject's common name never stands in for a
// missing subjectAltName (it is not bound to a type, so "127.0.0.1" or a name in it says nothing
// that a CA checked for that purpose), and a wildcard covers one whole label only ("*.example.com",
// never "f*.example.com").
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// Why a platform's verifier refused a chain: the X509_V_ERR_* code that stands for it in OpenSSL's
// terms (what a handshake error reports), and the platform's own words, which are logged.
struct Rejection {
  int code = X509_V_ERR_CERT_UNTRUSTED;
  std::string reason;
};

// A system's own verdict on a server's chain, in place of OpenSSL's: the certificates as the
// server sent them, leaf first, and the host they must be valid for (empty when the connection
// names an address literal, or a host the verifier cannot learn; the name is then checked by
// OpenSSL's rule alone). Empty when the chain is trusted. Called on the connection's own thread,
// during its handshake, so it may block on the network (macOS fetches missing intermediates and
// asks for revocation there).
using ChainVerifier =
    std::function<std::optional<Rejection>(std::span<const Der> chain, std::string_view host)>;

// Where the roots come from. Linux: OpenSSL's default file and folder, each replaced by
// SSL_CERT_FILE or SSL_CERT_DIR when that is set (as other programs there honour them). macOS: the
// system's trust store always; SSL_CERT_FILE and SSL_CERT_DIR may only add roots to it, so that a
// variable left over in a shell profile cannot take the Mac's roots away, and OpenSSL's built-in
// paths are never read (they name the build machine's folders). A path that does not exist adds
// nothing: on Linux it is left out silently, as a system may keep its roots in either place
// alone; on macOS it is named in missing, to be logged.
struct RootSources {
  std::string file;
  // One folder, or several separated as OpenSSL separates them.
  std::string dir;
  bool system = false;
  std::vector<std::string> missing;
  bool operator==(const RootSources&) const = default;
};
// fileVar and dirVar are the variables' values (null when unset); macos picks the rule.
RootSources rootSources(bool macos, const char* fileVar, const char* dirVar);

// Every certificate in a PEM file and in the PEM files of folders (several joined as OpenSSL
// joins them), in that order. Anything that is no certificate is skipped: these roots only add to
// others.
std::vector<Der> readCertificates(const std::string& file, const std::string& dir);

// The system's trusted roots, shared by every outbound TLS connection; the runtime owns one.
//
// Linux: OpenSSL verifies each chain against a store of the roots of rootSources. The roots are
// read on first use, not when the runtime is made: the default file holds the whole system bundle
// (144 certificates on Debian 12, 0.2 to 0.5 s to parse on a busy two-core machine), which a run
// that never opens a TLS connection need not pay for, and which every connection of the game
// would pay again if each read it. They are read again only when the environment names other
// files than last time.
//
// macOS: Security.framework verifies each chain, as for every other Mac app (incomplete chains
// completed from the network, the user's and admin's trust settings, revocation, the system's
// distrust of a root), with the roots the environment adds as further anchors. Those and a
// summary of the system's own are read once, on a task started with the runtime, so the first
// connection does not pay for them; a failure is kept and refuses every connection with the same
// error rather than being tried again on each.
class TrustedRoots {
 public:
  TrustedRoots();
  // The macOS arrangement, for tests of it on any system: load runs once, on a task started
  // here, and what it gave (a summary of the roots, or an error) serves every connection; each
  // chain is judged by verifier instead of OpenSSL's own check, and the name by the rule above.
  TrustedRoots(std::function<Result<std::string>()> load, ChainVerifier verifier);
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Makes settings verify servers by these roots (and nothing else). The store is shared, not
  // copied. Fails with the load's error when the roots could not be read.
  Result<void> attach(SSL_CTX* settings);

  // One line on the roots in use, for the log and tls-check; waits for them to be read.
  Result<std::string> describe();

  // Client settings by the rule (applyClientPolicy) for connections that drive OpenSSL over
  // their own sockets, made once and shared while the roots stay the same: each connection's
  // SSL object holds a reference of its own, so hundreds of them cost one. Nothing is kept to
  // resume from (every handshake is a full one), and a connection holds its record buffers only
  // while records move. Errors name what as their subject.
  Result<std::shared_ptr<SSL_CTX>> sharedClientSettings(std::string_view what);

  // Whether a verifier judges chains (macOS, and the tests' arrangement) rather than OpenSSL
  // against the roots of files.
  bool judgesChains() const { return static_cast<bool>(verifier_); }

  // The roots as read: a store for OpenSSL and what else the platform needs (tls.cpp).
  struct Loaded;

 private:
  using Loader = std::function<Result<std::shared_ptr<const Loaded>>()>;
  TrustedRoots(Loader load, ChainVerifier verifier);
  // The roots for now: read (again) when the environment names other files (Linux), or what the
  // start-up task read.
  Result<std::shared_ptr<const Loaded>> current();

  ChainVerifier verifier_;
  std::mutex mu_;
  RootSources from_;
  std::shared_ptr<const Loaded> loaded_;
  // What sharedClientSettings made, and the roots it made them with.
  std::shared_ptr<SSL_CTX> shared_;
  std::shared_ptr<const Loaded> sharedFor_;
  // Set when the roots are read once at start.
  std::shared_future<Result<std::shared_ptr<const Loaded>>> started_;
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
// (on Linux the files rootSources names, which libcurl reads itself; where a verifier judges
// chains, that verifier on every connection), TLS 1.2 at least, the peer and its name verified,
// and a leaf certificate without a DNS name or IP address refused (see tls.cpp for why libcurl
// needs that said). roots must outlive the handle's transfers.
Result<void> applyClientPolicy(void* curlEasy, TrustedRoots& roots);

}  // namespace lorn::http::tls
