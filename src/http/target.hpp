// The request target: the origin form servers route by, and its percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorn::http {

// Percent-decodes a path; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

struct Target {
  std::string raw;  // origin form, still encoded
  std::string path;
  std::string query;
  std::optional<std::string> authority;  // for an absolute-form target
};

// Splits an origin-form ("/a%20b?q"), absolute-form ("http://host/a") or asterisk-form target
// into its parts, the path decoded; nullopt for a target of another form (authority form, a bare
// path) or a malformed escape. An absolute form of another scheme than http or https is refused.
std::optional<Target> parseTarget(std::string_view target);

}  // namespace lorn::http
