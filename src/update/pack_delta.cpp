#include "update/pack_delta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "assets/asset_pack.hpp"
#include "assets/zip.hpp"
#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "http/content.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

// The first suffix asked for holds the end record behind the longest comment it may carry (22 +
// 65535 bytes) with a zip64 locator and end record ahead of it, and with it the whole directory
// of a small pack; a larger directory takes one more request.
constexpr std::uint64_t kFirstTail = 66 * 1024;
// Held in memory whole, as is the matching table built from it.
constexpr std::uint64_t kMaxDirectory = 64 << 20;
constexpr std::uint64_t kMaxEntries = 1 << 20;
// Bytes between two ranges that cost less fetched along than a request of their own would: a
// round trip on a slow line is worth some tens of kilobytes.
constexpr std::uint64_t kMergeGap = 32 * 1024;
// Above this share of the pack to fetch, a full download costs about the same and risks less.
constexpr std::uint64_t kWorthPercent = 70;
// Keeps a request's Range header well inside the header limits servers set (8 KiB for nginx).
constexpr std::size_t kMaxRangeHeader = 4000;
constexpr std::size_t kMaxOlderPacks = 4;
constexpr std::size_t kMaxPartHeaderLine = 1024;
constexpr std::size_t kMaxPartHeaderLines = 16;
constexpr std::uint16_t kDataDescriptorFlag = 0x08;
constexpr std::uint64_t kSaturated32 = 0xffffffff;

// What the server answered, or the directory it holds, is not what the delta can use; the kind
// says which, and either way the full download follows.
Error surprise(std::string_view what, ErrorKind kind = ErrorKind::protocol) {
  return Error(kind, "pack delta: " + std::string(what));
}

// ---- older packs --------------------------------------------------------------------------------

struct OlderData {
  int fd = -1;
  std::uint64_t header = 0;  // where its local header lies
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

struct OlderPacks {
  std::vector<FileHandle> files;
  // Every stored entry of every older pack by name; rarely more than one per name.
  std::unordered_map<std::string, std::vector<OlderData>> byName;

