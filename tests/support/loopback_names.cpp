// Every name under example.com resolves to 127.0.0.1 in a test program built with this file, so
// that its tests can dial the names a certificate's wildcard covers (or does not) and reach a
// server on this machine. Tests cannot add such names to the system's hosts file, and the code
// under test resolves names itself (Asio's resolver, libcurl's resolver thread), so the lookup
// they all end in is the one put in front of: the program's own getaddrinfo takes precedence over
// the C library's, which serves every other name as before. glibc only; other systems do not run
// these tests.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool underExampleCom(std::string_view name) {
  constexpr std::string_view kDomain = "example.com";
  if (name.size() < kDomain.size()) return false;
  const std::size_t start = name.size() - kDomain.size();
  if (::strncasecmp(name.data() + start, kDomain.data(), kDomain.size()) != 0) return false;
  return start == 0 || name[start - 1] == '.';
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Lookup system = [] {
    auto found = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (found == nullptr) {
      std::fputs("loopback names: the C library's getaddrinfo is not to be found\n", stderr);
      std::abort();
    }
    return found;
  }();
  if (node != nullptr && underExampleCom(node)) node = "127.0.0.1";
  return system(node, service, hints, result);
}
