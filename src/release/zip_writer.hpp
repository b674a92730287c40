// Writing zip archives that any reader, and above all the launcher's own, takes as they are meant:
// names byte for byte, Unix modes in the external attributes (host Unix), and nothing that changes
// from one run to the next (a fixed time stamp, entries in the order given), so that the same
// input always gives the same bytes and the same digest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace lorn::zip {

class Writer {
 public:
  // Writes to fd from its start; fd must be a new, empty, seekable file open for reading and
  // writing (each local header is completed once its data is written).
  explicit Writer(int fd) : fd_(fd) {}

  // A regular file's bytes, read from source to its end; deflated or stored. Deflate runs at
  // zlib's default level: on the 41 MB launcher the best level took 3.5 times as long (6.8 s
  // against 1.9 s) for an archive 0.3 % smaller. mode is the permission bits only.
  Result<void> addFile(std::string_view name, mode_t mode, int source, bool deflate);
  // A folder: the name ends in "/".
  Result<void> addFolder(std::string_view name, mode_t mode);
  // A symbolic link to target, as Unix zip tools store one (the target as the data).
  Result<void> addLink(std::string_view name, std::string_view target);
  // Raw bytes as an entry of the given full Unix mode (type bits included); for what the others
  // do not cover.
  Result<void> addBytes(std::string_view name, std::uint32_t unixMode, std::string_view bytes);

  // The central directory and its end; the archive is whole after it. Archives that would need
  // zip64 (4 GiB, 65 535 entries) are refused.
  Result<void> finish();

  // One entry as written; its stored bytes lie at dataOffset().
  struct Written {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t storedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t unixMode = 0;
    std::uint64_t headerOffset = 0;
    // The local header is 30 bytes and the name, with no extra field.
    std::uint64_t dataOffset() const { return headerOffset + 30 + name.size(); }
  };
  // Every entry, in the order written.
  const std::vector<Written>& written() const { return records_; }

 private:
  Result<Written> begin(std::string_view name, std::uint32_t unixMode, std::uint16_t method);
  Result<void> end(Written record);
  Result<void> write(std::string_view bytes);

  int fd_;
  std::uint64_t offset_ = 0;
  std::vector<Written> records_;
};

}  // namespace lorn::zip
