#include "assets/zip.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "assets/inflate.hpp"

namespace lorn::zip {

namespace {

constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;

constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kMaxCommentSize = 0xffff;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kEnd64Size = 56;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

enum FormatCode { formatCode = 1, checksumCode = 2, algorithmCode = 3 };

class FormatCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip"; }
  std::string message(int code) const override {
    switch (code) {
      case checksumCode:
        return "zip: checksum error";
      case algorithmCode:
        return "zip: unsupported compression algorithm";
      default:
        return "zip: not a valid zip file";
    }
  }
};

// Little-endian fields of a record that has already been bounds-checked as a whole.
class Fields {
 public:
  explicit Fields(std::span<const unsigned char> bytes) : b_(bytes) {}
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8);
  }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  std::uint64_t u64(std::size_t at) const {
    return static_cast<std::uint64_t>(u32(at)) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
  }

 private:
  std::span<const unsigned char> b_;
};

struct DirectoryEnd {
  std::uint64_t records = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // Where the records that describe the directory begin; the directory must end before this.
  std::uint64_t start = 0;
};

// The end record is the last thing in the file apart from its comment, so it lies within the
// last 22 + 65535 bytes. Searching backwards finds the real record before any signature that
// happens to sit inside entry data; a candidate whose comment would run past the end of the file
// cannot be the real record.
Result<DirectoryEnd> findEnd(const ReadAtFn& read, std::uint64_t size) {
  if (size < kEndSize) return fail(formatError());
  const std::uint64_t tailSize = std::min(size, kEndSize + kMaxCommentSize);
  const std::uint64_t tailOffset = size - tailSize;
  std::vector<unsigned char> tail(tailSize);
  if (auto r = read(tail, tailOffset); !r) return fail(r.error());
  const Fields f(tail);
  for (std::uint64_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (f.u32(i) != kEndSignature) continue;
    if (i + kEndSize + f.u16(i + 20) > tailSize) continue;
    return DirectoryEnd{.records = f.u16(i + 10),
                        .size = f.u32(i + 12),
                        .offset = f.u32(i + 16),
                        .start = tailOffset + i};
  }
  return fail(formatError());
}

// A saturated field in the end record means the real value is in the zip64 end record, which the
// locator right before the end record points to. Without a locator the saturated values stand as
// they are (an archive may hold exactly 65535 entries).
Result<void> readEnd64(const ReadAtFn& read, DirectoryEnd& end) {
  if (end.records != 0xffff && end.size != 0xffffffff && end.offset != 0xffffffff) return {};
  if (end.start < kLocatorSize) return {};
  const std::uint64_t locatorOffset = end.start - kLocatorSize;
  unsigned char locator[kLocatorSize];
  if (auto r = read(locator, locatorOffset); !r) return r;
  const Fields l(locator);
  if (l.u32(0) != kLocatorSignature) return {};
  // A spanned archive is not one we can read; treat its records as a plain end record's.
  if (l.u32(16) != 1) return {};
  const std::uint64_t offset = l.u64(8);
  if (offset > locatorOffset || locatorOffset - offset < kEnd64Size) return fail(formatError());
  unsigned char record[kEnd64Size];
  if (auto r = read(record, offset); !r) return r;
  const Fields e(record);
  if (e.u32(0) != kEnd64Signature) return fail(formatError());
  end.records = e.u64(32);
  end.size = e.u64(40);
  end.offset = e.u64(48);
  end.start = offset;
  return {};
}

// Fields saturated in the fixed record come, in this order, from the zip64 extra block.
Result<void> applyZip64(std::span<const unsigned char> extra, Entry& e) {
  bool needUncompressed = e.uncompressedSize == 0xffffffff;
  bool needCompressed = e.compressedSize == 0xffffffff;
  bool needOffset = e.localHeaderOffset == 0xffffffff;
  while (extra.size() >= 4) {
    const Fields f(extra);
    const std::uint16_t id = f.u16(0);
    const std::size_t length = f.u16(2);
    // Some writers pad the extra field; a block that runs past it ends the blocks.
    if (length > extra.size() - 4) break;
    std::span<const unsigned char> block = extra.subspan(4, length);
    extra = extra.subspan(4 + length);
    if (id != kZip64ExtraId) continue;
    auto take = [&block](std::uint64_t& field) -> Result<void> {
      if (block.size() < 8) return fail(formatError());
      field = Fields(block).u64(0);
      block = block.subspan(8);
      return {};
    };
    if (needUncompressed) {
      if (auto r = take(e.uncompressedSize); !r) return r;
      needUncompressed = false;
    }
    if (needCompressed) {
      if (auto r = take(e.compressedSize); !r) return r;
      needCompressed = false;
    }
    if (needOffset) {
      if (auto r = take(e.localHeaderOffset); !r) return r;
      needOffset = false;
    }
    break;
  }
  // An uncompressed size of exactly 2^32 - 1 is possible in a plain archive; a compressed size
  // or header offset of that value without its zip64 value is not believable.
  if (needCompressed || needOffset) return fail(formatError());
  return {};
}

}  // namespace

