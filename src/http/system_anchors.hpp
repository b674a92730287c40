// The trust of macOS itself, through Security.framework (system_anchors_darwin.cpp; there is no
// Linux half, as OpenSSL verifies there against the roots in files).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/tls.hpp"

namespace lorn::http::tls {

// Security.framework's judgement of server chains, as Safari's: the system's anchors and the
// user's, admin's and system's trust settings, intermediates fetched when a server leaves them
// out, revocation asked for, the SSL policy for the host. Roots given at load are added as further
// anchors, never in place of the system's.
class SystemTrust {
 public:
  // Reads the system's anchors once and counts them by the trust settings (for summary: a Mac
  // whose settings distrust a root, or trust a company's, shows it in the log a user sends). Fails
  // only when the system's anchors cannot be read; a domain without settings adds nothing.
  static Result<std::shared_ptr<const SystemTrust>> load(std::span<const Der> extraAnchors);
  ~SystemTrust();
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;

  // Whether the chain (leaf first, as sent) is trusted for a TLS server of host; host empty
  // checks the chain alone. Blocks for as long as the system's fetches take.
  std::optional<Rejection> evaluate(std::span<const Der> chain, std::string_view host) const;

  // "148 roots trusted by the system, 2 denied by its trust settings, 1 added".
  std::string summary() const;

 private:
  SystemTrust() = default;
  // A CFArrayRef of SecCertificateRef, owned; null when nothing was added.
  const void* extra_ = nullptr;
  std::size_t extraCount_ = 0;
  std::size_t trusted_ = 0;
  std::size_t denied_ = 0;
};

}  // namespace lorn::http::tls
