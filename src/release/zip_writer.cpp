#include "release/zip_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "assets/zip.hpp"
#include "base/files.hpp"
#include "base/scope_exit.hpp"

namespace lorn::zip {

namespace {

// Made by Unix, so that readers take the upper half of the external attributes as its mode;
// version 2.0, the level of deflate and folders.
constexpr std::uint16_t kVersionMadeBy = (kHostUnix << 8) | 20;
constexpr std::uint16_t kVersionNeeded = 20;
// Names are UTF-8, and the flag says so to readers that would take them as code page 437.
constexpr std::uint16_t kUtf8Names = 0x0800;
// 1 January 2020, 00:00:00, in MS-DOS form: every entry the same, whatever the files' own times.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;
// Without zip64 every size and offset is a 32-bit field, and 0xffffffff means "see zip64".
constexpr std::uint64_t kLargest32 = 0xfffffffe;
constexpr std::size_t kChunk = 1 << 20;

Error tooLarge() { return Error(ErrorKind::size, "zip: archive too large without zip64"); }

}  // namespace

Result<void> Writer::write(std::string_view bytes) {
  if (auto r = writeAll(fd_, bytes, "archive"); !r) return r;
  offset_ += bytes.size();
  return {};
}

Result<Writer::Written> Writer::begin(std::string_view name, std::uint32_t unixMode,
                                      std::uint16_t method) {
  if (name.empty() || name.size() > 0xffff) return fail(ErrorKind::path, "zip: invalid entry name");
  if (records_.size() >= 0xffff || offset_ > kLargest32) return fail(tooLarge());
  Written r;
  r.name = std::string(name);
  r.method = method;
  r.unixMode = unixMode;
  r.headerOffset = offset_;
  // The CRC and the sizes are known once the data is written; end() puts them in.
  std::string header;
  put32(header, kLocalSignature);
  put16(header, kVersionNeeded);
  put16(header, kUtf8Names);
  put16(header, method);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, 0);
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header += name;
  if (auto w = write(header); !w) return fail(w.error());
  return r;
}

Result<void> Writer::end(Written r) {
  if (r.storedSize > kLargest32 || r.size > kLargest32) return fail(tooLarge());
  std::string fields;
  put32(fields, r.crc);
  put32(fields, static_cast<std::uint32_t>(r.storedSize));
  put32(fields, static_cast<std::uint32_t>(r.size));
  std::size_t done = 0;
  while (done < fields.size()) {
    const ssize_t n = ::pwrite(fd_, fields.data() + done, fields.size() - done,
                               static_cast<off_t>(r.headerOffset + 14 + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::fromErrno("write archive"));
    done += static_cast<std::size_t>(n);
  }
  records_.push_back(std::move(r));
  return {};
}

Result<void> Writer::addFile(std::string_view name, mode_t mode, int source, bool deflate) {
  auto r = begin(name, S_IFREG | (mode & 07777), deflate ? kMethodDeflated : kMethodStored);
  if (!r) return fail(r.error());
  const auto in = std::make_unique_for_overwrite<char[]>(kChunk);
  const auto out = std::make_unique_for_overwrite<char[]>(kChunk);
  z_stream z{};
  // Raw deflate (negative window bits): the zip entry carries no zlib header.
  if (deflate &&
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(ErrorKind::system, "zip: deflate: out of memory");
  }
  const ScopeExit endDeflate([&z, deflate] {
    if (deflate) deflateEnd(&z);
  });
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    const ssize_t n = ::read(source, in.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + std::string(name)));
    const auto got = static_cast<std::size_t>(n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.get()), static_cast<uInt>(got));
    r->size += got;
    if (!deflate) {
      if (auto w = write(std::string_view(in.get(), got)); !w) return w;
      r->storedSize += got;
    } else {
      z.next_in = reinterpret_cast<Bytef*>(in.get());
      z.avail_in = static_cast<uInt>(got);
      const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
      int status = Z_OK;
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.get());
        z.avail_out = static_cast<uInt>(kChunk);
        status = ::deflate(&z, flush);
        if (status == Z_STREAM_ERROR) return fail(ErrorKind::other, "zip: deflate failed");
        const std::size_t produced = kChunk - z.avail_out;
        if (auto w = write(std::string_view(out.get(), produced)); !w) return w;
        r->storedSize += produced;
      } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    if (got == 0) break;
  }
  r->crc = static_cast<std::uint32_t>(crc);
  return end(std::move(*r));
}

Result<void> Writer::addBytes(std::string_view name, std::uint32_t unixMode,
                              std::string_view bytes) {
  auto r = begin(name, unixMode, kMethodStored);
  if (!r) return fail(r.error());
  if (auto w = write(bytes); !w) return w;
  r->crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                            reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
  r->size = r->storedSize = bytes.size();
  return end(std::move(*r));
}

Result<void> Writer::addFolder(std::string_view name, mode_t mode) {
  if (name.empty() || name.back() != '/')
    return fail(ErrorKind::path, "zip: a folder's name ends in \"/\"");
  return addBytes(name, S_IFDIR | (mode & 07777), {});
}

Result<void> Writer::addLink(std::string_view name, std::string_view target) {
  return addBytes(name, S_IFLNK | 0777, target);
}

Result<void> Writer::finish() {
  if (offset_ > kLargest32) return fail(tooLarge());
  const std::uint64_t directoryStart = offset_;
  std::string directory;
  for (const Written& r : records_) {
    put32(directory, kCentralSignature);
    put16(directory, kVersionMadeBy);
    put16(directory, kVersionNeeded);
    put16(directory, kUtf8Names);
    put16(directory, r.method);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, r.crc);
    put32(directory, static_cast<std::uint32_t>(r.storedSize));
    put32(directory, static_cast<std::uint32_t>(r.size));
    put16(directory, static_cast<std::uint16_t>(r.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // Readers that know only MS-DOS attributes still see a folder as one.
    put32(directory, (r.unixMode << 16) | (S_ISDIR(r.unixMode) ? kMsDosDirectory : 0));
    put32(directory, static_cast<std::uint32_t>(r.headerOffset));
    directory += r.name;
  }
  const std::uint64_t directorySize = directory.size();
  if (directoryStart + directorySize > kLargest32) return fail(tooLarge());
  put32(directory, kEndSignature);
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, static_cast<std::uint16_t>(records_.size()));
  put16(directory, static_cast<std::uint16_t>(records_.size()));
  put32(directory, static_cast<std::uint32_t>(directorySize));
  put32(directory, static_cast<std::uint32_t>(directoryStart));
  put16(directory, 0);
  return write(directory);
}

}  // namespace lorn::zip