const std::error_category& formatCategory() {
  static const FormatCategory category;
  return category;
}

Error formatError() {
  return Error::fromSystem(ErrorKind::format, std::error_code(formatCode, formatCategory()));
}

Error checksumError() {
  return Error::fromSystem(ErrorKind::digest, std::error_code(checksumCode, formatCategory()));
}

Error algorithmError() {
  return Error::fromSystem(ErrorKind::format, std::error_code(algorithmCode, formatCategory()));
}

Result<void> readAt(int fd, std::span<unsigned char> out, std::uint64_t offset) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || out.size() > kMaxOffset - offset) return fail(formatError());
  while (!out.empty()) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read"));
    }
    // The archive said there would be bytes here.
    if (n == 0) return fail(formatError());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

ReadAtFn fileReader(int fd) {
  return
      [fd](std::span<unsigned char> out, std::uint64_t offset) { return readAt(fd, out, offset); };
}

ReadAtFn tailReader(std::span<const unsigned char> tail, std::uint64_t size) {
  return [tail, size](std::span<unsigned char> out, std::uint64_t offset) -> Result<void> {
    const std::uint64_t start = size - std::min<std::uint64_t>(size, tail.size());
    if (offset < start || offset > size || out.size() > size - offset) return fail(formatError());
    std::memcpy(out.data(), tail.data() + (offset - start), out.size());
    return {};
  };
}

Result<DirectorySpan> findDirectory(const ReadAtFn& read, std::uint64_t size) {
  auto end = findEnd(read, size);
  if (!end) return fail(end.error());
  if (auto r = readEnd64(read, *end); !r) return fail(r.error());
  // Offsets count from the start of the file: an archive with bytes ahead of it is not accepted.
  if (end->offset > end->start || end->size > end->start - end->offset) {
    return fail(formatError());
  }
  // The count cannot exceed what the directory's bytes can hold, so it never sizes an allocation
  // beyond the file.
  if (end->records > end->size / kCentralSize) return fail(formatError());
  return DirectorySpan{
      .offset = end->offset, .size = end->size, .records = end->records, .endStart = end->start};
}

Result<void> forEachEntry(int fd, std::uint64_t size,
                          const std::function<Result<void>(const Entry&)>& visit) {
  return forEachEntry(fileReader(fd), size, visit);
}

