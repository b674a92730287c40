#include "base/json.hpp"

#include <array>
#include <cstdio>
#include <istream>
#include <limits>
#include <streambuf>

namespace lorn::json {

namespace {

// Feeds the parser from the reader, never beyond the limit; the parser pulls one byte at a time
// from the buffer, so nothing after the first value is parsed.
class LimitedBuffer : public std::streambuf {
 public:
  LimitedBuffer(const ReadFn& read, std::size_t limit) : read_(read), left_(limit) {}
  const Error* failure() const { return failure_ ? &*failure_ : nullptr; }
  bool limitReached() const { return limitReached_; }

 protected:
  int_type underflow() override {
    if (failure_) return traits_type::eof();
    if (left_ == 0) {
      limitReached_ = true;
      return traits_type::eof();
    }
    std::size_t want = std::min(left_, buf_.size());
    auto n = read_(std::span<char>(buf_.data(), want));
    if (!n) {
      failure_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    left_ -= *n;
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  const ReadFn& read_;
  std::size_t left_;
  std::array<char, 4096> buf_;
  std::optional<Error> failure_;
  bool limitReached_ = false;
};

// Decodes one UTF-8 sequence at i; invalid bytes come back as themselves, one at a time.
char32_t nextRune(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return len == 1 ? c : 0x110000 + c;  // out of the Unicode range: matches only itself
  }
  char32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0x110000 + c;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  i += len;
  return r;
}

// Folds the runes that can equal an ASCII letter: A–Z, the Kelvin sign and the long s. Field names
// are ASCII, so other runes never match them and need no folding beyond identity.
char32_t fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

template <class Int>
Result<void> integerField(const Value& object, std::string_view name, Int& out) {
  const Value* v = member(object, name);
  if (v == nullptr || v->is_null()) return {};
  auto wrong = [&](std::string_view what) {
    return fail(Error(ErrorKind::format, "json: cannot unmarshal " + std::string(what) +
                                             " into field " + std::string(name)));
  };
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return wrong("number");
    out = static_cast<Int>(u);
    return {};
  }
  if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    if (s < 0 && !std::numeric_limits<Int>::is_signed) return wrong("number");
    if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return wrong("number");
    out = static_cast<Int>(s);
    return {};
  }
  return wrong(v->is_number() ? "number" : v->type_name());
}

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

// A JSON string literal, escaped as encodeHtmlSafe says.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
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
}

void appendEncoded(std::string& out, const Value& value) {
  if (value.is_object()) {
    out += '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ',';
      appendQuoted(out, it.key());
      out += ':';
      appendEncoded(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ',';
      appendEncoded(out, *it);
    }
    out += ']';
  } else if (value.is_string()) {
    appendQuoted(out, value.get_ref<const std::string&>());
  } else {
    // Numbers, booleans and null have nothing to escape.
    out += value.dump();
  }
}

}  // namespace

Result<Value> decodeFirst(const ReadFn& read, std::size_t limit) {
  LimitedBuffer buffer(read, limit);
  std::istream in(&buffer);
  Value doc;
  try {
    in >> doc;
  } catch (const std::exception& e) {
    if (const Error* err = buffer.failure()) return fail(*err);
    // The parser asked for more than the limit allows: the document is too long, not malformed.
    const ErrorKind kind = buffer.limitReached() ? ErrorKind::size : ErrorKind::format;
    return fail(Error(kind, std::string("json: ") + e.what()));
  }
  // A read error after the value ended does not matter: the value is whole.
  return doc;
}

Result<Value> decodeFirst(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  ReadFn read = [&](std::span<char> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), text.size() - at);
    std::copy_n(text.data() + at, n, out.data());
    at += n;
    return n;
  };
  return decodeFirst(read, limit);
}

bool namesMatch(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(nextRune(a, i)) != fold(nextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

const Value* member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (namesMatch(it.key(), name)) found = &it.value();
  }
  return found;
}

Result<void> expectObject(const Value& value, std::string_view record) {
  if (value.is_object() || value.is_null()) return {};
  return fail(Error(ErrorKind::format, "json: cannot unmarshal " + std::string(value.type_name()) +
                                           " into " + std::string(record)));
}

Result<void> field(const Value& object, std::string_view name, std::string& out) {
  const Value* v = member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return fail(
        Error(ErrorKind::format, "json: cannot unmarshal " +
                                     std::string(v->is_number() ? "number" : v->type_name()) +
                                     " into field " + std::string(name)));
  }
  out = v->get<std::string>();
  return {};
}

Result<void> field(const Value& object, std::string_view name, std::int64_t& out) {
  return integerField(object, name, out);
}
Result<void> field(const Value& object, std::string_view name, std::uint64_t& out) {
  return integerField(object, name, out);
}
Result<void> field(const Value& object, std::string_view name, std::uint32_t& out) {
  return integerField(object, name, out);
}
Result<void> field(const Value& object, std::string_view name, std::uint16_t& out) {
  return integerField(object, name, out);
}

Result<void> field(const Value& object, std::string_view name, bool& out) {
  const Value* v = member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) {
    return fail(
        Error(ErrorKind::format, "json: cannot unmarshal " +
                                     std::string(v->is_number() ? "number" : v->type_name()) +
                                     " into field " + std::string(name)));
  }
  out = v->get<bool>();
  return {};
}

std::string encodeHtmlSafe(const Value& value) {
  std::string out;
  appendEncoded(out, value);
  return out;
}

}  // namespace lorn::json
