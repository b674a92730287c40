#include "panel/state_json.hpp"

#include <cstdio>

namespace lorn {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view phaseWord(Phase phase) {
  switch (phase) {
    case Phase::checking:
      return "checking";
    case Phase::downloading:
      return "downloading";
    case Phase::ready:
      return "ready";
    case Phase::failed:
      return "failed";
    case Phase::starting:
      return "starting";
    case Phase::running:
      return "running";
    case Phase::launchError:
      return "launchError";
    case Phase::portsBusy:
      return "portsBusy";
  }
  return "checking";  // unreachable: every value is listed above, and -Wswitch says so
}

std::string_view connectionWord(ConnectionState connection) {
  switch (connection) {
    case ConnectionState::unknown:
      return "unknown";
    case ConnectionState::online:
      return "online";
    case ConnectionState::offline:
      return "offline";
  }
  return "unknown";  // unreachable, as above
}

std::string stateJson(const PanelStatus& s) {
  std::string out = "{\"phase\":" + jsonQuote(phaseWord(s.phase)) +
                    ",\"connection\":" + jsonQuote(connectionWord(s.connection)) +
                    ",\"done\":" + std::to_string(s.done) + ",\"total\":" + std::to_string(s.total);
  if (!s.error.empty()) out += ",\"error\":" + jsonQuote(s.error);
  out += "}\n";
  return out;
}

}  // namespace lorn
