#include "http/content.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "http/fields.hpp"

namespace lorn::http {

namespace bhttp = beast::http;

Result<std::size_t> MemorySource::readAt(std::span<char> out, std::uint64_t offset) const {
  if (offset >= bytes_.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

namespace {

// A range position or length: digits and nothing else. A number past 2^64 - 1 stands for that
// largest one: no representation is as long, so "0-<huge>" means "to the end" and "-<huge>" the
// whole, where refusing would turn a valid request into 416.
std::optional<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string header(const Exchange& ex, bhttp::field f) {
  auto it = ex.requestHeader().find(f);
  return it == ex.requestHeader().end() ? std::string() : std::string(it->value());
}

enum class Cond { none, yes, no };

// Entity tags of a list header: "*", W/"x" and "x"; the rest of an unparsable list is ignored.
std::vector<std::string> etagList(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    list = trimOws(list);
    while (!list.empty() && list.front() == ',') list = trimOws(list.substr(1));
    if (list.empty()) break;
    if (list.front() == '*') {
      out.emplace_back("*");
      list.remove_prefix(1);
      continue;
    }
    std::size_t start = list.starts_with("W/") ? 2 : 0;
    if (list.size() <= start || list[start] != '"') break;
    auto end = list.find('"', start + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(list.substr(0, end + 1));
    list.remove_prefix(end + 1);
  }
  return out;
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}
std::string_view opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

std::optional<std::time_t> parseHttpDate(const std::string& text) {
  // The three formats of HTTP dates.
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

struct Preconditions {
  bool answered = false;
  std::string range;  // the Range header still to honour
};

asio::awaitable<void> writeNotModified(Exchange& ex) {
  auto& h = ex.header();
  h.erase(bhttp::field::content_type);
  h.erase(bhttp::field::content_length);
  h.erase(bhttp::field::content_encoding);
  if (h.find(bhttp::field::etag) != h.end()) h.erase(bhttp::field::last_modified);
  ex.writeHeader(304);
  co_return;
}

asio::awaitable<Preconditions> checkPreconditions(Exchange& ex, const ContentOptions& o) {
  Preconditions p;
  const bool getOrHead = ex.verb() == bhttp::verb::get || ex.verb() == bhttp::verb::head;
  const std::string etag = o.etag.value_or("");

  Cond c = Cond::none;
  if (auto im = header(ex, bhttp::field::if_match); !im.empty()) {
    c = Cond::no;
    for (const auto& t : etagList(im)) {
      if (t == "*" || strongMatch(t, etag)) c = Cond::yes;
    }
  } else if (auto ius = header(ex, bhttp::field::if_unmodified_since); !ius.empty() && o.modTime) {
    if (auto t = parseHttpDate(ius)) c = *o.modTime <= *t ? Cond::yes : Cond::no;
  }
  if (c == Cond::no) {
    ex.writeHeader(412);
    p.answered = true;
    co_return p;
  }

  Cond none = Cond::none;
  if (auto inm = header(ex, bhttp::field::if_none_match); !inm.empty()) {
    none = Cond::yes;
    for (const auto& t : etagList(inm)) {
      if (t == "*" || (!etag.empty() && opaque(t) == opaque(etag))) none = Cond::no;
    }
  }
  if (none == Cond::no) {
    if (getOrHead) {
      co_await writeNotModified(ex);
    } else {
      ex.writeHeader(412);
    }
    p.answered = true;
    co_return p;
  }
  if (none == Cond::none && getOrHead && o.modTime) {
    if (auto ims = header(ex, bhttp::field::if_modified_since); !ims.empty()) {
      if (auto t = parseHttpDate(ims); t && *o.modTime <= *t) {
        co_await writeNotModified(ex);
        p.answered = true;
        co_return p;
      }
    }
  }

  p.range = header(ex, bhttp::field::range);
  if (!p.range.empty() && getOrHead) {
    if (auto ir = header(ex, bhttp::field::if_range); !ir.empty()) {
      bool matches = false;
      if (ir.front() == '"' || ir.starts_with("W/")) {
        matches = strongMatch(ir, etag);
      } else if (o.modTime) {
        auto t = parseHttpDate(ir);
        matches = t && *t == *o.modTime;
      }
      // Without a validator the range may not belong to the copy the client has: send it whole.
      if (!matches) p.range.clear();
    }
  }
  co_return p;
}

// The start of the content, read once for sniffing its type. For small content it is all of it,
// and the answer is then written from it rather than read a second time.
struct Head {
  std::vector<char> bytes;
  bool whole = false;

  bool covers(std::uint64_t offset, std::uint64_t length) const {
    return whole || offset + length <= bytes.size();
  }
};

// Content up to this size is read whole for sniffing: the server sends an answer this small in
// one write together with its header anyway.
constexpr std::uint64_t kReadWhole = 8192;
constexpr std::size_t kSniffLength = 512;

asio::awaitable<bool> copyRange(Exchange& ex, const ByteSource& src, std::uint64_t offset,
                                std::uint64_t length, const Head* head = nullptr) {
  if (head != nullptr && head->covers(offset, length)) {
    // Content that ended early shows as a short head; the answer then ends short as well.
    const std::uint64_t have = offset >= head->bytes.size()
                                   ? 0
                                   : std::min<std::uint64_t>(length, head->bytes.size() - offset);
    co_await ex.writeBytes(
        std::span<const char>(head->bytes.data() + offset, static_cast<std::size_t>(have)));
    co_return have == length;
  }
  if (auto region = src.fileRegion()) {
    co_return co_await ex.sendFile(region->fd, region->offset + offset, length);
  }
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, length)));
  while (length > 0) {
    std::size_t want = std::min<std::uint64_t>(buf.size(), length);
    auto got = src.readAt(std::span<char>(buf.data(), want), offset);
    if (!got || *got == 0) co_return false;
    co_await ex.writeBytes(std::span<const char>(buf.data(), *got));
    offset += *got;
    length -= *got;
  }
  co_return true;
}

}  // namespace

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

Result<std::vector<ByteRange>> parseRange(std::string_view s, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  const auto equals = s.find('=');
  if (equals == std::string_view::npos) return fail(ErrorKind::protocol, "invalid range");
  // Range units are case-insensitive, and one the server does not know must be ignored: the
  // request is then answered whole.
  if (!asciiIEquals(s.substr(0, equals), "bytes")) return ranges;
  s.remove_prefix(equals + 1);
  bool noOverlap = false;
  // A suffix range of a non-zero length is satisfiable even by an empty representation, which is
  // then sent whole (there is no byte range of it to name).
  bool satisfiable = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = trimOws(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return fail(ErrorKind::protocol, "invalid range");
      std::string_view start = trimOws(ra.substr(0, dash));
      std::string_view end = trimOws(ra.substr(dash + 1));
      if (start.empty()) {
        // A suffix: the last N bytes. Zero of them cannot be satisfied.
        auto n = parseUint(end);
        if (!n) return fail(ErrorKind::protocol, "invalid range");
        if (*n == 0) {
          noOverlap = true;
        } else if (size == 0) {
          satisfiable = true;
        } else {
          std::uint64_t take = std::min(*n, size);
          ranges.push_back({size - take, take});
        }
      } else {
        auto first = parseUint(start);
        if (!first) return fail(ErrorKind::protocol, "invalid range");
        std::optional<std::uint64_t> last;
        if (!end.empty()) {
          last = parseUint(end);
          if (!last || *first > *last) return fail(ErrorKind::protocol, "invalid range");
        }
        if (*first >= size) {
          noOverlap = true;
        } else {
          std::uint64_t stop = last ? std::min(*last, size - 1) : size - 1;
          ranges.push_back({*first, stop - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty() && !satisfiable)
    return fail(ErrorKind::protocol, "invalid range: failed to overlap");
  return ranges;
}

std::string contentTypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".swf", "application/x-shockwave-flash"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  std::string ext = asciiLower(name.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "";
}

std::string sniffContentType(std::span<const char> data) {
  std::string_view head(data.data(), std::min<std::size_t>(data.size(), 512));
  auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
  // Markup may follow white space; the tag must end with a blank or ">".
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // The tags are upper case; the text matches in either case.
  auto startsWithTag = [&](std::string_view tag) {
    if (text.size() <= tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != tag[i]) return false;
    }
    return text[tag.size()] == ' ' || text[tag.size()] == '>';
  };
  if (!text.empty() && text.front() == '<') {
    for (std::string_view tag :
         {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
          "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
      if (startsWithTag(tag)) return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Sig {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Sig kSigs[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
  };
  for (const auto& s : kSigs) {
    if (starts(s.prefix)) return std::string(s.type);
  }
  if (head.size() >= 14 && starts("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WAVE") return "audio/wave";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

asio::awaitable<void> serveError(Exchange& ex, unsigned status, std::string_view message,
                                 const std::vector<std::string>& keep) {
  auto& h = ex.header();
  for (std::string_view name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    bool kept = std::any_of(keep.begin(), keep.end(), [&](const std::string& k) {
      return asciiLower(k) == asciiLower(name);
    });
    if (!kept) h.erase(name);
  }
  co_await writeError(ex, status, message);
}

asio::awaitable<void> serveContent(Exchange& ex, const ByteSource& source,
                                   const ContentOptions& o) {
  auto& h = ex.header();
  if (o.etag) h.set(bhttp::field::etag, *o.etag);
  if (o.modTime) {
    h.set(bhttp::field::last_modified, formatHttpDate(*o.modTime));
  }
  auto pre = co_await checkPreconditions(ex, o);
  if (pre.answered) co_return;

  const std::uint64_t size = source.size();
  std::string ctype;
  Head sniffed;
  const Head* head = nullptr;
  if (auto it = h.find(bhttp::field::content_type); it != h.end()) {
    ctype = std::string(it->value());
  } else {
    ctype = contentTypeByExtension(o.name);
    if (ctype.empty()) {
      sniffed.whole = size <= kReadWhole;
      sniffed.bytes.resize(static_cast<std::size_t>(sniffed.whole ? size : kSniffLength));
      auto n = source.readAt(sniffed.bytes, 0);
      if (!n) {
        co_await serveError(ex, 500, "seeker can't seek", o.keepOnError);
        co_return;
      }
      sniffed.bytes.resize(*n);
      head = &sniffed;
      ctype = sniffContentType(std::span<const char>(
          sniffed.bytes.data(), std::min<std::size_t>(sniffed.bytes.size(), kSniffLength)));
    }
    h.set(bhttp::field::content_type, ctype);
  }

  auto ranges = parseRange(pre.range, size);
  if (!ranges) {
    h.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
    co_await serveError(ex, 416, ranges.error().message(), o.keepOnError);
    co_return;
  }
  std::uint64_t total = 0;
  for (const auto& r : *ranges) total += r.length;
  // Overlapping ranges that ask for more than the whole are answered with the whole.
  if (total > size) ranges->clear();

  const bool headOnly = ex.verb() == bhttp::verb::head;
  h.set(bhttp::field::accept_ranges, "bytes");
  if (ranges->empty()) {
    if (h.find(bhttp::field::content_encoding) == h.end()) {
      h.set(bhttp::field::content_length, std::to_string(size));
    }
    ex.writeHeader(200);
    if (!headOnly) co_await copyRange(ex, source, 0, size, head);
    co_return;
  }
  if (ranges->size() == 1) {
    const auto& r = ranges->front();
    h.set(bhttp::field::content_range, contentRange(r, size));
    if (h.find(bhttp::field::content_encoding) == h.end()) {
      h.set(bhttp::field::content_length, std::to_string(r.length));
    }
    ex.writeHeader(206);
    if (!headOnly) co_await copyRange(ex, source, r.start, r.length, head);
    co_return;
  }

  std::array<unsigned char, 16> rnd{};
  (void)cryptoRandom(rnd);
  const std::string boundary = hexLower(rnd);
  auto partHeader = [&](const ByteRange& r, bool first) {
    std::string s = first ? "" : "\r\n";
    s += "--" + boundary + "\r\nContent-Range: " + contentRange(r, size) +
         "\r\nContent-Type: " + ctype + "\r\n\r\n";
    return s;
  };
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  std::uint64_t length = closing.size();
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    length += partHeader((*ranges)[i], i == 0).size() + (*ranges)[i].length;
  }
  h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
  if (h.find(bhttp::field::content_encoding) == h.end()) {
    h.set(bhttp::field::content_length, std::to_string(length));
  }
  ex.writeHeader(206);
  if (headOnly) co_return;
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const std::string part = partHeader((*ranges)[i], i == 0);
    co_await ex.write(part);
    if (!co_await copyRange(ex, source, (*ranges)[i].start, (*ranges)[i].length, head)) co_return;
  }
  co_await ex.write(closing);
}

namespace embedded_detail {

bool isDirectory(std::span<const embedded::File> files, std::string_view dir) {
  if (dir.empty()) return true;
  std::string prefix(dir);
  prefix += '/';
  return std::any_of(files.begin(), files.end(),
                     [&](const embedded::File& f) { return f.name.starts_with(prefix); });
}

asio::awaitable<void> localRedirect(Exchange& ex, std::string location) {
  if (!ex.rawQuery().empty()) location += "?" + std::string(ex.rawQuery());
  ex.header().set(bhttp::field::location, location);
  ex.writeHeader(301);
  co_return;
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace embedded_detail

asio::awaitable<void> serveEmbedded(Exchange& ex, std::span<const embedded::File> files,
                                    std::string_view rest) {
  using namespace embedded_detail;
  std::string url = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  if (url.ends_with("/index.html")) {
    co_await localRedirect(ex, "./");
    co_return;
  }
  std::string name = cleanPath(url).substr(1);  // "" is the folder itself
  const embedded::File* file = embedded::find(files, name);
  if (file == nullptr && isDirectory(files, name)) {
    if (!url.ends_with('/')) {
      co_await localRedirect(ex, std::string(baseName(url)) + "/");
      co_return;
    }
    name = name.empty() ? "index.html" : name + "/index.html";
    file = embedded::find(files, name);
  } else if (file != nullptr && url.ends_with('/')) {
    co_await localRedirect(ex, "../" + std::string(baseName(url)));
    co_return;
  }
  if (file == nullptr) {
    co_await serveError(ex, 404, "404 page not found");
    co_return;
  }
  MemorySource source(file->bytes);
  ContentOptions options;
  options.name = std::string(file->name);
  co_await serveContent(ex, source, options);
}

}  // namespace lorn::http
