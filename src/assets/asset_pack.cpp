#include "assets/asset_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "assets/zip.hpp"
#include "base/log.hpp"

namespace lorn {

namespace {

const char* const invalidPack = "invalid game asset pack";

}  // namespace

Result<AssetIndex> indexAssetPack(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat"));
  const std::int64_t length = st.st_size;
  const auto size = static_cast<std::uint64_t>(length);

  auto entries = zip::readDirectory(fd, size);
  if (!entries) return fail(entries.error());

  AssetIndex index;
  index.reserve(entries->size());
  // Entry by entry, in directory order, so that the error reported is the first entry's that
  // fails; a bad local header is the archive's fault and keeps the reader's error.
  const std::vector<std::uint64_t> starts = zip::dataOffsets(fd, size, *entries);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    zip::Entry& entry = (*entries)[i];
    Result<std::uint64_t> start = starts[i];
    // The header could not be taken from the window; reading it alone tells why.
    if (*start == zip::noDataOffset) start = zip::dataOffset(fd, size, entry);
    if (!start) return fail(start.error());
    // The asset server sends entry bytes as they lie in the file: only stored entries can be
    // served that way.
    if (entry.method != zip::methodStored) return fail(invalidPack);
    // dataOffset is at most the file's length plus two 16-bit lengths, so it fits; a size of 2^63
    // or more turns negative here and is refused with the rest.
    const auto offset = static_cast<std::int64_t>(*start);
    const auto entrySize = static_cast<std::int64_t>(entry.uncompressedSize);
    if (entrySize < 0 || offset < 0 || entrySize > length - offset) return fail(invalidPack);
    // A later entry of the same name replaces the earlier one.
    index.insert_or_assign(std::move(entry.name), AssetSlice{offset, entrySize});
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