  const OlderData* find(const zip::Entry& e) const {
    auto it = byName.find(e.name);
    if (it == byName.end()) return nullptr;
    for (const OlderData& d : it->second) {
      if (d.size == e.uncompressedSize && d.crc32 == e.crc32) return &d;
    }
    return nullptr;
  }
};

// Adds the pack at path when it passes the checks a pack in use passes; skips it otherwise.
void addOlder(OlderPacks& packs, const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The index says where each entry's data lies, the directory what its CRC-32 is; a later entry
  // of a name replaces an earlier one in both.
  auto index = indexAssetPack(file.get());
  if (!index) return;
  const int fd = file.get();
  auto walked = zip::forEachEntry(fd, size, [&](const zip::Entry& e) -> Result<void> {
    const AssetSlice* slice = index->find(e.name);
    if (slice == nullptr) return {};
    const OlderData data{fd, e.localHeaderOffset, static_cast<std::uint64_t>(slice->offset),
                         e.uncompressedSize, e.crc32};
    auto& found = packs.byName[e.name];
    if (!found.empty() && found.back().fd == fd) {
      found.back() = data;
    } else {
      found.push_back(data);
    }
    return {};
  });
  if (!walked) return;
  packs.files.push_back(std::move(file));
}

// What the older packs' directories list, by name: the entries' sizes and CRC-32s, all that
// tells whether the delta can pay. Where each entry's data lies takes every local header (the
// index); that is read only once it can.
using OlderDirectories =
    std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::uint32_t>>>;

// Adds what the directory of the pack at path lists; false, and nothing added, when it is no pack
// (unreadable, not a zip, an entry not stored).
bool listOlder(OlderDirectories& known, const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint32_t>>> listed;
  auto walked = zip::forEachEntry(file.get(), static_cast<std::uint64_t>(st.st_size),
                                  [&listed](const zip::Entry& e) -> Result<void> {
                                    if (e.method != 0)
                                      return fail(surprise("compressed", ErrorKind::format));
                                    listed.push_back({e.name, {e.uncompressedSize, e.crc32}});
                                    return {};
                                  });
  if (!walked) return false;
  for (auto& [name, entry] : listed) known[std::move(name)].push_back(entry);
  return true;
}

// Whether the entries that the older directories list by name, size and CRC-32 hold enough of the
// new pack for the delta to pay.
bool worthIndexing(const OlderDirectories& known, const std::vector<zip::Entry>& entries,
                   std::uint64_t size) {
  std::uint64_t common = 0;
  for (const zip::Entry& e : entries) {
    auto it = known.find(e.name);
    if (it == known.end()) continue;
    const std::pair want{e.uncompressedSize, e.crc32};
    if (std::ranges::find(it->second, want) != it->second.end()) common += e.uncompressedSize;
  }
  return common > 0 && (size - std::min(common, size)) * 100 <= size * kWorthPercent;
}

// ---- the plan -----------------------------------------------------------------------------------

// A stretch of the new pack and where its bytes come from.
struct Piece {
  enum class From { fetch, header, tail, older };
  From from = From::fetch;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t at = 0;  // header: offset in Plan::headers; older: offset in the older file
  int fd = -1;           // older
  // older: the local headers in it that are written from Plan::headers instead, in Plan::patches.
  std::size_t patchBegin = 0;
  std::size_t patchEnd = 0;
};

// A local header inside a copied stretch: the older pack's header sits there in the older file,
// but the new pack's header is the one the new directory implies.
struct Patch {
  std::uint64_t offset = 0;  // in the new pack
  std::uint64_t at = 0;      // in Plan::headers
  std::uint64_t length = 0;
};

struct Plan {
  std::vector<Piece> pieces;   // in file order, end to end from 0 to the file's size
  std::string headers;         // the local headers the new directory implies
  std::vector<Patch> patches;  // in file order
  std::uint64_t fetched = 0;
  std::uint64_t copied = 0;
};

// The local header of a stored entry without a data descriptor, zip64 values or local extra field
// repeats its directory record field for field; any other header is fetched.
bool headerFollows(const zip::Entry& e) {
  return (e.flags & kDataDescriptorFlag) == 0 && e.uncompressedSize < kSaturated32 &&
         e.compressedSize < kSaturated32;
}

void appendHeader(std::string& out, const zip::Entry& e) {
  zip::put32(out, zip::kLocalSignature);
  zip::put16(out, e.versionNeeded);
  zip::put16(out, e.flags);
  zip::put16(out, e.method);
  zip::put16(out, e.modTime);
  zip::put16(out, e.modDate);
  zip::put32(out, e.crc32);
  zip::put32(out, static_cast<std::uint32_t>(e.compressedSize));
  zip::put32(out, static_cast<std::uint32_t>(e.uncompressedSize));
  zip::put16(out, static_cast<std::uint16_t>(e.name.size()));
  zip::put16(out, 0);
  out += e.name;
}

// Lays the new pack out from its directory: every entry's header and data between its header
// offset and the next one, the directory and end records from the tail. A directory whose entries
// overlap, leave the file, or are not plain stored data is refused.
Result<Plan> layOut(std::vector<zip::Entry> entries, const zip::DirectorySpan& dir,
                    const OlderPacks& older, std::uint64_t size) {
  std::sort(entries.begin(), entries.end(), [](const zip::Entry& a, const zip::Entry& b) {
    return a.localHeaderOffset < b.localHeaderOffset;
  });
  Plan plan;
  auto add = [&plan](Piece p) {
    if (p.length == 0) return;
    // A piece without patches names the empty range at the end, so that joining it to the
    // piece before leaves that piece's range as it was.
    if (p.patchBegin == p.patchEnd) p.patchBegin = p.patchEnd = plan.patches.size();
    Piece* last = plan.pieces.empty() ? nullptr : &plan.pieces.back();
    if (p.from == Piece::From::fetch && last && last->from == Piece::From::fetch) {
      last->length += p.length;
    } else if (p.from == Piece::From::older && last && last->from == Piece::From::older &&
               last->fd == p.fd && last->at + last->length == p.at) {
      // Unchanged entries lie back to back in the older pack too: one long copy.
      last->length += p.length;
      last->patchEnd = p.patchEnd;
    } else {
      plan.pieces.push_back(p);
    }
  };
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    const std::uint64_t h = e.localHeaderOffset;
    const std::uint64_t next =
        i + 1 < entries.size() ? entries[i + 1].localHeaderOffset : dir.offset;
    if (e.method != zip::kMethodStored || e.compressedSize != e.uncompressedSize) {
      return fail(surprise("an entry is not stored", ErrorKind::format));
    }
    const std::uint64_t fixed = zip::localHeaderSize + e.name.size();
    if (h < pos || next < h || next - h < fixed || next - h - fixed < e.uncompressedSize) {
      return fail(surprise("entries overlap or leave the file", ErrorKind::format));
    }
    add({.from = Piece::From::fetch, .offset = pos, .length = h - pos});
    const std::uint64_t dataStart = next - e.uncompressedSize;
    const bool derived = dataStart == h + fixed && headerFollows(e);
    const OlderData* d = older.find(e);
    if (derived && d && d->offset - d->header == fixed) {
      // Header and data copied in one with the older pack's, the header then written over.
      const std::size_t patch = plan.patches.size();
      plan.patches.push_back({.offset = h, .at = plan.headers.size(), .length = fixed});
      appendHeader(plan.headers, e);
      add({.from = Piece::From::older,
           .offset = h,
           .length = next - h,
           .at = d->header,
           .fd = d->fd,
           .patchBegin = patch,
           .patchEnd = patch + 1});
      pos = next;
      continue;
    }
    if (derived) {
      add({.from = Piece::From::header, .offset = h, .length = fixed, .at = plan.headers.size()});
      appendHeader(plan.headers, e);
    } else {
      add({.from = Piece::From::fetch, .offset = h, .length = dataStart - h});
    }
    if (d) {
      add({.from = Piece::From::older,
           .offset = dataStart,
           .length = e.uncompressedSize,
           .at = d->offset,
           .fd = d->fd});
    } else {
      add({.from = Piece::From::fetch, .offset = dataStart, .length = e.uncompressedSize});
    }
    pos = next;
  }
  add({.from = Piece::From::fetch, .offset = pos, .length = dir.offset - pos});
  add({.from = Piece::From::tail, .offset = dir.offset, .length = size - dir.offset});

