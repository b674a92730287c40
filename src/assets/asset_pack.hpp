// The resource pack: a zip archive of stored entries, indexed by name so that an entry's bytes can
// be served straight from the pack file as they lie on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace lorn {

// Where one entry's data lies in the pack file.
struct AssetSlice {
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

// Entry names exactly as the archive stores them, byte for byte, with where their data lies. Built
// once, then only read, so readers on several threads need no lock. The names share one buffer and
// the table holds positions in it: a pack of 100 000 entries costs a few allocations rather than
// two per entry, which were most of the time its index took.
class AssetIndex {
 public:
  struct Item {
    std::string_view name;
    AssetSlice slice;
  };

  // Room for this many entries whose names take this many bytes in all, so that filling the index
  // moves nothing.
  void reserve(std::size_t entries, std::size_t nameBytes);
  // A name already present keeps its place and takes the new slice.
  void insertOrAssign(std::string_view name, AssetSlice slice);
  // The slice of the entry of exactly this name, or null.
  const AssetSlice* find(std::string_view name) const;
  std::size_t size() const { return slots_.size(); }
  // Every entry, in the order their names were first inserted.
  std::vector<Item> items() const;

 private:
  struct Slot {
    std::size_t nameOffset = 0;
    std::size_t nameLength = 0;
    AssetSlice slice;
  };
  std::string_view nameOf(const Slot& slot) const;
  // The table position that holds name, or the empty one where it would go.
  std::size_t position(std::string_view name, std::size_t hash) const;
  void rebuild(std::size_t capacity);

  std::string names_;
  std::vector<Slot> slots_;
  // Open addressing, probed linearly: 0 is empty, otherwise a slot's number plus one. Its size is
  // a power of two at least twice the number of slots, so a probe ends soon.
  std::vector<std::size_t> table_;
};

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