Result<void> forEachEntry(const ReadAtFn& read, std::uint64_t size,
                          const std::function<Result<void>(const Entry&)>& visit) {
  auto end = findDirectory(read, size);
  if (!end) return fail(end.error());

  // The directory is read through a window rather than whole: a pack of 100 000 entries has a
  // directory of some 8 MiB, and faulting in that much fresh memory took longer than parsing it.
  // The largest record (three 16-bit lengths) fits, so every record is parsed from one piece.
  constexpr std::size_t kWindow = 256 * 1024;
  static_assert(kWindow >= kCentralSize + 3 * 0xffff);
  const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, end->size));
  // Not zero-filled first: only bytes that were read are ever parsed.
  const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(capacity);
  std::uint64_t next = end->offset;  // the file offset of the first directory byte not yet read
  std::uint64_t unread = end->size;
  std::size_t at = 0;    // where the next record starts in bytes
  std::size_t have = 0;  // how many bytes of the window hold directory bytes
  // Makes the next `need` bytes of the directory lie in the window from `at`; false when the
  // directory ends first.
  auto holds = [&](std::size_t need) -> Result<bool> {
    if (have - at >= need) return true;
    std::memmove(bytes.get(), bytes.get() + at, have - at);
    have -= at;
    at = 0;
    const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - have, unread));
    if (auto r = read(std::span(bytes.get() + have, more), next); !r) return fail(r.error());
    next += more;
    unread -= more;
    have += more;
    return have >= need;
  };

  Entry e;  // reused, so that a name that fits the last one's storage costs no allocation
  for (std::uint64_t i = 0; i < end->records; ++i) {
    auto fixed = holds(kCentralSize);
    if (!fixed) return fail(fixed.error());
    if (!*fixed) return fail(formatError());
    const Fields head(std::span<const unsigned char>(bytes.get() + at, have - at));
    if (head.u32(0) != kCentralSignature) return fail(formatError());
    const std::size_t nameLength = head.u16(28);
    const std::size_t extraLength = head.u16(30);
    const std::size_t commentLength = head.u16(32);
    const std::size_t recordSize = kCentralSize + nameLength + extraLength + commentLength;
    auto whole = holds(recordSize);
    if (!whole) return fail(whole.error());
    if (!*whole) return fail(formatError());
    const std::span<const unsigned char> record(bytes.get() + at, recordSize);
    const Fields f(record);
    e.versionMadeBy = f.u16(4);
    e.versionNeeded = f.u16(6);
    e.flags = f.u16(8);
    e.method = f.u16(10);
    e.modTime = f.u16(12);
    e.modDate = f.u16(14);
    e.crc32 = f.u32(16);
    e.compressedSize = f.u32(20);
    e.uncompressedSize = f.u32(24);
    e.externalAttributes = f.u32(38);
    e.localHeaderOffset = f.u32(42);
    const auto name = record.subspan(kCentralSize, nameLength);
    e.name.assign(name.begin(), name.end());
    if (auto r = applyZip64(record.subspan(kCentralSize + nameLength, extraLength), e); !r) {
      return fail(r.error());
    }
    if (auto r = visit(e); !r) return fail(r.error());
    at += recordSize;
  }
  // A count that disagrees with the directory's length either way means the archive lies about
  // one of them.
  if (at != have || unread != 0) return fail(formatError());
  return {};
}

Result<std::vector<Entry>> readDirectory(int fd, std::uint64_t size) {
  std::vector<Entry> entries;
  auto r = forEachEntry(fd, size, [&entries](const Entry& e) -> Result<void> {
    entries.push_back(e);
    return {};
  });
  if (!r) return fail(r.error());
  return entries;
}

Result<std::uint64_t> dataOffset(int fd, std::uint64_t size, std::uint64_t headerOffset) {
  const std::uint64_t offset = headerOffset;
  if (offset > size || size - offset < localHeaderSize) return fail(formatError());
  unsigned char header[localHeaderSize];
  if (auto r = readAt(fd, header, offset); !r) return fail(r.error());
  const Fields f(header);
  if (f.u32(0) != kLocalSignature) return fail(formatError());
  return offset + localHeaderSize + f.u16(26) + f.u16(28);
}

std::vector<std::uint64_t> dataOffsets(int fd, std::uint64_t size,
                                       std::span<const std::uint64_t> headerOffsets) {
  // 128 KiB holds the headers of some 1 600 small entries (30 bytes and a name each) and still
  // stays in the cache while they are parsed.
  constexpr std::uint64_t kWindow = 128 * 1024;
  std::vector<std::uint64_t> result(headerOffsets.size(), kNoDataOffset);
  // Writers put the headers in directory order, so the sort is usually skipped.
  std::vector<std::uint32_t> order(headerOffsets.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto byOffset = [&headerOffsets](std::uint32_t a, std::uint32_t b) {
    return headerOffsets[a] < headerOffsets[b];
  };
  if (!std::is_sorted(order.begin(), order.end(), byOffset)) {
    std::sort(order.begin(), order.end(), byOffset);
  }
  std::vector<unsigned char> buffer;
  std::uint64_t bufferStart = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint64_t offset = headerOffsets[order[k]];
    // The same bounds as dataOffset's: a header must lie wholly inside the file.
    if (offset > size || size - offset < localHeaderSize) continue;
    if (offset < bufferStart || offset + localHeaderSize > bufferStart + buffer.size()) {
      // A new window from this header to the end of the last header that fits in it (and in
      // the file): never more than the headers need.
      std::uint64_t end = offset + localHeaderSize;
      for (std::size_t j = k + 1; j < order.size(); ++j) {
        const std::uint64_t next = headerOffsets[order[j]];
        if (next > size || size - next < localHeaderSize) continue;
        if (next + localHeaderSize - offset > kWindow) break;
        end = std::max(end, next + localHeaderSize);
      }
      buffer.resize(static_cast<std::size_t>(end - offset));
      bufferStart = offset;
      if (!readAt(fd, buffer, offset)) {
        // A read that fails (the file shrank, say) leaves these entries to dataOffset, which
        // tells why; the next header starts a new window.
        buffer.clear();
        continue;
      }
    }
    const Fields f(std::span<const unsigned char>(buffer).subspan(
        static_cast<std::size_t>(offset - bufferStart), localHeaderSize));
    if (f.u32(0) != kLocalSignature) continue;
    result[order[k]] = offset + localHeaderSize + f.u16(26) + f.u16(28);
  }
  return result;
}