  // Ranges closer than a request is worth become one, fetching what lies between them too.
  std::vector<Piece> merged;
  for (const Piece& p : plan.pieces) {
    if (p.from == Piece::From::fetch) {
      std::size_t k = merged.size();
      std::uint64_t between = 0;
      while (k > 0 && merged[k - 1].from != Piece::From::fetch && between < kMergeGap) {
        between += merged[k - 1].length;
        --k;
      }
      if (k > 0 && merged[k - 1].from == Piece::From::fetch && between < kMergeGap) {
        merged[k - 1].length = p.offset + p.length - merged[k - 1].offset;
        merged.resize(k);
        continue;
      }
    }
    merged.push_back(p);
  }
  plan.pieces = std::move(merged);
  for (const Piece& p : plan.pieces) {
    if (p.from == Piece::From::fetch) plan.fetched += p.length;
    if (p.from == Piece::From::older) plan.copied += p.length;
  }
  return plan;
}

// ---- responses ----------------------------------------------------------------------------------

std::string rangeText(std::uint64_t offset, std::uint64_t length) {
  return std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

// A response body read through a buffer, by lines (a multipart's delimiters and headers) or by
// exact counts (range data, handed on as it arrives).
class Body {
 public:
  explicit Body(http::Response& r) : r_(r), buf_(256 * 1024) {}

  Result<std::string> line() {
    std::string out;
    for (;;) {
      if (at_ == have_) {
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return fail(surprise("multipart body ends early"));
      }
      const char c = buf_[at_++];
      if (c == '\n') {
        if (out.empty() || out.back() != '\r') return fail(surprise("bare line feed"));
        out.pop_back();
        return out;
      }
      if (out.size() > kMaxPartHeaderLine) return fail(surprise("multipart line too long"));
      out += c;
    }
  }

  Result<void> stream(std::uint64_t n, const ByteSink& sink) {
    while (n > 0) {
      if (at_ == have_) {
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return fail(surprise("range ends early"));
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, have_ - at_));
      if (auto r = sink(std::span<const char>(buf_.data() + at_, take)); !r) return r;
      at_ += take;
      n -= take;
    }
    return {};
  }

  // True when nothing but the end follows.
  Result<bool> ended() {
    if (at_ < have_) return false;
    auto more = fill();
    if (!more) return fail(more.error());
    return !*more;
  }

 private:
  Result<bool> fill() {
    at_ = 0;
    have_ = 0;
    auto n = r_.read(buf_);
    if (!n) return fail(n.error());
    have_ = *n;
    return *n > 0;
  }

  http::Response& r_;
  std::vector<char> buf_;
  std::size_t at_ = 0;
  std::size_t have_ = 0;
};

