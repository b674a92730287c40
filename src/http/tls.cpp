#include "http/tls.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

#ifdef __APPLE__
#include "http/system_anchors.hpp"
#endif

namespace lorn::http::tls {

struct TrustedRoots::Loaded {
  StorePtr store;
  std::string summary;
#ifdef __APPLE__
  std::shared_ptr<const SystemTrust> system;
#endif
};

namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A certificate's DER, appended to ders; nothing when it cannot be encoded.
void appendDer(X509* cert, std::vector<Der>& ders) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return;
  Der der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  ders.push_back(std::move(der));
}

// The folders of a list as OpenSSL separates them (":" on Unix), empty ones left out.
std::vector<std::string> foldersOf(std::string_view list) {
  std::vector<std::string> folders;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(':'), list.size());
    if (end > 0) folders.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return folders;
}

int certificatesIn(X509_STORE* store) {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
  }
  return count;
}

// A store with the roots of files. A file or folder that is missing adds nothing: a system may
// keep its roots in either alone. The folders are hashed ones, looked up as chains need them.
Result<std::shared_ptr<const TrustedRoots::Loaded>> loadFiles(const RootSources& from) {
  auto loaded = std::make_shared<TrustedRoots::Loaded>();
  loaded->store.reset(X509_STORE_new());
  if (loaded->store == nullptr) return fail(sslError("trusted roots"));
  if (!from.file.empty()) X509_STORE_load_file(loaded->store.get(), from.file.c_str());
  if (!from.dir.empty()) X509_STORE_load_path(loaded->store.get(), from.dir.c_str());
  ERR_clear_error();
  loaded->summary = std::to_string(certificatesIn(loaded->store.get())) + " roots from " +
                    (from.file.empty() ? "no file" : from.file) + ", folders " +
                    (from.dir.empty() ? "none" : from.dir) + " read as needed";
  return std::shared_ptr<const TrustedRoots::Loaded>(std::move(loaded));
}

// An empty store: where a verifier judges chains, OpenSSL is handed no roots of its own.
StorePtr emptyStore() { return StorePtr(X509_STORE_new()); }

