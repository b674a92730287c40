// How macOS trust settings decide whether a certificate is a trusted root for TLS servers, as a
// table over plain values, so that the rule can be tested on any system. The darwin half reads
// the settings out of Security.framework into these values (system_anchors_darwin.cpp).
//
// The rule, as Security.framework documents it: a certificate's settings in one domain are a list
// of usage constraints, tried in order; the first that applies and has a definite result decides
// for that domain. An empty list means "trusted as a root for every use". The user's domain is
// asked first, then the admin's, then the system's; the first domain with a verdict decides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace lorn::http::tls {

// SecTrustSettingsResult.
enum class TrustResult : std::int32_t {
  invalid = 0,
  trustRoot = 1,
  trustAsRoot = 2,
  deny = 3,
  unspecified = 4,
};

// kSecTrustSettingsKeyUseAny: a key usage constraint that allows every use narrows nothing.
inline constexpr std::uint32_t kKeyUseAny = 0xffffffff;

// One usage constraint (one dictionary of a certificate's trust settings).
struct TrustConstraint {
  // It names no policy, or the SSL policy: it is about TLS servers.
  bool coversTls = true;
  // kSecTrustSettingsResult; a constraint without one means trustRoot.
  TrustResult result = TrustResult::trustRoot;
  // It is narrowed to an application or a policy string (a host name, for the SSL policy): the
  // launcher is not that application, and its roots serve every host.
  bool namesApplication = false;
  bool namesPolicyString = false;
  // kSecTrustSettingsKeyUsage, when present.
  std::optional<std::uint32_t> keyUsage;
};

enum class TrustVerdict { none, trusted, denied };

// What one domain's settings for a certificate say about it as a root for TLS servers. A
// constraint that denies decides even when it is narrowed (to an application, a host or a key
// usage): distrust is followed as widely as it may have been meant. Trust decides only from a
// constraint that is not narrowed, since the launcher is neither the application named nor serves
// only the host named or checks key usages. An unspecified (or invalid) result decides nothing.
TrustVerdict domainVerdict(std::span<const TrustConstraint> settings);

// The certificate's standing over the three domains: the user's verdict, else the admin's, else
// the system's; a certificate that none of them speaks of is trusted when it is one of the
// system's anchors and unknown otherwise.
TrustVerdict overallVerdict(TrustVerdict user, TrustVerdict admin, TrustVerdict system,
                            bool systemAnchor);

}  // namespace lorn::http::tls