Result<std::unique_ptr<http::Response>> askRanges(const Context& ctx, http::Client& client,
                                                  const std::string& url,
                                                  const std::string& ranges) {
  auto response = client.get(ctx, http::ClientRequest{.url = url, .headers = {{"Range", ranges}}});
  if (!response) return response;
  // A 200 is the whole file: the host does not do ranges, and a full download is the way.
  if ((*response)->status() != 206) return fail(surprise("no partial content"));
  if ((*response)->decoded()) return fail(surprise("encoded range"));
  return response;
}

// The last n bytes of the file, which must be size bytes long.
Result<std::vector<unsigned char>> fetchTail(const Context& ctx, http::Client& client,
                                             const std::string& url, std::uint64_t n,
                                             std::uint64_t size) {
  auto response = askRanges(ctx, client, url, "bytes=-" + std::to_string(n));
  if (!response) return fail(response.error());
  if ((*response)->header("Content-Range") != http::contentRange({size - n, n}, size)) {
    return fail(surprise("another suffix or size"));
  }
  std::vector<unsigned char> tail;
  tail.reserve(static_cast<std::size_t>(n));
  Body body(**response);
  auto taken = body.stream(n, [&tail](std::span<const char> chunk) -> Result<void> {
    tail.insert(tail.end(), chunk.begin(), chunk.end());
    return {};
  });
  if (!taken) return fail(taken.error());
  auto ended = body.ended();
  if (!ended) return fail(ended.error());
  if (!*ended) return fail(surprise("suffix too long"));
  return tail;
}

// "multipart/byteranges; boundary=..." (the boundary quoted or not); empty for anything else.
std::string boundaryOf(std::string_view type) {
  if (!asciiIStartsWith(type, "multipart/byteranges")) return {};
  const std::size_t at = type.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view b = type.substr(at + 9);
  if (b.starts_with('"')) {
    const std::size_t close = b.find('"', 1);
    if (close == std::string_view::npos) return {};
    b = b.substr(1, close - 1);
  } else {
    b = b.substr(0, b.find_first_of("; \t"));
  }
  // RFC 2046 allows 1 to 70 characters.
  if (b.empty() || b.size() > 70) return {};
  return std::string(b);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next part's headers, up to the blank line; its Content-Range must be expected.
Result<void> partHeader(Body& body, const std::string& expected) {
  bool seen = false;
  for (std::size_t n = 0;; ++n) {
    if (n > kMaxPartHeaderLines) return fail(surprise("too many part headers"));
    auto line = body.line();
    if (!line) return fail(line.error());
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return fail(surprise("malformed part header"));
    if (!asciiIEquals(std::string_view(*line).substr(0, colon), "content-range")) continue;
    if (seen || trimmed(std::string_view(*line).substr(colon + 1)) != expected) {
      return fail(surprise("part of another range"));
    }
    seen = true;
  }
  if (!seen) return fail(surprise("part without a range"));
  return {};
}

// ---- building -----------------------------------------------------------------------------------

// Gathers the pack's pieces, a 50-byte header as much as a megabyte of copied data, into large
// writes: one system call, one hash update and one progress report for each, rather than two per
// entry of a pack of 100 000.
class Gather {
 public:
  explicit Gather(HashingWriter& out) : out_(out), buf_(kSize) {}

  Result<void> write(std::span<const char> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), buf_.size() - used_);
      std::memcpy(buf_.data() + used_, bytes.data(), n);
      bytes = bytes.subspan(n);
      if (auto r = taken(n); !r) return r;
    }
    return {};
  }
  // Room to fill in place, and how much of it was filled.
  std::span<char> room() { return std::span(buf_).subspan(used_); }
  Result<void> taken(std::size_t n) {
    used_ += n;
    return used_ == buf_.size() ? flush() : Result<void>{};
  }
  Result<void> flush() {
    auto r = out_.write(std::span<const char>(buf_.data(), used_));
    used_ = 0;
    return r;
  }

 private:
  static constexpr std::size_t kSize = 1 << 20;
  HashingWriter& out_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

