// The roots macOS trusts, from Security.framework: the system's anchors, and the certificates that
// the admin's and the user's trust settings name (a company's root a user added, or a system root
// an admin distrusted).
//
// The Security and CoreFoundation functions are declared here by hand, from their documented
// signatures; the types are opaque pointers, as this file only passes them back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/system_anchors.hpp"

extern "C" {
struct LornCFArray;
struct LornCFData;
struct LornCFDictionary;
struct LornCFString;
struct LornCFNumber;
struct LornSecCertificate;
struct LornSecPolicy;
using CFTypeRef = const void*;
using CFArrayRef = const LornCFArray*;
using CFDataRef = const LornCFData*;
using CFDictionaryRef = const LornCFDictionary*;
using CFStringRef = const LornCFString*;
using CFNumberRef = const LornCFNumber*;
using SecCertificateRef = LornSecCertificate*;
using SecPolicyRef = LornSecPolicy*;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFNumberType = CFIndex;
using Boolean = unsigned char;
using OSStatus = std::int32_t;
using SecTrustSettingsDomain = std::uint32_t;

void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CFIndex CFDataGetLength(CFDataRef theData);
const std::uint8_t* CFDataGetBytePtr(CFDataRef theData);
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFTypeID CFNumberGetTypeID();
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

OSStatus SecTrustCopyAnchorCertificates(CFArrayRef* anchors);
OSStatus SecTrustSettingsCopyCertificates(SecTrustSettingsDomain domain, CFArrayRef* certArray);
OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                           CFArrayRef* trustSettings);
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
CFDictionaryRef SecPolicyCopyProperties(SecPolicyRef policyRef);

extern const CFStringRef kSecTrustSettingsResult;
extern const CFStringRef kSecTrustSettingsPolicy;
extern const CFStringRef kSecTrustSettingsApplication;
extern const CFStringRef kSecTrustSettingsPolicyString;
extern const CFStringRef kSecTrustSettingsKeyUsage;
extern const CFStringRef kSecPolicyOid;
extern const CFStringRef kSecPolicyAppleSSL;
}

namespace lorn::http::tls {

namespace {

constexpr OSStatus kSuccess = 0;
constexpr CFNumberType kSInt32 = 3;  // kCFNumberSInt32Type
constexpr SecTrustSettingsDomain kUserDomain = 0;
constexpr SecTrustSettingsDomain kAdminDomain = 1;
// SecTrustSettingsResult
constexpr std::int32_t kTrustRoot = 1;
constexpr std::int32_t kTrustAsRoot = 2;
constexpr std::int32_t kDeny = 3;

// One CoreFoundation object that a Copy function handed over, released when it goes. Objects
// read out of a collection are borrowed from it and never held here.
template <class Ref>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Ref ref) : ref_(ref) {}
  ~Owned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Ref get() const { return ref_; }
  // For a Copy function's out-parameter; the holder is still empty then.
  Ref* out() { return &ref_; }

 private:
  Ref ref_ = nullptr;
};

template <class Ref>
Ref element(CFArrayRef array, CFIndex i) {
  return static_cast<Ref>(const_cast<void*>(CFArrayGetValueAtIndex(array, i)));
}

std::optional<Der> derOf(SecCertificateRef cert) {
  Owned<CFDataRef> data(SecCertificateCopyData(cert));
  if (data.get() == nullptr) return std::nullopt;
  const std::uint8_t* bytes = CFDataGetBytePtr(data.get());
  return Der(bytes, bytes + CFDataGetLength(data.get()));
}

// Whether one usage constraint of a trust setting covers TLS servers: it names no policy, or the
// SSL policy.
bool coversTls(CFDictionaryRef constraint) {
  auto policy = static_cast<SecPolicyRef>(
      const_cast<void*>(CFDictionaryGetValue(constraint, kSecTrustSettingsPolicy)));
  if (policy == nullptr) return true;
  Owned<CFDictionaryRef> properties(SecPolicyCopyProperties(policy));
  if (properties.get() == nullptr) return false;
  const void* oid = CFDictionaryGetValue(properties.get(), kSecPolicyOid);
  return oid != nullptr && CFEqual(oid, kSecPolicyAppleSSL) != 0;
}

