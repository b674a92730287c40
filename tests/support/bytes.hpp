// Byte helpers that tests of downloads and archives share: digests, compressed forms of a text, and
// little-endian fields for archives written byte by byte.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/digest.hpp"

namespace lorn::test {

inline std::string sha256(std::string_view s) {
  Sha256 h;
  h.update({s.data(), s.size()});
  return h.hexDigest();
}

// windowBits as zlib takes them: 31 for a gzip stream, -MAX_WBITS for raw DEFLATE as zip stores it.
inline std::string deflateWith(std::string_view s, int windowBits, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, s.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string gzip(std::string_view s) { return deflateWith(s, 31, Z_BEST_SPEED); }
inline std::string rawDeflate(std::string_view s) {
  return deflateWith(s, -MAX_WBITS, Z_BEST_COMPRESSION);
}

// n bytes that look random and do not compress, the same for the same seed.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
inline void put32(std::string& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace lorn::test