struct Builder {
  const Context& ctx;
  http::Client& client;
  const std::string& url;
  const Plan& plan;
  const std::vector<unsigned char>& tail;
  std::uint64_t size;
  Gather& out;
  bool multipart = true;

  Result<void> write(const Piece& p) {
    switch (p.from) {
      case Piece::From::header:
        return out.write(
            std::span<const char>(plan.headers)
                .subspan(static_cast<std::size_t>(p.at), static_cast<std::size_t>(p.length)));
      case Piece::From::tail: {
        const std::uint64_t start = size - tail.size();
        return out.write(
            std::span<const char>(reinterpret_cast<const char*>(tail.data()) + (p.offset - start),
                                  static_cast<std::size_t>(p.length)));
      }
      case Piece::From::older: {
        for (std::uint64_t done = 0; done < p.length;) {
          if (ctx.done()) return fail(ctx.err());
          const std::span<char> room = out.room();
          const auto n =
              static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), p.length - done));
          auto bytes = std::span(reinterpret_cast<unsigned char*>(room.data()), n);
          if (auto r = zip::readAt(p.fd, bytes, p.at + done); !r) return r;
          patch(p, p.offset + done, room.first(n));
          if (auto r = out.taken(n); !r) return r;
          done += n;
        }
        return {};
      }
      case Piece::From::fetch:
        break;
    }
    return fail(surprise("fetch piece written as local"));
  }

  // Writes the new headers over the older ones in chunk, which holds the new pack's bytes from
  // offset on.
  void patch(const Piece& p, std::uint64_t offset, std::span<char> chunk) const {
    const std::uint64_t end = offset + chunk.size();
    const auto first =
        std::partition_point(plan.patches.begin() + static_cast<std::ptrdiff_t>(p.patchBegin),
                             plan.patches.begin() + static_cast<std::ptrdiff_t>(p.patchEnd),
                             [offset](const Patch& x) { return x.offset + x.length <= offset; });
    for (auto it = first;
         it != plan.patches.begin() + static_cast<std::ptrdiff_t>(p.patchEnd) && it->offset < end;
         ++it) {
      const std::uint64_t from = std::max(offset, it->offset);
      const std::uint64_t to = std::min(end, it->offset + it->length);
      std::memcpy(chunk.data() + (from - offset),
                  plan.headers.data() + it->at + (from - it->offset),
                  static_cast<std::size_t>(to - from));
    }
  }

  ByteSink sink() {
    return [this](std::span<const char> chunk) { return out.write(chunk); };
  }

  // The fetch pieces from first on that one request asks for, with the local pieces between them.
  std::size_t batchEnd(std::size_t first) const {
    if (!multipart) return first + 1;
    std::size_t header = 6;  // "bytes="
    std::size_t end = first;
    for (std::size_t i = first; i < plan.pieces.size(); ++i) {
      const Piece& p = plan.pieces[i];
      if (p.from != Piece::From::fetch) continue;
      header += rangeText(p.offset, p.length).size() + 1;
      if (header > kMaxRangeHeader && i != first) break;
      end = i + 1;
    }
    return end;
  }

  Result<void> run() {
    std::size_t i = 0;
    while (i < plan.pieces.size()) {
      const Piece& p = plan.pieces[i];
      if (p.from != Piece::From::fetch) {
        if (auto r = write(p); !r) return r;
        ++i;
        continue;
      }
      auto next = request(i, batchEnd(i));
      if (!next) return fail(next.error());
      i = *next;
    }
    return {};
  }

  // Asks for the fetch pieces in [first, end) and writes everything up to where the answer stops:
  // end, or only first when the host answered a multi-range request with the first range alone.
  Result<std::size_t> request(std::size_t first, std::size_t end) {
    std::string ranges = "bytes=";
    std::size_t count = 0;
    for (std::size_t i = first; i < end; ++i) {
      const Piece& p = plan.pieces[i];
      if (p.from != Piece::From::fetch) continue;
      if (count++ > 0) ranges += ',';
      ranges += rangeText(p.offset, p.length);
    }
    auto response = askRanges(ctx, client, url, ranges);
    if (!response) return fail(response.error());
    Body body(**response);
    const Piece& head = plan.pieces[first];
    const std::string boundary = boundaryOf((*response)->header("Content-Type"));
    if (count == 1 || boundary.empty()) {
      // Some hosts answer several ranges with the first alone: take it, and ask one at a time.
      if ((*response)->header("Content-Range") !=
          http::contentRange({head.offset, head.length}, size)) {
        return fail(surprise("another range"));
      }
      if (auto r = body.stream(head.length, sink()); !r) return fail(r.error());
      auto ended = body.ended();
      if (!ended) return fail(ended.error());
      if (!*ended) return fail(surprise("range too long"));
      if (count > 1) multipart = false;
      return first + 1;
    }

    const std::string delimiter = "--" + boundary;
    auto opening = body.line();
    if (!opening) return fail(opening.error());
    // nginx opens the body with the line break that belongs to the first delimiter.
    if (opening->empty()) opening = body.line();
    if (!opening) return fail(opening.error());
    if (*opening != delimiter) return fail(surprise("multipart without its boundary"));
    for (std::size_t i = first; i < end; ++i) {
      const Piece& p = plan.pieces[i];
      if (p.from != Piece::From::fetch) {
        if (auto r = write(p); !r) return fail(r.error());
        continue;
      }
      if (auto r = partHeader(body, http::contentRange({p.offset, p.length}, size)); !r) {
        return fail(r.error());
      }
      if (auto r = body.stream(p.length, sink()); !r) return fail(r.error());
      auto gap = body.line();
      if (!gap) return fail(gap.error());
      auto closing = body.line();
      if (!closing) return fail(closing.error());
      const bool last = --count == 0;
      if (!gap->empty() || *closing != (last ? delimiter + "--" : delimiter)) {
        return fail(surprise("multipart parts do not follow the ranges"));
      }
    }
    // Nothing may follow but the final line break.
    auto ended = body.ended();
    if (!ended) return fail(ended.error());
    if (!*ended) {
      auto rest = body.line();
      if (!rest) return fail(rest.error());
      auto after = body.ended();
      if (!after) return fail(after.error());
      if (!rest->empty() || !*after) return fail(surprise("bytes after the last part"));
    }
    return end;
  }
};

