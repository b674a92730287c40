#include "http/tls.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#ifdef __APPLE__
#include "http/system_anchors.hpp"
#endif

namespace lorn::http::tls {

namespace {

std::string fromEnvironment(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A store with the roots of files, or the system's. A file or folder that is missing adds nothing:
// a system may keep its roots in either alone.
Result<StorePtr> loadStore(const TrustedRoots::Files& files) {
#ifdef __APPLE__
  if (files.system) {
    auto anchors = systemAnchors();
    if (!anchors) return fail(anchors.error());
    StorePtr store = assembleStore(*anchors);
    if (store == nullptr) return fail(sslError("trusted roots"));
    return store;
  }
#endif
  StorePtr store(X509_STORE_new());
  if (store == nullptr) return fail(sslError("trusted roots"));
  if (!files.file.empty()) X509_STORE_load_file(store.get(), files.file.c_str());
  if (!files.dir.empty()) X509_STORE_load_path(store.get(), files.dir.c_str());
  ERR_clear_error();
  return store;
}

// Refuses a leaf certificate that names no DNS name and no IP address: libcurl, when a certificate
// has no subjectAltName at all, checks the host against the subject's common name instead (seen
// with libcurl 7.88.1 on OpenSSL 3.0: a certificate naming localhost in its common name alone was
// accepted for https://localhost; one that has a subjectAltName is checked against it alone).
// Refused here, the common name never decides, as it never does for the tunnels and the proxy.
// Everything else about the chain stays as OpenSSL found it, and the name itself is still libcurl's
// to check.
int refuseUnnamedLeaf(int preverified, X509_STORE_CTX* chain) {
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(chain) != 0) return preverified;
  X509* leaf = X509_STORE_CTX_get_current_cert(chain);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool named = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    named = named || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  if (named) return 1;
  X509_STORE_CTX_set_error(chain, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// Called by libcurl for each new TLS connection, with the settings it made for it; roots is the
// TrustedRoots whose store the connection trusts, or null when libcurl read the files itself.
CURLcode curlSettings(CURL*, void* settings, void* roots) {
  auto* ctx = static_cast<SSL_CTX*>(settings);
  if (roots != nullptr && !static_cast<TrustedRoots*>(roots)->attach(ctx)) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &refuseUnnamedLeaf);
  return CURLE_OK;
}

}  // namespace

StorePtr assembleStore(const Anchors& anchors) {
  StorePtr store(X509_STORE_new());
  if (store == nullptr) return nullptr;
  std::vector<Der> denied = anchors.denied;
  std::ranges::sort(denied);
  for (const Der& der : anchors.trusted) {
    if (std::ranges::binary_search(denied, der)) continue;
    const unsigned char* next = der.data();
    X509* cert = d2i_X509(nullptr, &next, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    // A certificate already held is refused by some OpenSSL versions and accepted by others;
    // either way it is in the store once.
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
  }
  ERR_clear_error();
  return store;
}

TrustedRoots::Files TrustedRoots::locate() {
#ifdef __APPLE__
  // SSL_CERT_FILE and SSL_CERT_DIR, when either is set, still replace the system's roots here as
  // they do on Linux: a test on a Mac can then trust its own CA alone, and whoever sets the
  // launcher's environment could replace the launcher itself anyway. OpenSSL's built-in paths are
  // never the fallback, as they name a folder of the machine OpenSSL was built on.
  Files files{fromEnvironment(X509_get_default_cert_file_env(), ""),
              fromEnvironment(X509_get_default_cert_dir_env(), "")};
  files.system = files.file.empty() && files.dir.empty();
#else
  Files files{fromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
              fromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
#endif
  if (!isFile(files.file)) files.file.clear();
  return files;
}

TrustedRoots::~TrustedRoots() = default;

Result<void> TrustedRoots::attach(SSL_CTX* settings) {
  const Files now = locate();
  std::lock_guard lock(mu_);
  if (store_ == nullptr || now != from_) {
    auto fresh = loadStore(now);
    if (!fresh) return fail(fresh.error());
    // Settings made before keep the old store: each holds a reference of its own.
    store_ = std::move(*fresh);
    from_ = now;
  }
  SSL_CTX_set1_cert_store(settings, store_.get());
  return {};
}

Result<void> applyClientPolicy(SSL_CTX* settings, TrustedRoots& roots, std::string_view what) {
  if (auto attached = roots.attach(settings); !attached) {
    return fail(attached.error().wrap(what));
  }
  SSL_CTX_set_verify(settings, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(settings, TLS1_2_VERSION) != 1) return fail(sslError(what));
  return {};
}

Result<void> bindToHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return fail(sslError("cannot verify address " + host));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return fail(sslError("cannot verify host " + host));
  }
  return {};
}

Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "unknown TLS library error";
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      text = reason;
      if (const char* lib = ERR_lib_error_string(code)) text += std::string(" (") + lib + ")";
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  return Error(std::string(what) + ": " + text);
}

Result<void> applyClientPolicy(void* curlEasy, TrustedRoots& roots) {
  CURL* easy = static_cast<CURL*>(curlEasy);
  // The files the store of the others is read from, found afresh for every transfer. libcurl
  // parses them itself, into a store it keeps per multi handle (for a day) and reads again when
  // the files named change; handing it the shared store instead does not work before libcurl
  // 8.3.0, which sets its cached store on a connection after the callback below has run. A
  // missing file is left out rather than named, which libcurl would refuse outright; with no file
  // and no folder nothing is trusted, as for the others.
  //
  // The system's roots (macOS) are no files libcurl could read. They reach it as the runtime's
  // store itself, set by the callback below, rather than as PEM text through CURLOPT_CAINFO_BLOB:
  // one store, read from the system once, then decides for every connection, where a blob would be
  // a second copy of the roots, parsed again into a store of libcurl's own. That needs libcurl
  // 8.3.0 or later, which loads its own roots before the callback rather than after, so the store
  // set there is the one the connection keeps; an older libcurl is refused here, since its
  // connections would all fail, trusting nothing, with a less telling error.
  const TrustedRoots::Files files = TrustedRoots::locate();
  const char* none = nullptr;
  if (files.system && curl_version_info(CURLVERSION_NOW)->version_num < 0x080300) {
    return fail("tls settings: libcurl " +
                std::string(curl_version_info(CURLVERSION_NOW)->version) +
                " cannot trust the system's roots (8.3.0 or later can)");
  }
  const bool ok =
      curl_easy_setopt(easy, CURLOPT_CAINFO, files.file.empty() ? none : files.file.c_str()) ==
          CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CAPATH, files.dir.empty() ? none : files.dir.c_str()) ==
          CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) ==
          CURLE_OK &&
      // A chain ends at a root, as OpenSSL demands of the others; libcurl alone would also stop
      // at an intermediate certificate that a root file happens to hold.
      curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN)) ==
          CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA,
                       files.system ? static_cast<void*>(&roots) : nullptr) == CURLE_OK &&
      // Not built in when libcurl sits on another TLS library than OpenSSL: then the rule could
      // not be kept, and no request goes out under a weaker one.
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &curlSettings) == CURLE_OK;
  if (!ok) return fail("tls settings: libcurl cannot verify servers by the launcher's rule");
  return {};
}

}  // namespace lorn::http::tls
