#include "address.hpp"

#include <cstdint>
#include <optional>

namespace lorn::window_host {
namespace {

// The generic syntax of RFC 3986, parsed the way common URL libraries do it: fragment first, then
// scheme, query, authority and path. Only what the check needs is kept apart.
struct Url {
  std::string scheme;  // lower case
  std::optional<std::string> userinfo;
  std::string host;  // percent-decoded
  std::optional<std::string>
      port;  // digits after the last colon; empty when the colon stands alone
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A percent sign must start a two-digit hexadecimal escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view s) {
  if (!escapesValid(s)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes a component out with every byte that may not stand there percent-encoded. Valid escapes
// are kept as they are; a stray percent sign becomes "%25". Spaces, quotes, backslashes and
// non-ASCII bytes are encoded, so the web engine cannot read the text differently from us. An "@"
// stays only where alsoAllowed lets it: inside user information it would leave parsers that split
// at the first "@" with a different host than ours.
std::string encode(std::string_view s, std::string_view alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.append(s.substr(i, 3));
      i += 2;
    } else if (isUnreserved(c) || isSubDelim(c) || c == ':' ||
               alsoAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<Url> parse(std::string_view text) {
  // Control characters never belong in an address; they are a classic way to split what a
  // checker and a browser see.
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  Url url;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    if (!escapesValid(*url.fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (rest.empty() || !isAlpha(rest[0])) return std::nullopt;
  size_t i = 1;
  while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  for (char c : rest.substr(0, i)) url.scheme += isAlpha(c) ? static_cast<char>(c | 0x20) : c;
  rest = rest.substr(i + 1);

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // The last "@" ends the user information, so "a@b@host" has the user information "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      for (char c : info) {
        // A backslash is refused here on purpose: web engines read it as a path separator, which
        // would turn "http://evil\@127.0.0.1:1/" into a request to "evil".
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') {
          return std::nullopt;
        }
      }
      if (!escapesValid(info)) return std::nullopt;
      url.userinfo = std::string(info);
      authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    if (host.starts_with('[')) {
      // An IP literal; whatever it is, it is not 127.0.0.1, but it must still be well formed.
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view after = host.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      if (!after.empty()) url.port = std::string(after.substr(1));
      host = host.substr(0, close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      url.port = std::string(host.substr(colon + 1));
      host = host.substr(0, colon);
    }
    if (url.port) {
      for (char c : *url.port) {
        if (!isDigit(c)) return std::nullopt;
      }
    }
    for (char c : host) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != '%' && c != '[' && c != ']' && c != ':') {
        return std::nullopt;
      }
    }
    auto decoded = percentDecode(host);
    if (!decoded) return std::nullopt;
    url.host = std::move(*decoded);
  }
  if (!escapesValid(rest)) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

}  // namespace

std::expected<std::string, std::string> checkLauncherAddress(
    std::span<const std::string_view> args) {
  if (args.size() != 1) return std::unexpected(std::string(kMissingAddress));
  const auto url = parse(args[0]);
  const auto invalid = std::unexpected(std::string(kInvalidAddress));
  if (!url) return invalid;
  if (url->scheme != "http") return invalid;
  if (url->host != "127.0.0.1") return invalid;
  // Digits only, and no range check: the launcher's listener chose the port.
  if (!url->port || url->port->empty()) return invalid;

  std::string canonical = url->scheme + "://";
  if (url->userinfo) canonical += encode(*url->userinfo, "") + "@";
  canonical += url->host + ":" + *url->port;
  canonical += encode(url->path, "@/");
  if (url->query) canonical += "?" + encode(*url->query, "@/?");
  if (url->fragment) canonical += "#" + encode(*url->fragment, "@/?");
  return canonical;
}

}  // namespace lorn::window_host