Result<bool> tryDelta(const Context& ctx, http::Client& client, const std::string& url,
                      std::span<const std::string> paths, int fd, std::uint64_t size,
                      std::string_view digest, const ProgressFn& progress) {
  OlderDirectories known;
  std::vector<std::string> usable;
  for (const std::string& path : paths) {
    if (usable.size() == kMaxOlderPacks) break;
    if (listOlder(known, path)) usable.push_back(path);
  }
  if (usable.empty()) return false;

  auto tail = fetchTail(ctx, client, url, std::min(size, kFirstTail), size);
  if (!tail) return fail(tail.error());
  auto dir = zip::findDirectory(zip::tailReader(*tail, size), size);
  if (!dir) return fail(dir.error());
  // The end records follow the directory without a gap, and describe a pack of bounded size.
  if (dir->offset + dir->size != dir->endStart)
    return fail(surprise("directory ends elsewhere", ErrorKind::format));
  if (dir->size > kMaxDirectory || dir->records > kMaxEntries) {
    return fail(surprise("directory too large", ErrorKind::format));
  }
  if (dir->offset < size - tail->size()) {
    tail = fetchTail(ctx, client, url, size - dir->offset, size);
    if (!tail) return fail(tail.error());
  }
  std::vector<zip::Entry> entries;
  if (auto r = zip::forEachEntry(zip::tailReader(*tail, size), size,
                                 [&entries](const zip::Entry& e) -> Result<void> {
                                   entries.push_back(e);
                                   return {};
                                 });
      !r) {
    return fail(r.error());
  }
  // The second suffix may tell of another directory than the first did.
  auto again = zip::findDirectory(zip::tailReader(*tail, size), size);
  if (!again || again->offset != dir->offset || again->size != dir->size) {
    return fail(surprise("directory moved", ErrorKind::format));
  }
  // Decided from the directories alone: a pack with little in common costs them and no more.
  if (!worthIndexing(known, entries, size)) return false;
  OlderPacks older;
  for (const std::string& path : usable) addOlder(older, path);
  if (older.files.empty()) return false;
  auto plan = layOut(std::move(entries), *dir, older, size);
  if (!plan) return fail(plan.error());
  if (plan->copied == 0 || plan->fetched * 100 > size * kWorthPercent) return false;

  const auto total = static_cast<std::int64_t>(size);
  if (progress) progress(0, total);
  UpdateProgress counter{.total = total, .done = 0, .report = progress};
  // Positional writes leave the file's offset at 0, so that a full download after a failure
  // writes over whatever this wrote, and to the same length.
  std::uint64_t at = 0;
  HashingWriter out([fd, &counter, &at](std::span<const char> chunk) -> Result<void> {
    for (std::span<const char> rest = chunk; !rest.empty();) {
      const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno("write"));
      }
      rest = rest.subspan(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    counter.write(chunk);
    return {};
  });
  Gather gather(out);
  Builder builder{.ctx = ctx,
                  .client = client,
                  .url = url,
                  .plan = *plan,
                  .tail = *tail,
                  .size = size,
                  .out = gather};
  if (auto r = builder.run(); !r) return fail(r.error());
  if (auto r = gather.flush(); !r) return fail(r.error());
  if (!out.verify(total, digest)) return fail(surprise("digest mismatch", ErrorKind::digest));
  return true;
}

