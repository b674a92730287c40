// The resource pack: a zip archive of stored entries, indexed by name so that an entry's bytes can
// be served straight from the pack file as they lie on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace lorn {

// Where one entry's data lies in the pack file.
struct AssetSlice {
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

// Entry names exactly as the archive stores them, byte for byte.
using AssetIndex = std::unordered_map<std::string, AssetSlice>;

// An opened pack. The index is built before the pack is shared and only read afterwards; entry
// data is read with positional reads on file, so readers on several threads need no lock.
struct AssetPack {
  FileHandle file;
  AssetIndex index;
};

// The index of the pack open at fd, or why the pack cannot be served. Reads only the directory and
// the entries' local headers (many at a time where they lie close together), and never moves fd's
// read position.
Result<AssetIndex> indexAssetPack(int fd);

// Opens the path read-only and indexes it; on failure no file stays open.
Result<AssetPack> openAssetPack(const std::string& path);

// The pack at path, or none: silently when there is no file, with the log line
// "Could not open game assets: ..." for any other failure.
std::shared_ptr<const AssetPack> loadAssetPack(const std::string& path);

}  // namespace lorn