enum class Verdict { none, trusted, denied };

// What a certificate's trust settings in one domain say for TLS. No constraint at all means
// trusted as a root for every use. A constraint that covers TLS and denies keeps the certificate
// out, even when one narrowed to an application, a host name or a key usage says so: distrust is
// followed as widely as it may have been meant. Trust counts only from a constraint that is not
// narrowed that way, as the launcher is neither the application named nor checks key usages.
Verdict verdictOf(CFArrayRef settings) {
  const CFIndex count = CFArrayGetCount(settings);
  if (count == 0) return Verdict::trusted;
  Verdict verdict = Verdict::none;
  for (CFIndex i = 0; i < count; ++i) {
    auto constraint = element<CFDictionaryRef>(settings, i);
    if (constraint == nullptr || !coversTls(constraint)) continue;
    // Without a result the setting means "trust as a root" (as documented).
    std::int32_t result = kTrustRoot;
    if (const void* number = CFDictionaryGetValue(constraint, kSecTrustSettingsResult)) {
      if (CFGetTypeID(number) != CFNumberGetTypeID() ||
          CFNumberGetValue(static_cast<CFNumberRef>(number), kSInt32, &result) == 0) {
        continue;
      }
    }
    if (result == kDeny) return Verdict::denied;
    const bool narrowed =
        CFDictionaryGetValue(constraint, kSecTrustSettingsApplication) != nullptr ||
        CFDictionaryGetValue(constraint, kSecTrustSettingsPolicyString) != nullptr ||
        CFDictionaryGetValue(constraint, kSecTrustSettingsKeyUsage) != nullptr;
    if ((result == kTrustRoot || result == kTrustAsRoot) && !narrowed) verdict = Verdict::trusted;
  }
  return verdict;
}

// The certificates one domain's trust settings name, each sorted by its verdict. A domain without
// settings (errSecNoTrustSettings) or unreadable adds nothing: the system's anchors still hold.
void addDomain(SecTrustSettingsDomain domain, Anchors& anchors) {
  Owned<CFArrayRef> certs;
  if (SecTrustSettingsCopyCertificates(domain, certs.out()) != kSuccess || certs.get() == nullptr) {
    return;
  }
  for (CFIndex i = 0, n = CFArrayGetCount(certs.get()); i < n; ++i) {
    auto cert = element<SecCertificateRef>(certs.get(), i);
    Owned<CFArrayRef> settings;
    if (SecTrustSettingsCopyTrustSettings(cert, domain, settings.out()) != kSuccess ||
        settings.get() == nullptr) {
      continue;
    }
    const Verdict verdict = verdictOf(settings.get());
    if (verdict == Verdict::none) continue;
    std::optional<Der> der = derOf(cert);
    if (!der) continue;
    (verdict == Verdict::denied ? anchors.denied : anchors.trusted).push_back(std::move(*der));
  }
}

}  // namespace

// A denial in either domain wins over trust in the other (macOS itself lets the user's settings
// decide before the admin's): a certificate someone distrusted is not worth the difference.
Result<Anchors> systemAnchors() {
  Anchors anchors;
  Owned<CFArrayRef> system;
  if (OSStatus status = SecTrustCopyAnchorCertificates(system.out());
      status != kSuccess || system.get() == nullptr) {
    return fail("trusted roots: the system's anchors cannot be read (OSStatus " +
                std::to_string(status) + ")");
  }
  for (CFIndex i = 0, n = CFArrayGetCount(system.get()); i < n; ++i) {
    if (auto der = derOf(element<SecCertificateRef>(system.get(), i))) {
      anchors.trusted.push_back(std::move(*der));
    }
  }
  addDomain(kAdminDomain, anchors);
  addDomain(kUserDomain, anchors);
  return anchors;
}

}  // namespace lorn::http::tls