bool isPackName(std::string_view name) {
  return name.ends_with(".pack") && digestText(name.substr(0, name.size() - 5)) &&
         std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'F'; });
}

}  // namespace

std::vector<std::string> olderPacks(const std::string& bundled, const std::string& cacheDir,
                                    std::string_view current) {
  std::vector<std::string> paths;
  if (isRegularFile(bundled)) paths.push_back(bundled);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(cacheDir.c_str()), &::closedir);
  if (!dir) return paths;
  std::vector<std::string> cached;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (!isPackName(name) || name.substr(0, name.size() - 5) == current) continue;
    const std::string path = joinPath(cacheDir, name);
    if (isRegularFile(path)) cached.push_back(path);
  }
  // readdir's order differs between runs; the same folder should give the same plan.
  std::sort(cached.begin(), cached.end());
  paths.insert(paths.end(), cached.begin(), cached.end());
  return paths;
}

Result<bool> buildPackDelta(const Context& ctx, http::Client& client, const std::string& url,
                            std::span<const std::string> older, int fd, std::int64_t size,
                            std::string_view digest, const ProgressFn& progress) {
  auto built =
      tryDelta(ctx, client, url, older, fd, static_cast<std::uint64_t>(size), digest, progress);
  if (built && *built) return true;
  if (ctx.done()) return fail(ctx.err());
  return false;
}

}  // namespace lorn
