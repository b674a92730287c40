#include "http/trust_settings.hpp"

namespace lorn::http::tls {

TrustVerdict domainVerdict(std::span<const TrustConstraint> settings) {
  if (settings.empty()) return TrustVerdict::trusted;
  for (const TrustConstraint& c : settings) {
    if (!c.coversTls) continue;
    if (c.result == TrustResult::deny) return TrustVerdict::denied;
    if (c.result != TrustResult::trustRoot && c.result != TrustResult::trustAsRoot) continue;
    const bool narrowed = c.namesApplication || c.namesPolicyString ||
                          (c.keyUsage.has_value() && *c.keyUsage != kKeyUseAny);
    if (!narrowed) return TrustVerdict::trusted;
  }
  return TrustVerdict::none;
}

TrustVerdict overallVerdict(TrustVerdict user, TrustVerdict admin, TrustVerdict system,
                            bool systemAnchor) {
  for (TrustVerdict v : {user, admin, system}) {
    if (v != TrustVerdict::none) return v;
  }
  return systemAnchor ? TrustVerdict::trusted : TrustVerdict::none;
}

}  // namespace lorn::http::tls
