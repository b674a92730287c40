// Case rules for protocol text: header names, schemes, codings and other tokens. Only A-Z and a-z
// fold into each other, whatever the process's locale, and any byte (0x80 and above too) is safe
// to pass: <cctype> on a plain char is undefined for those, and strncasecmp follows the locale.
#pragma once

#include <string>
#include <string_view>

namespace lorn {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

constexpr bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool asciiIStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiIEquals(s.substr(0, prefix.size()), prefix);
}

}  // namespace lorn
