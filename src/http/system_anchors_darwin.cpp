// Security.framework's trust, for every outbound TLS connection on macOS (see system_anchors.hpp).
//
// The Security and CoreFoundation functions are declared here by hand, from their documented
// signatures; the types are opaque pointers, as this file only passes them back. Only names that
// the frameworks export are declared extern: the trust-settings dictionary keys are no exports but
// CFSTR constants in the headers, so they are made here as CFSTR makes them, as constant strings
// that the compiler lays out and the loader binds to CoreFoundation's string class.
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/system_anchors.hpp"
#include "http/trust_settings.hpp"

extern "C" {
struct LornCFArray;
struct LornCFData;
struct LornCFDictionary;
struct LornCFString;
struct LornCFNumber;
struct LornCFError;
struct LornCFArrayCallBacks;
struct LornSecCertificate;
struct LornSecPolicy;
struct LornSecTrust;
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFArrayRef = const LornCFArray*;
using CFMutableArrayRef = LornCFArray*;
using CFDataRef = const LornCFData*;
using CFDictionaryRef = const LornCFDictionary*;
using CFStringRef = const LornCFString*;
using CFNumberRef = const LornCFNumber*;
using CFErrorRef = LornCFError*;
using SecCertificateRef = LornSecCertificate*;
using SecPolicyRef = LornSecPolicy*;
using SecTrustRef = LornSecTrust*;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFNumberType = CFIndex;
using CFStringEncoding = std::uint32_t;
using Boolean = unsigned char;
using OSStatus = std::int32_t;
using SecTrustSettingsDomain = std::uint32_t;

void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const LornCFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);
extern const LornCFArrayCallBacks kCFTypeArrayCallBacks;
CFDataRef CFDataCreate(CFAllocatorRef allocator, const std::uint8_t* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef theData);
const std::uint8_t* CFDataGetBytePtr(CFDataRef theData);
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFTypeID CFNumberGetTypeID();
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const std::uint8_t* bytes,
                                    CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
CFStringRef CFErrorCopyDescription(CFErrorRef err);
CFIndex CFErrorGetCode(CFErrorRef err);

OSStatus SecTrustCopyAnchorCertificates(CFArrayRef* anchors);
OSStatus SecTrustSettingsCopyCertificates(SecTrustSettingsDomain domain, CFArrayRef* certArray);
OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                           CFArrayRef* trustSettings);
SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
CFDictionaryRef SecPolicyCopyProperties(SecPolicyRef policyRef);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies,
                                        SecTrustRef* trust);
OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates);
OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly);
OSStatus SecTrustSetNetworkFetchAllowed(SecTrustRef trust, Boolean allowFetch);
// macOS 10.14 and later.
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);

extern const CFStringRef kSecPolicyOid;
extern const CFStringRef kSecPolicyAppleSSL;
}

namespace lorn::http::tls {

namespace {

// What CFSTR expands to: a constant CFString in the object file.
#define LORN_CFSTR(text) reinterpret_cast<CFStringRef>(__builtin___CFStringMakeConstantString(text))

constexpr OSStatus kSuccess = 0;
constexpr CFNumberType kSInt32 = 3;             // kCFNumberSInt32Type
constexpr CFStringEncoding kUtf8 = 0x08000100;  // kCFStringEncodingUTF8
constexpr SecTrustSettingsDomain kUserDomain = 0;
constexpr SecTrustSettingsDomain kAdminDomain = 1;
constexpr SecTrustSettingsDomain kSystemDomain = 2;

// One CoreFoundation object that a Create or Copy function handed over, released when it goes.
// Objects read out of a collection are borrowed from it and never held here.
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

// A certificate object of the DER, or null when it is none.
SecCertificateRef certificateOf(const Der& der) {
  Owned<CFDataRef> data(CFDataCreate(nullptr, der.data(), static_cast<CFIndex>(der.size())));
  if (data.get() == nullptr) return nullptr;
  return SecCertificateCreateWithData(nullptr, data.get());
}

// A new array of certificate objects of the DERs; those that are no certificates are left out.
CFMutableArrayRef certificatesOf(std::span<const Der> ders) {
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  if (array == nullptr) return nullptr;
  for (const Der& der : ders) {
    Owned<SecCertificateRef> cert(certificateOf(der));
    // The array keeps its own reference.
    if (cert.get() != nullptr) CFArrayAppendValue(array, cert.get());
  }
  return array;
}

std::string textOf(CFStringRef text) {
  if (text == nullptr) return {};
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kUtf8) + 1;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (CFStringGetCString(text, out.data(), size, kUtf8) == 0) return {};
  out.resize(out.find('\0'));
  return out;
}

// The dictionary's value for key as a number, or nothing when it has none or another type.
std::optional<std::int32_t> numberIn(CFDictionaryRef dict, CFStringRef key) {
  const void* value = CFDictionaryGetValue(dict, key);
  std::int32_t number = 0;
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
      CFNumberGetValue(static_cast<CFNumberRef>(value), kSInt32, &number) == 0) {
    return std::nullopt;
  }
  return number;
}

