// Unpacking a launcher release archive under strict rules on entry names, kinds and sizes.
//
// The archive comes from the network and is trusted only as far as its digest: its names could
// still climb out of the unpack folder, its entries could be links or devices, and its sizes could
// fill the disk. Nothing here ever writes outside the unpack folder: every folder on the way to a
// file is opened relative to the one before without following links, and files are created
// exclusively, so not even a link planted in the folder by someone else can redirect a write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "assets/zip.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace lorn {

// Largest file a release may hold, and largest sum of its files.
inline constexpr std::uint64_t kMaxClientFileSize = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kMaxClientArchiveSize = std::uint64_t{1} << 32;

// The launcher's texts for an entry it refuses by its name, and by its kind or size.
inline constexpr std::string_view kInvalidClientPath = "invalid client archive path";
inline constexpr std::string_view kInvalidClientEntry = "invalid client archive entry";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

// A relative slash-separated name that stays inside its starting folder on every system an archive
// might be unpacked on: strict UTF-8, no empty, "." or ".." element, no leading or trailing "/",
// neither ":" nor a backslash, and no NUL.
bool validArchivePath(std::string_view name);

// Judges one entry by its name, kind and size alone, as extractClient judges every entry before it
// writes anything: kInvalidClientPath for a name outside prefix ("Merva-Online/") or against
// validArchivePath (a folder's trailing "/" aside), kInvalidClientEntry for a link, a device or a
// file larger than kMaxClientFileSize.
Result<void> checkClientEntry(const zip::Entry& entry, std::string_view prefix);

// Unpacks the archive into folder, which must exist. wanted is the executable's path relative to
// folder ("Merva-Online/launcher-intel"); its first element, with "/", is the one prefix every
// entry name must begin with. The executable must be a regular file, executable by its owner,
// when all is unpacked. On success every unpacked file and folder has been flushed to disk, so
// the caller may move folder into place. The work is linear in the size of the entries' names,
// whatever their depth or order, and holds a bounded number of descriptors. Once ctx is done it
// stops between entries (or between chunks of a large one) with ctx.err(), leaving what it
// unpacked so far inside folder for the caller to remove.
Result<void> extractClient(const std::string& archive, const std::string& folder,
                           std::string_view wanted, const Context& ctx = Context());

// One entry of an open archive.
struct ArchiveEntry {
  int archive = -1;  // the archive file, open for reading
  std::uint64_t archiveSize = 0;
  const zip::Entry* record = nullptr;
};

// Where an entry goes: a new name inside a folder held open, and its path for messages.
struct UnpackTarget {
  int folder = -1;
  std::string name;
  std::string path;
};

// Creates the target exclusively with permission 0600 plus the entry's execute bits and fills it
// with the entry's checked data, stopping with ctx.err() between chunks once ctx is done. The data
// reaches the disk only with extractClient's flush of the whole folder. A file left behind by a
// failure is the caller's to remove (it lies in the unpack folder).
Result<void> unpackFile(const ArchiveEntry& entry, const UnpackTarget& target,
                        const Context& ctx = Context());

}  // namespace lorn