struct EntryReader::State {
  int fd = -1;
  bool deflated = false;
  std::uint64_t next = 0;        // file offset of the next compressed byte
  std::uint64_t inputLeft = 0;   // compressed bytes not yet read from the file
  std::uint64_t outputLeft = 0;  // bytes still owed to the caller
  std::uint32_t expectedCrc = 0;
  std::uint32_t crc = 0;
  bool finished = false;
  std::optional<RawInflater> inflater;

  void count(std::span<const char> bytes) {
    crc = static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    outputLeft -= bytes.size();
  }

  Result<std::size_t> finish() {
    finished = true;
    if (expectedCrc != 0 && crc != expectedCrc) return fail(checksumError());
    return 0;
  }

  // The next compressed bytes from the file, never past the entry's compressed size.
  Result<std::size_t> readInput(std::span<char> out) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(out.size()), inputLeft));
    if (auto r = readAt(fd, {reinterpret_cast<unsigned char*>(out.data()), n}, next); !r) {
      return fail(r.error());
    }
    next += n;
    inputLeft -= n;
    return n;
  }

  Result<std::size_t> readStored(std::span<char> out) {
    if (outputLeft == 0) {
      // Stored data longer than the entry's size is as wrong as shorter data.
      if (inputLeft != 0) return fail(formatError());
      return finish();
    }
    if (inputLeft == 0) return fail(formatError());
    auto n = readInput(
        out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), outputLeft))));
    if (!n) return n;
    count(out.first(*n));
    return n;
  }

  Result<std::size_t> readDeflated(std::span<char> out) {
    // Once the size is reached, one more byte is asked for only to learn whether the stream
    // holds more than it should; that byte is never handed out.
    char probe = 0;
    std::span<char> target =
        outputLeft == 0
            ? std::span<char>(&probe, 1)
            : out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), outputLeft)));
    auto n = inflater->read(target);
    // Damaged or cut-short deflate data is the archive's fault like any other.
    if (!n) return fail(inflater->fault() ? formatError() : n.error());
    if (*n == 0) {
      // The stream ended: it must have given exactly the entry's size.
      if (outputLeft != 0) return fail(formatError());
      return finish();
    }
    if (outputLeft == 0) return fail(formatError());
    count(target.first(*n));
    return n;
  }
};

EntryReader::EntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<EntryReader> EntryReader::open(int fd, std::uint64_t size, const Entry& entry) {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return fail(algorithmError());
  }
  auto offset = dataOffset(fd, size, entry.localHeaderOffset);
  if (!offset) return fail(offset.error());
  if (*offset > size || entry.compressedSize > size - *offset) return fail(formatError());
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->deflated = entry.method == kMethodDeflated;
  s->next = *offset;
  s->inputLeft = entry.compressedSize;
  s->outputLeft = entry.uncompressedSize;
  s->expectedCrc = entry.crc32;
  if (s->deflated) {
    State* state = s.get();
    s->inflater.emplace([state](std::span<char> out) { return state->readInput(out); });
    if (!s->inflater->ready()) {
      return fail(Error::fromSystem(std::make_error_code(std::errc::not_enough_memory), "inflate"));
    }
  }
  return EntryReader(std::move(s));
}

Result<std::size_t> EntryReader::read(std::span<char> out) {
  State& s = *state_;
  if (s.finished || out.empty()) return 0;
  return s.deflated ? s.readDeflated(out) : s.readStored(out);
}

}  // namespace lorn::zip