// Whether a usage constraint is about TLS servers: it names no policy, or the SSL policy.
bool coversTls(CFDictionaryRef constraint) {
  auto policy = static_cast<SecPolicyRef>(
      const_cast<void*>(CFDictionaryGetValue(constraint, LORN_CFSTR("kSecTrustSettingsPolicy"))));
  if (policy == nullptr) return true;
  Owned<CFDictionaryRef> properties(SecPolicyCopyProperties(policy));
  if (properties.get() == nullptr) return false;
  const void* oid = CFDictionaryGetValue(properties.get(), kSecPolicyOid);
  return oid != nullptr && CFEqual(oid, kSecPolicyAppleSSL) != 0;
}

// One certificate's trust settings in one domain, as the portable table reads them.
std::vector<TrustConstraint> constraintsOf(CFArrayRef settings) {
  std::vector<TrustConstraint> constraints;
  for (CFIndex i = 0, n = CFArrayGetCount(settings); i < n; ++i) {
    auto dict = element<CFDictionaryRef>(settings, i);
    if (dict == nullptr) continue;
    TrustConstraint c;
    c.coversTls = coversTls(dict);
    if (CFDictionaryGetValue(dict, LORN_CFSTR("kSecTrustSettingsResult")) != nullptr) {
      // A result of another type than a number decides nothing.
      const auto result = numberIn(dict, LORN_CFSTR("kSecTrustSettingsResult"));
      c.result = result ? static_cast<TrustResult>(*result) : TrustResult::invalid;
    }
    c.namesApplication =
        CFDictionaryGetValue(dict, LORN_CFSTR("kSecTrustSettingsApplication")) != nullptr;
    c.namesPolicyString =
        CFDictionaryGetValue(dict, LORN_CFSTR("kSecTrustSettingsPolicyString")) != nullptr;
    if (CFDictionaryGetValue(dict, LORN_CFSTR("kSecTrustSettingsKeyUsage")) != nullptr) {
      // Stored as a signed 32-bit number; "any" is all bits set.
      const auto usage = numberIn(dict, LORN_CFSTR("kSecTrustSettingsKeyUsage"));
      c.keyUsage = static_cast<std::uint32_t>(usage.value_or(0));
    }
    constraints.push_back(std::move(c));
  }
  return constraints;
}

// Each certificate the three domains' settings name, with its verdict in each (user, admin,
// system). A domain without settings (errSecNoTrustSettings) or unreadable adds nothing.
using Verdicts = std::array<TrustVerdict, 3>;
std::map<Der, Verdicts> settingsVerdicts() {
  std::map<Der, Verdicts> verdicts;
  const SecTrustSettingsDomain domains[] = {kUserDomain, kAdminDomain, kSystemDomain};
  for (std::size_t d = 0; d < 3; ++d) {
    Owned<CFArrayRef> certs;
    if (SecTrustSettingsCopyCertificates(domains[d], certs.out()) != kSuccess ||
        certs.get() == nullptr) {
      continue;
    }
    for (CFIndex i = 0, n = CFArrayGetCount(certs.get()); i < n; ++i) {
      auto cert = element<SecCertificateRef>(certs.get(), i);
      Owned<CFArrayRef> settings;
      if (SecTrustSettingsCopyTrustSettings(cert, domains[d], settings.out()) != kSuccess ||
          settings.get() == nullptr) {
        continue;
      }
      std::optional<Der> der = derOf(cert);
      if (!der) continue;
      auto [it, added] = verdicts.try_emplace(
          std::move(*der), Verdicts{TrustVerdict::none, TrustVerdict::none, TrustVerdict::none});
      it->second[d] = domainVerdict(constraintsOf(settings.get()));
    }
  }
  return verdicts;
}

