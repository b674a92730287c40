#include "http/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/trust_settings.hpp"
#include "support/scratch_dir.hpp"
#include "support/tls_peer.hpp"

namespace lorn::http::tls {
namespace {

using test::Identity;
using test::makeIdentity;

Der derOf(const Identity& id) {
  const int size = i2d_X509(id.cert.get(), nullptr);
  Der der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(id.cert.get(), &out);
  return der;
}

// One domain's settings for a certificate, as macOS documents their reading: the first
// constraint that applies to TLS servers and has a definite result decides.
TEST(TrustSettings, OneDomainsConstraintsDecideInOrder) {
  using R = TrustResult;
  const TrustConstraint trust{};
  const TrustConstraint asRoot{.result = R::trustAsRoot};
  const TrustConstraint deny{.result = R::deny};
  const TrustConstraint unspecified{.result = R::unspecified};
  const TrustConstraint invalid{.result = R::invalid};
  const TrustConstraint otherPolicyDeny{.coversTls = false, .result = R::deny};
  const TrustConstraint otherPolicyTrust{.coversTls = false};
  const TrustConstraint appTrust{.namesApplication = true};
  const TrustConstraint hostTrust{.namesPolicyString = true};
  const TrustConstraint appDeny{.result = R::deny, .namesApplication = true};
  const TrustConstraint anyUseTrust{.keyUsage = kKeyUseAny};
  const TrustConstraint signingOnlyTrust{.keyUsage = 1};
  const TrustConstraint signingOnlyDeny{.result = R::deny, .keyUsage = 1};

  struct Case {
    const char* name;
    std::vector<TrustConstraint> settings;
    TrustVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"no constraint at all: a root for every use", {}, TrustVerdict::trusted},
      {"trust as a root", {trust}, TrustVerdict::trusted},
      {"trust as root (an intermediate the user marked)", {asRoot}, TrustVerdict::trusted},
      {"deny", {deny}, TrustVerdict::denied},
      {"unspecified decides nothing", {unspecified}, TrustVerdict::none},
      {"an invalid result decides nothing", {invalid}, TrustVerdict::none},
      {"unspecified, then trust", {unspecified, trust}, TrustVerdict::trusted},
      {"unspecified, then deny", {unspecified, deny}, TrustVerdict::denied},
      {"the first definite constraint wins over a later denial",
       {trust, deny},
       TrustVerdict::trusted},
      {"the first definite constraint wins over a later trust",
       {deny, trust},
       TrustVerdict::denied},
      {"another policy's denial is not about TLS", {otherPolicyDeny}, TrustVerdict::none},
      {"another policy's trust is not about TLS", {otherPolicyTrust, deny}, TrustVerdict::denied},
      {"trust for one application only", {appTrust}, TrustVerdict::none},
      {"trust for one host only", {hostTrust}, TrustVerdict::none},
      {"a narrowed denial still denies", {appDeny}, TrustVerdict::denied},
      {"a narrowed trust is passed over for a later denial",
       {appTrust, deny},
       TrustVerdict::denied},
      {"key usage \"any\" narrows nothing", {anyUseTrust}, TrustVerdict::trusted},
      {"trust for signing only", {signingOnlyTrust}, TrustVerdict::none},
      {"a denial for signing only still denies", {signingOnlyDeny}, TrustVerdict::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domainVerdict(c.settings), c.verdict);
  }
}

// Over the domains: the user's settings first, then the admin's, then the system's; a system
// anchor no setting speaks of is trusted, any other certificate is not.
TEST(TrustSettings, UserThenAdminThenSystemDecide) {
  constexpr auto none = TrustVerdict::none, trusted = TrustVerdict::trusted,
                 denied = TrustVerdict::denied;
  struct Case {
    const char* name;
    TrustVerdict user, admin, system;
    bool anchor;
    TrustVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"a system anchor nobody set anything for", none, none, none, true, trusted},
      {"a certificate nobody set anything for", none, none, none, false, none},
      {"the system distrusts one of its anchors", none, none, denied, true, denied},
      {"the admin distrusts a system anchor", none, denied, none, true, denied},
      {"the user distrusts a system anchor", denied, none, none, true, denied},
      {"the user trusts what the admin denied", trusted, denied, none, false, trusted},
      {"the user denies what the admin trusted", denied, trusted, none, false, denied},
      {"the admin trusts what the system denied", none, trusted, denied, true, trusted},
      {"a company root the admin added", none, trusted, none, false, trusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overallVerdict(c.user, c.admin, c.system, c.anchor), c.verdict);
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR replace OpenSSL's defaults on Linux; on macOS they only add to
// the system's roots, and what they name that does not exist is reported, not used.
TEST(RootSources, EnvironmentReplacesOnLinuxAndOnlyAddsOnMacos) {
  test::ScratchDir scratch;
  const std::string file = scratch.path() + "/roots.pem";
  std::ofstream(file) << "";
  const std::string folder = scratch.path();
  const std::string gone = scratch.path() + "/gone";
  const std::string folderList = gone + ":" + folder + "::";

  struct Case {
    const char* name;
    bool macos;
    const char* fileVar;
    const char* dirVar;
    RootSources expected;
  };
  const std::string linuxDefaultFile =
      std::filesystem::is_regular_file(X509_get_default_cert_file()) ? X509_get_default_cert_file()
                                                                     : "";
  const std::vector<Case> cases = {
      {"macOS, nothing set: the system alone", true, nullptr, nullptr, {"", "", true, {}}},
      {"macOS, empty values count as unset", true, "", "", {"", "", true, {}}},
      {"macOS, a file adds to the system", true, file.c_str(), nullptr, {file, "", true, {}}},
      {"macOS, a folder adds to the system", true, nullptr, folder.c_str(), {"", folder, true, {}}},
      {"macOS, a missing file is reported and ignored",
       true,
       gone.c_str(),
       nullptr,
       {"", "", true, {"SSL_CERT_FILE " + gone}}},
      {"macOS, a folder list keeps the folders that exist",
       true,
       nullptr,
       folderList.c_str(),
       {"", folder, true, {"SSL_CERT_DIR " + gone}}},
      {"macOS, a file given as the folder is no folder",
       true,
       nullptr,
       file.c_str(),
       {"", "", true, {"SSL_CERT_DIR " + file}}},
      {"Linux, nothing set: OpenSSL's defaults",
       false,
       nullptr,
       nullptr,
       {linuxDefaultFile, X509_get_default_cert_dir(), false, {}}},
      {"Linux, the variables replace the defaults",
       false,
       file.c_str(),
       folder.c_str(),
       {file, folder, false, {}}},
      {"Linux, a missing file is left out silently",
       false,
       gone.c_str(),
       folder.c_str(),
       {"", folder, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rootSources(c.macos, c.fileVar, c.dirVar), c.expected);
  }
}

// Roots that are added are read from PEM files, every certificate of a bundle, garbage skipped,
// and from every regular, visible file of each folder, in name order.
TEST(RootSources, CertificatesAreReadFromFilesAndFolders) {
  const Identity a = makeIdentity("Root A", "", true, nullptr);
  const Identity b = makeIdentity("Root B", "", true, nullptr);
  const Identity c = makeIdentity("Root C", "", true, nullptr);
  test::ScratchDir scratch;
  const std::string bundle = scratch.path() + "/bundle.pem";
  std::ofstream(bundle) << "not a certificate\n"
                        << test::toPem(a.cert.get()) << test::toPem(b.cert.get());
  const std::string folder = scratch.path() + "/certs";
  std::filesystem::create_directories(folder + "/sub");
  std::ofstream(folder + "/2.pem") << test::toPem(a.cert.get());
  std::ofstream(folder + "/1.pem") << test::toPem(c.cert.get());
  std::ofstream(folder + "/.hidden.pem") << test::toPem(b.cert.get());

  EXPECT_EQ(readCertificates(bundle, ""), (std::vector<Der>{derOf(a), derOf(b)}));
  EXPECT_EQ(readCertificates("", folder), (std::vector<Der>{derOf(c), derOf(a)}));
  EXPECT_EQ(readCertificates(bundle, scratch.path() + "/none:" + folder),
            (std::vector<Der>{derOf(a), derOf(b), derOf(c), derOf(a)}));
  EXPECT_TRUE(readCertificates(scratch.path() + "/none.pem", "").empty());
}

}  // namespace
}  // namespace lorn::http::tls