// Whether a certificate names a DNS name or an IP address in its subjectAltName.
bool namesAHost(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool named = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    named = named || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return named;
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
  if (namesAHost(X509_STORE_CTX_get_current_cert(chain))) return 1;
  X509_STORE_CTX_set_error(chain, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

constexpr unsigned kHostFlags =
    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

// The name half of the rule, after a verifier trusted the chain: the leaf must name a host, and
// the one this connection is bound to (bindToHost) when it is known. libcurl binds nothing itself;
// its host is the SNI name it sent, and an address literal (no SNI) is left to its own check.
std::optional<Rejection> checkName(X509* leaf, X509_VERIFY_PARAM* param, const char* sni) {
  if (!namesAHost(leaf)) {
    return Rejection{X509_V_ERR_HOSTNAME_MISMATCH, "the certificate names no host"};
  }
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  if (host == nullptr) host = sni;
  if (host != nullptr) {
    if (X509_check_host(leaf, host, 0, kHostFlags, nullptr) == 1) return std::nullopt;
    return Rejection{X509_V_ERR_HOSTNAME_MISMATCH,
                     std::string("the certificate is not for ") + host};
  }
  struct Free {
    void operator()(char* text) const { OPENSSL_free(text); }
  };
  std::unique_ptr<char, Free> ip(X509_VERIFY_PARAM_get1_ip_asc(param));
  if (ip != nullptr && X509_check_ip_asc(leaf, ip.get(), 0) != 1) {
    return Rejection{X509_V_ERR_IP_ADDRESS_MISMATCH,
                     std::string("the certificate is not for ") + ip.get()};
  }
  return std::nullopt;
}

// OpenSSL's whole check of a server's chain, replaced (SSL_CTX_set_cert_verify_callback): the
// verifier judges the chain as sent, then the name rule holds as everywhere. A refusal is logged
// in the verifier's words, which a handshake error cannot carry, and its code is what OpenSSL
// reports.
int verifyChain(X509_STORE_CTX* ctx, void* arg) {
  const auto& verifier = *static_cast<const ChainVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  std::vector<Der> chain;
  appendDer(leaf, chain);
  // The certificates the server sent, its own among them.
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (X509_cmp(cert, leaf) != 0) appendDer(cert, chain);
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  if (host == nullptr) host = sni;

  std::optional<Rejection> refused = verifier(chain, host != nullptr ? host : "");
  if (!refused) refused = checkName(leaf, param, sni);
  if (refused) {
    std::string peer = host != nullptr ? host : "";
    if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
      peer = ip;
      OPENSSL_free(ip);
    }
    logLine("tls: " + (peer.empty() ? std::string("server") : peer) + ": " + refused->reason);
    X509_STORE_CTX_set_error(ctx, refused->code);
    return 0;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// Called by libcurl for each new TLS connection, with the settings it made for it; roots is the
// TrustedRoots whose verifier judges the chain, or null when libcurl read the files itself.
CURLcode curlSettings(CURL*, void* settings, void* roots) {
  auto* ctx = static_cast<SSL_CTX*>(settings);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &refuseUnnamedLeaf);
  if (roots != nullptr && !static_cast<TrustedRoots*>(roots)->attach(ctx)) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

#ifdef __APPLE__
// The statically linked OpenSSL reads no configuration file: its default folder is one an admin
// or a package manager can write, and OPENSSL_CONF (with the provider modules it may load from
// OPENSSL_MODULES) would let any shell variable change what the launcher trusts. The first
// initialisation decides, so this runs before libcurl's, which asks for the file.
void ignoreOpenSslConfig() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

Result<std::shared_ptr<const TrustedRoots::Loaded>> loadSystem() {
  const RootSources from = rootSources(true, std::getenv(X509_get_default_cert_file_env()),
                                       std::getenv(X509_get_default_cert_dir_env()));
  // Once per run: the roots are read once.
  for (const std::string& missing : from.missing) {
    logLine("trusted roots: " + missing + " does not exist; ignored");
  }
  const std::vector<Der> added = readCertificates(from.file, from.dir);
  auto system = SystemTrust::load(added);
  if (!system) return fail(system.error());
  auto loaded = std::make_shared<TrustedRoots::Loaded>();
  loaded->store = emptyStore();
  if (loaded->store == nullptr) return fail(sslError("trusted roots"));
  loaded->summary = (*system)->summary();
  // What this Mac trusts, in the log a user may send: a root the settings distrust, or a company
  // root, shows here.
  logLine("trusted roots: " + loaded->summary);
  loaded->system = std::move(*system);
  return std::shared_ptr<const TrustedRoots::Loaded>(std::move(loaded));
}
#endif

}  // namespace

RootSources rootSources(bool macos, const char* fileVar, const char* dirVar) {
  const bool fileSet = fileVar != nullptr && *fileVar != '\0';
  const bool dirSet = dirVar != nullptr && *dirVar != '\0';
  RootSources from;
  if (!macos) {
    from.file = fileSet ? fileVar : X509_get_default_cert_file();
    from.dir = dirSet ? dirVar : X509_get_default_cert_dir();
    if (!isRegularFile(from.file)) from.file.clear();
    return from;
  }
  from.system = true;
  if (fileSet) {
    if (isRegularFile(fileVar)) {
      from.file = fileVar;
    } else {
      from.missing.push_back(std::string(X509_get_default_cert_file_env()) + " " + fileVar);
    }
  }
  if (dirSet) {
    for (const std::string& folder : foldersOf(dirVar)) {
      if (isFolder(folder)) {
        from.dir += (from.dir.empty() ? "" : ":") + folder;
      } else {
        from.missing.push_back(std::string(X509_get_default_cert_dir_env()) + " " + folder);
      }
    }
  }
  return from;
}

std::vector<Der> readCertificates(const std::string& file, const std::string& dir) {
  std::vector<Der> found;
  auto readPem = [&found](const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      appendDer(cert, found);
      X509_free(cert);
    }
    BIO_free(bio);
  };
  if (!file.empty()) readPem(file);
  for (const std::string& folder : foldersOf(dir)) {
    struct Close {
      void operator()(DIR* listing) const { ::closedir(listing); }
    };
    std::unique_ptr<DIR, Close> listing(::opendir(folder.c_str()));
    if (listing == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) names.emplace_back(entry->d_name);
    // In name order, so the same folder always gives the same list.
    std::ranges::sort(names);
    for (const std::string& name : names) {
      const std::string path = joinPath(folder, name);
      if (name.front() != '.' && isRegularFile(path)) readPem(path);
    }
  }
  ERR_clear_error();
  return found;
}

#ifdef __APPLE__
TrustedRoots::TrustedRoots()
    : TrustedRoots(Loader(&loadSystem), [this](std::span<const Der> chain, std::string_view host) {
        // attach() made sure the roots were read before any handshake could call this.
        auto loaded = current();
        if (!loaded)
          return std::optional<Rejection>(
              Rejection{X509_V_ERR_UNSPECIFIED, loaded.error().message()});
        return (*loaded)->system->evaluate(chain, host);
      }) {}
#else
TrustedRoots::TrustedRoots() = default;
#endif

TrustedRoots::TrustedRoots(std::function<Result<std::string>()> load, ChainVerifier verifier)
    : TrustedRoots(
          [load = std::move(load)]() -> Result<std::shared_ptr<const Loaded>> {
            auto summary = load();
            if (!summary) return fail(summary.error());
            auto loaded = std::make_shared<Loaded>();
            loaded->store = emptyStore();
            if (loaded->store == nullptr) return fail(sslError("trusted roots"));
            loaded->summary = std::move(*summary);
            return std::shared_ptr<const Loaded>(std::move(loaded));
          },
          std::move(verifier)) {}

TrustedRoots::TrustedRoots(Loader load, ChainVerifier verifier) : verifier_(std::move(verifier)) {
#ifdef __APPLE__
  ignoreOpenSslConfig();
#endif
  // Joined when the roots go (a future of std::async waits for its task), never left running.
  started_ = std::async(std::launch::async, std::move(load)).share();
}

TrustedRoots::~TrustedRoots() = default;

Result<std::shared_ptr<const TrustedRoots::Loaded>> TrustedRoots::current() {
  if (started_.valid()) return started_.get();
  const RootSources now = rootSources(false, std::getenv(X509_get_default_cert_file_env()),
                                      std::getenv(X509_get_default_cert_dir_env()));
  std::lock_guard lock(mu_);
  if (loaded_ == nullptr || now != from_) {
    auto fresh = loadFiles(now);
    if (!fresh) return fail(fresh.error());
    // Settings made before keep the old store: each holds a reference of its own.
    loaded_ = std::move(*fresh);
    from_ = now;
  }
  return loaded_;
}

Result<void> TrustedRoots::attach(SSL_CTX* settings) {
  auto loaded = current();
  if (!loaded) return fail(loaded.error());
  SSL_CTX_set1_cert_store(settings, (*loaded)->store.get());
  if (verifier_) SSL_CTX_set_cert_verify_callback(settings, &verifyChain, &verifier_);
  return {};
}

Result<std::string> TrustedRoots::describe() {
  auto loaded = current();
  if (!loaded) return fail(loaded.error());
  return (*loaded)->summary;
}

Result<std::shared_ptr<SSL_CTX>> TrustedRoots::sharedClientSettings(std::string_view what) {
  auto loaded = current();
  if (!loaded) return fail(loaded.error().wrap(what));
  {
    std::lock_guard lock(mu_);
    if (shared_ && sharedFor_ == *loaded) return shared_;
  }
  // Made outside the lock: attaching the roots takes it.
  std::shared_ptr<SSL_CTX> made(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!made) return fail(sslError(what));
  if (auto applied = applyClientPolicy(made.get(), *this, what); !applied) {
    return fail(applied.error());
  }
  SSL_CTX_set_session_cache_mode(made.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(made.get(), SSL_OP_NO_TICKET);
  // An idle connection then holds no record buffers (about 34 KiB each); reading ahead takes in
  // as many records as have arrived with one receive.
  SSL_CTX_set_mode(made.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(made.get(), 1);
  std::lock_guard lock(mu_);
  shared_ = made;
  sharedFor_ = std::move(*loaded);
  return made;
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
  X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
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
  return Error(ErrorKind::tls, std::string(what) + ": " + text);
}

Result<void> applyClientPolicy(void* curlEasy, TrustedRoots& roots) {
  CURL* easy = static_cast<CURL*>(curlEasy);
  // Where a verifier judges chains, libcurl reads no roots of its own: the callback below hands
  // every connection the runtime's settings, verifier included, which replace OpenSSL's check of
  // the chain whatever store libcurl made.
  //
  // Otherwise, the files the store of the others is read from, found afresh for every transfer.
  // libcurl parses them itself, into a store it keeps per multi handle (for a day) and reads again
  // when the files named change; handing it the shared store instead does not work before libcurl
  // 8.3.0, which sets its cached store on a connection after the callback below has run. A
  // missing file is left out rather than named, which libcurl would refuse outright; with no file
  // and no folder nothing is trusted, as for the others.
  const bool judged = roots.judgesChains();
  const RootSources files = judged
                                ? RootSources{}
                                : rootSources(false, std::getenv(X509_get_default_cert_file_env()),
                                              std::getenv(X509_get_default_cert_dir_env()));
  const char* none = nullptr;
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
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, judged ? static_cast<void*>(&roots) : nullptr) ==
          CURLE_OK &&
      // Not built in when libcurl sits on another TLS library than OpenSSL: then the rule could
      // not be kept, and no request goes out under a weaker one.
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &curlSettings) == CURLE_OK;
  if (!ok)
    return fail(ErrorKind::tls,
                "tls settings: libcurl cannot verify servers by the launcher's rule");
  return {};
}

}  // namespace lorn::http::tls