// OSStatus codes of a refused evaluation (SecBase.h) that OpenSSL has a name of its own for.
int x509CodeOf(CFIndex status) {
  switch (status) {
    case -67818:
      return X509_V_ERR_CERT_HAS_EXPIRED;  // errSecCertificateExpired
    case -67819:
      return X509_V_ERR_CERT_NOT_YET_VALID;  // errSecCertificateNotValidYet
    case -67820:
      return X509_V_ERR_CERT_REVOKED;  // errSecCertificateRevoked
    case -67602:
      return X509_V_ERR_HOSTNAME_MISMATCH;  // errSecHostNameMismatch
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

}  // namespace

Result<std::shared_ptr<const SystemTrust>> SystemTrust::load(std::span<const Der> extraAnchors) {
  Owned<CFArrayRef> system;
  if (OSStatus status = SecTrustCopyAnchorCertificates(system.out());
      status != kSuccess || system.get() == nullptr) {
    return fail(ErrorKind::tls, "trusted roots: the system's anchors cannot be read (OSStatus " +
                                    std::to_string(status) + ")");
  }
  std::map<Der, Verdicts> verdicts = settingsVerdicts();
  std::shared_ptr<SystemTrust> trust(new SystemTrust());
  auto count = [&](const Der& der, bool systemAnchor) {
    const auto it = verdicts.find(der);
    const Verdicts v = it != verdicts.end()
                           ? it->second
                           : Verdicts{TrustVerdict::none, TrustVerdict::none, TrustVerdict::none};
    const TrustVerdict overall = overallVerdict(v[0], v[1], v[2], systemAnchor);
    trust->trusted_ += overall == TrustVerdict::trusted;
    trust->denied_ += overall == TrustVerdict::denied;
  };
  for (CFIndex i = 0, n = CFArrayGetCount(system.get()); i < n; ++i) {
    if (auto der = derOf(element<SecCertificateRef>(system.get(), i))) {
      count(*der, true);
      verdicts.erase(*der);
    }
  }
  // Certificates the settings name beyond the system's anchors: a company's root a user added.
  for (const auto& [der, v] : verdicts) count(der, false);

  if (!extraAnchors.empty()) {
    CFMutableArrayRef extra = certificatesOf(extraAnchors);
    if (extra == nullptr) return fail(ErrorKind::system, "trusted roots: out of memory");
    trust->extra_ = extra;
    trust->extraCount_ = static_cast<std::size_t>(CFArrayGetCount(extra));
  }
  return std::shared_ptr<const SystemTrust>(std::move(trust));
}

SystemTrust::~SystemTrust() {
  if (extra_ != nullptr) CFRelease(extra_);
}

std::optional<Rejection> SystemTrust::evaluate(std::span<const Der> chain,
                                               std::string_view host) const {
  Owned<CFMutableArrayRef> certs(certificatesOf(chain));
  if (certs.get() == nullptr ||
      CFArrayGetCount(certs.get()) != static_cast<CFIndex>(chain.size()) || chain.empty()) {
    return Rejection{X509_V_ERR_UNSPECIFIED, "the server's certificates cannot be read"};
  }
  Owned<CFStringRef> name(
      host.empty()
          ? nullptr
          : CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(host.data()),
                                    static_cast<CFIndex>(host.size()), kUtf8, 0));
  if (!host.empty() && name.get() == nullptr) {
    return Rejection{X509_V_ERR_UNSPECIFIED, "out of memory"};
  }
  Owned<SecPolicyRef> policy(SecPolicyCreateSSL(1, name.get()));
  Owned<SecTrustRef> trust;
  if (policy.get() == nullptr ||
      SecTrustCreateWithCertificates(certs.get(), policy.get(), trust.out()) != kSuccess ||
      trust.get() == nullptr) {
    return Rejection{X509_V_ERR_UNSPECIFIED, "the system cannot evaluate the server's chain"};
  }
  // Anchors set on a trust replace the system's unless told otherwise, so "only" is switched off
  // right after: the added roots join the system's.
  if (extra_ != nullptr &&
      (SecTrustSetAnchorCertificates(trust.get(), static_cast<CFArrayRef>(extra_)) != kSuccess ||
       SecTrustSetAnchorCertificatesOnly(trust.get(), 0) != kSuccess)) {
    return Rejection{X509_V_ERR_UNSPECIFIED, "the added roots cannot be used"};
  }
  SecTrustSetNetworkFetchAllowed(trust.get(), 1);
  Owned<CFErrorRef> error;
  if (SecTrustEvaluateWithError(trust.get(), error.out())) return std::nullopt;
  Rejection rejection;
  if (error.get() != nullptr) {
    rejection.code = x509CodeOf(CFErrorGetCode(error.get()));
    Owned<CFStringRef> description(CFErrorCopyDescription(error.get()));
    rejection.reason = textOf(description.get());
  }
  if (rejection.reason.empty()) rejection.reason = "the system does not trust the server's chain";
  return rejection;
}

std::string SystemTrust::summary() const {
  return std::to_string(trusted_) + " roots trusted by the system, " + std::to_string(denied_) +
         " denied by its trust settings, " + std::to_string(extraCount_) + " added";
}

}  // namespace lorn::http::tls
