#include "http/target.hpp"

#include "base/ascii.hpp"

namespace lorn::http {

std::optional<std::string> percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Most paths hold no escape at all.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<Target> parseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.raw = "*";
    t.path = "*";
    return t;
  }
  if (!target.starts_with('/')) {
    // Absolute form: the authority stands in for the Host header.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view name = target.substr(0, scheme);
    if (!asciiIEquals(name, "http") && !asciiIEquals(name, "https")) return std::nullopt;
    target.remove_prefix(scheme + 3);
    auto end = target.find_first_of("/?");
    t.authority = std::string(target.substr(0, end));
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    if (target.starts_with('?')) {
      t.raw = "/" + std::string(target);
      t.path = "/";
      t.query = std::string(target.substr(1));
      return t;
    }
  }
  t.raw = std::string(target);
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

}  // namespace lorn::http
