#include "base/random.hpp"

// getentropy's home on macOS; glibc declares it here too.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace lorn {

Result<void> cryptoRandom(std::span<unsigned char> out) {
  std::size_t off = 0;
  while (off < out.size()) {
    // getentropy exists on Linux and macOS and hands out at most 256 bytes a call.
    std::size_t n = std::min<std::size_t>(256, out.size() - off);
    if (::getentropy(out.data() + off, n) != 0) return fail(Error::fromErrno("crypto/rand"));
    off += n;
  }
  return {};
}

std::string hexLower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace lorn
