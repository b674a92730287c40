// The directory of a zip archive, read from an open file with positional reads only.
//
// The archive is untrusted: every number it holds is checked against the file's length before it
// is used as an offset, a length or a count, so a hostile archive gets a format error, never a read
// out of bounds or an allocation larger than the file itself. Nothing here moves the file's read
// position, so one descriptor can be shared by readers on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace lorn::zip {

// One central directory record, with the zip64 values already in place of saturated fields.
struct Entry {
  std::string name;  // byte for byte as stored: no normalisation, no checks
  std::uint16_t versionMadeBy = 0;
  std::uint16_t versionNeeded = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;   // 0 stored, 8 deflated
  std::uint16_t modTime = 0;  // MS-DOS time and date, as the local header repeats them
  std::uint16_t modDate = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint32_t externalAttributes = 0;
  std::uint64_t localHeaderOffset = 0;  // from the start of the file

  // The system that wrote the entry (3 is Unix); its attributes mean what that system says.
  std::uint8_t hostSystem() const { return static_cast<std::uint8_t>(versionMadeBy >> 8); }
  // The Unix mode bits, meaningful when hostSystem() is 3.
  std::uint32_t unixMode() const { return externalAttributes >> 16; }
};

// A field appended to a header being written, little-endian as the format stores every number.
inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The signatures that open a local header, a central directory record and the end record.
inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;
// Hosts of the "version made by" field whose external attributes we can read.
inline constexpr std::uint8_t kHostMsDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
inline constexpr std::uint8_t kHostNtfs = 11;
inline constexpr std::uint8_t kHostVfat = 14;
inline constexpr std::uint8_t kHostMacOS = 19;
// MS-DOS attribute bits in the low byte of the external attributes.
inline constexpr std::uint32_t kMsDosReadOnly = 0x01;
inline constexpr std::uint32_t kMsDosDirectory = 0x10;
inline constexpr std::uint64_t localHeaderSize = 30;

// The category of the archive's own faults: a malformed archive, "zip: not a valid zip file"; entry
// data that does not match its CRC-32, "zip: checksum error"; a compression method we cannot
// read, "zip: unsupported compression algorithm".
const std::error_category& formatCategory();
// Errors of the category: the text is its message, error.code() names it. A malformed archive and
// an unsupported method are of kind format, a checksum mismatch of kind digest.
Error formatError();
Error checksumError();
Error algorithmError();

// Reads exactly out.size() bytes at offset (a short file is a format error).
Result<void> readAt(int fd, std::span<unsigned char> out, std::uint64_t offset);

// Reads exactly out.size() bytes at offset of an archive, from wherever its bytes are held.
using ReadAtFn = std::function<Result<void>(std::span<unsigned char> out, std::uint64_t offset)>;

// readAt on fd.
ReadAtFn fileReader(int fd);

// Reads of a file size bytes long of which only the last tail.size() bytes are at hand (a suffix
// fetched over the network): offsets are the whole file's, and a read outside the tail is a format
// error. The tail must outlive the reader. The end record is searched for in the last 22 + 65535
// bytes (the whole file when shorter), so a tail for findDirectory and forEachEntry holds at least
// those, and the directory.
ReadAtFn tailReader(std::span<const unsigned char> tail, std::uint64_t size);

// Where the central directory lies, as the end records (zip64 ones too) give it, checked as
// forEachEntry checks it.
struct DirectorySpan {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t records = 0;
  // Where the records that describe the directory begin (the zip64 end record, else the end one).
  std::uint64_t endStart = 0;
};
Result<DirectorySpan> findDirectory(const ReadAtFn& read, std::uint64_t size);

// Hands visit each entry of the archive in fd, which is size bytes long, in central directory
// order, and stops at the first error, the archive's or visit's. The entry lives only for the call.
// The directory is read a window at a time, so the memory it takes does not grow with the archive.
Result<void> forEachEntry(int fd, std::uint64_t size,
                          const std::function<Result<void>(const Entry&)>& visit);

// The same, reading through read.
Result<void> forEachEntry(const ReadAtFn& read, std::uint64_t size,
                          const std::function<Result<void>(const Entry&)>& visit);

// The entries of the archive in fd, which is size bytes long, in central directory order.
Result<std::vector<Entry>> readDirectory(int fd, std::uint64_t size);

// Where the data of the entry whose local header lies at headerOffset begins: that offset + 30 +
// the name and extra lengths that the local header itself gives (they may differ from the central
// directory's).
Result<std::uint64_t> dataOffset(int fd, std::uint64_t size, std::uint64_t headerOffset);

// Marks an entry of dataOffsets whose local header could not be read or is not one.
inline constexpr std::uint64_t kNoDataOffset = ~std::uint64_t{0};

// dataOffset of every entry whose local header lies at these offsets, in the same order, with
// kNoDataOffset where dataOffset would fail (it then tells why). Local headers are read in file
// order, as many at a time as lie within a window of the file, so a directory of many small entries
// costs a few reads rather than one per entry; far-apart headers are still read 30 bytes each,
// never the data between them.
std::vector<std::uint64_t> dataOffsets(int fd, std::uint64_t size,
                                       std::span<const std::uint64_t> headerOffsets);

// An entry's data, decompressed (stored or deflated) and checked while it is read. The stream
// never yields more bytes than the entry's uncompressed size: data that decompresses to more or to
// fewer, or deflate data that is damaged or cut short, ends it with a format error, and data whose
// CRC-32 differs from the recorded one (0 is not tested) with a checksum error, in place of the
// end. A caller that stops at the first error therefore never takes a damaged entry for whole.
class EntryReader {
 public:
  // Finds the entry's data in fd, which is size bytes long; the file must outlive the reader.
  static Result<EntryReader> open(int fd, std::uint64_t size, const Entry& entry);
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Up to out.size() bytes; 0 once all the data has arrived and passed its checks.
  Result<std::size_t> read(std::span<char> out);

  struct State;

 private:
  explicit EntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lorn::zip
