#include "assets/asset_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "assets/zip.hpp"
#include "base/log.hpp"

namespace lorn {

namespace {

const char* const invalidPack = "invalid game asset pack";

}  // namespace

std::string_view AssetIndex::nameOf(const Slot& slot) const {
  return std::string_view(names_).substr(slot.nameOffset, slot.nameLength);
}

std::size_t AssetIndex::position(std::string_view name, std::size_t hash) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::size_t entry = table_[at];
    if (entry == 0 || nameOf(slots_[entry - 1]) == name) return at;
  }
}

void AssetIndex::rebuild(std::size_t capacity) {
  std::size_t size = 16;
  while (size < capacity * 2) size *= 2;
  if (size <= table_.size()) return;
  table_.assign(size, 0);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const std::string_view name = nameOf(slots_[i]);
    table_[position(name, std::hash<std::string_view>{}(name))] = i + 1;
  }
}

void AssetIndex::reserve(std::size_t entries, std::size_t nameBytes) {
  names_.reserve(nameBytes);
  slots_.reserve(entries);
  rebuild(entries);
}

void AssetIndex::insertOrAssign(std::string_view name, AssetSlice slice) {
  if (table_.size() < (slots_.size() + 1) * 2) rebuild(slots_.size() + 1);
  const std::size_t at = position(name, std::hash<std::string_view>{}(name));
  if (table_[at] != 0) {
    slots_[table_[at] - 1].slice = slice;
    return;
  }
  slots_.push_back(Slot{names_.size(), name.size(), slice});
  names_.append(name);
  table_[at] = slots_.size();
}

const AssetSlice* AssetIndex::find(std::string_view name) const {
  if (table_.empty()) return nullptr;
  const std::size_t entry = table_[position(name, std::hash<std::string_view>{}(name))];
  return entry == 0 ? nullptr : &slots_[entry - 1].slice;
}

std::vector<AssetIndex::Item> AssetIndex::items() const {
  std::vector<Item> out;
  out.reserve(slots_.size());
  for (const Slot& slot : slots_) out.push_back(Item{nameOf(slot), slot.slice});
  return out;
}

Result<AssetIndex> indexAssetPack(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat"));
  const std::int64_t length = st.st_size;
  const auto size = static_cast<std::uint64_t>(length);

  // Only what the index needs of each entry, with the names back to back in one buffer: the whole
  // directory held as entries took three times the memory, and faulting it in most of the time.
  struct Record {
    std::size_t nameOffset;
    std::size_t nameLength;
    std::uint64_t dataSize;
    bool stored;
  };
  std::vector<Record> records;
  std::vector<std::uint64_t> headerOffsets;
  std::string names;
  auto walked = zip::forEachEntry(fd, size, [&](const zip::Entry& entry) -> Result<void> {
    records.push_back(Record{names.size(), entry.name.size(), entry.uncompressedSize,
                             entry.method == zip::kMethodStored});
    headerOffsets.push_back(entry.localHeaderOffset);
    names.append(entry.name);
    return {};
  });
  if (!walked) return fail(walked.error());

  AssetIndex index;
  index.reserve(records.size(), names.size());
  // Entry by entry, in directory order, so that the error reported is the first entry's that
  // fails; a bad local header is the archive's fault and keeps the reader's error.
  const std::vector<std::uint64_t> starts = zip::dataOffsets(fd, size, headerOffsets);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    Result<std::uint64_t> start = starts[i];
    // The header could not be taken from the window; reading it alone tells why.
    if (*start == zip::kNoDataOffset) start = zip::dataOffset(fd, size, headerOffsets[i]);
    if (!start) return fail(start.error());
    // The asset server sends entry bytes as they lie in the file: only stored entries can be
    // served that way.
    if (!record.stored) return fail(ErrorKind::format, invalidPack);
    // dataOffset is at most the file's length plus two 16-bit lengths, so it fits; a size of 2^63
    // or more turns negative here and is refused with the rest.
    const auto offset = static_cast<std::int64_t>(*start);
    const auto entrySize = static_cast<std::int64_t>(record.dataSize);
    if (entrySize < 0 || offset < 0 || entrySize > length - offset)
      return fail(ErrorKind::format, invalidPack);
    // A later entry of the same name replaces the earlier one.
    index.insertOrAssign(std::string_view(names).substr(record.nameOffset, record.nameLength),
                         AssetSlice{offset, entrySize});
  }
  return index;
}

Result<AssetPack> openAssetPack(const std::string& path) {
  // Without O_NONBLOCK a FIFO at the pack's path would hang the opener until a writer appears; a
  // regular file reads the same either way.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(Error::fromErrno("open " + path));
  auto index = indexAssetPack(file.get());
  if (!index) return fail(index.error());
  return AssetPack{std::move(file), std::move(*index)};
}

std::shared_ptr<const AssetPack> loadAssetPack(const std::string& path) {
  auto pack = openAssetPack(path);
  if (!pack) {
    if (!pack.error().is(std::errc::no_such_file_or_directory)) {
      logLine("Could not open game assets: " + pack.error().message());
    }
    return nullptr;
  }
  return std::make_shared<const AssetPack>(std::move(*pack));
}

}  // namespace lorn
