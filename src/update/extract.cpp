#include "update/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

// Unix file types as the zip format stores them; they are the same on every Unix, but spelled out
// so that the meaning does not depend on the host's headers.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixSymlink = 0120000;
constexpr std::uint32_t kUnixBlockDevice = 0060000;
constexpr std::uint32_t kUnixCharDevice = 0020000;
constexpr std::uint32_t kUnixPipe = 0010000;
constexpr std::uint32_t kUnixSocket = 0140000;

enum class Kind { regular, directory, special };

struct EntryMode {
  Kind kind = Kind::regular;
  mode_t permissions = 0;
};

// What the entry is and its permissions, read the way its host system wrote its attributes.
EntryMode entryMode(const zip::Entry& e) {
  EntryMode m;
  switch (e.hostSystem()) {
    case zip::kHostUnix:
    case zip::kHostMacOS: {
      const std::uint32_t mode = e.unixMode();
      m.permissions = static_cast<mode_t>(mode & 0777);
      switch (mode & kUnixTypeMask) {
        case kUnixDirectory:
          m.kind = Kind::directory;
          break;
        case kUnixSymlink:
        case kUnixBlockDevice:
        case kUnixCharDevice:
        case kUnixPipe:
        case kUnixSocket:
          m.kind = Kind::special;
          break;
        case kUnixRegular:
        default:  // writers that store the permission bits alone mean a plain file
          m.kind = Kind::regular;
      }
      break;
    }
    case zip::kHostMsDos:
    case zip::kHostNtfs:
    case zip::kHostVfat:
      if (e.externalAttributes & zip::kMsDosDirectory) {
        m = {Kind::directory, 0777};
      } else {
        m = {Kind::regular, 0666};
      }
      if (e.externalAttributes & zip::kMsDosReadOnly) m.permissions &= ~mode_t{0222};
      break;
    default:
      break;
  }
  if (e.name.ends_with('/')) m.kind = Kind::directory;
  return m;
}

}  // namespace

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xbf)) return false;
    }
    i += len;
  }
  return true;
}

// ":" is a drive or stream on Windows and a separator on old macOS, "\" a separator on Windows. A
// NUL would cut the name short at the system call, so it is refused too. Other control characters
// are the publisher's to refuse (lorn-release does): the launcher names no entry in its messages,
// and a release it took before must not turn invalid.
bool validArchivePath(std::string_view name) {
  if (name.empty() || !validUtf8(name)) return false;
  if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

std::string_view parentOf(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view lastElement(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// How the unpacked tree reaches the disk. Linux flushes a whole file system in one call
// (syncfs): every file's data, every folder's entries, then the drive's cache, where a flush per
// file and per folder would each wait for the journal (tens of seconds for 30 000 small files).
// Elsewhere each file and each changed folder is handed to the drive (a plain fsync) as it is
// finished, and one full flush of the drive's cache at the end (F_FULLFSYNC on macOS, through
// syncFile's system plan) makes all of them durable together.
#ifdef __linux__
constexpr bool kFlushEachItem = false;
#else
constexpr bool kFlushEachItem = true;
#endif

// Descriptors the chain below may hold at once, well inside the usual limit of 256 (macOS) or
// 1024 (Linux) that the rest of the launcher shares.
constexpr std::size_t kMaxHeldFolders = 64;

// The folders down to the entry being unpacked, from the unpack folder (level 0) on, each opened
// relative to the one before and never through a symbolic link. Entries of a release come folder
// by folder, so the next entry mostly shares a long beginning of the chain and opens only what
// differs; entries in any other order come out the same, only with more opening. Levels below
// kMaxHeldFolders keep no descriptor except the deepest one: going back up past it opens the way
// again from the last held level, at most one step per element of the entry's name, so unpacking
// stays linear in the size of the archive's names whatever their depth and order.
class FolderChain {
 public:
  FolderChain(FileHandle root, std::string rootPath) : path_(std::move(rootPath)) {
    levels_.push_back({path_.size(), std::move(root), false});
  }

  int root() const { return levels_.front().fd.get(); }

  // The folder rel (a valid archive path, or empty for the unpack folder), created with
  // permission 0700 where missing. The descriptor stays valid until the next call.
  Result<int> enter(std::string_view rel) {
    const std::size_t common = sharedLevels(rel);
    if (auto r = leaveTo(common); !r) return fail(r.error());
    // The deepest shared level may have lost its descriptor on the way down; open the way again
    // from the last level that kept one.
    std::size_t held = common - 1;
    while (!levels_[held].fd) --held;
    for (std::size_t i = held + 1; i < common; ++i) {
      auto fd = descend(i - 1, elementOf(i), false);
      if (!fd) return fail(fd.error());
      levels_[i].fd = std::move(*fd);
      if (auto r = release(i - 1); !r) return fail(r.error());
    }
    std::size_t start = relEnd(common - 1);
    if (start > 0) ++start;  // past the "/"
    while (start < rel.size()) {
      std::size_t slash = rel.find('/', start);
      if (slash == std::string_view::npos) slash = rel.size();
      if (auto r = push(rel.substr(start, slash - start)); !r) return fail(r.error());
      start = slash + 1;
    }
    return levels_.back().fd.get();
  }

  // Notes a new name in the folder last entered, to be flushed with it.
  void touched() { levels_.back().dirty = true; }

  // The path of the folder last entered, for messages.
  std::string_view path() const { return path_; }

  // Leaves every folder but the unpack folder, flushing those that changed where kFlushEachItem.
  Result<void> leaveAll() { return leaveTo(1); }

 private:
  struct Level {
    std::size_t end;  // where the level's path ends in path_
    FileHandle fd;    // empty for a level between kMaxHeldFolders and the deepest
    bool dirty;       // holds a name created since it was opened
  };

  // Where level i ends in rel (0 for the unpack folder).
  std::size_t relEnd(std::size_t i) const {
    return i == 0 ? 0 : levels_[i].end - levels_.front().end - 1;
  }

  std::string_view elementOf(std::size_t i) const {
    const std::size_t from = levels_[i - 1].end + 1;
    return std::string_view(path_).substr(from, levels_[i].end - from);
  }

  // How many levels, the unpack folder included, rel has in common with the chain.
  std::size_t sharedLevels(std::string_view rel) const {
    const std::string_view chain = std::string_view(path_).substr(levels_.front().end);
    // chain is "" or "/a/b"; compare it with "/" + rel without building that string.
    std::size_t same = 0;  // characters of rel equal to chain's after its leading "/"
    if (!chain.empty()) {
      const std::string_view mine = chain.substr(1);
      while (same < mine.size() && same < rel.size() && mine[same] == rel[same]) ++same;
    }
    std::size_t common = 1;
    while (common < levels_.size()) {
      const std::size_t end = relEnd(common);
      if (end > same || (end < rel.size() && rel[end] != '/')) break;
      ++common;
    }
    return common;
  }

  // Opens the element below level parent, without following a link, creating it first when
  // create is set (an existing folder is fine).
  Result<FileHandle> descend(std::size_t parent, std::string_view element, bool create) {
    const int at = levels_[parent].fd.get();
    const std::string name(element);
    if (create) {
      if (::mkdirat(at, name.c_str(), 0700) == 0) {
        levels_[parent].dirty = true;
      } else if (errno != EEXIST) {
        return fail(Error::fromErrno("mkdir " + joinPath(levelPath(parent), element)));
      }
    }
    FileHandle fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // A file or a link where a folder belongs.
      return fail(
          Error::fromErrno((create ? "mkdir " : "open ") + joinPath(levelPath(parent), element)));
    }
    return fd;
  }

  std::string_view levelPath(std::size_t i) const {
    return std::string_view(path_).substr(0, levels_[i].end);
  }

  // Adds element below the deepest level.
  Result<void> push(std::string_view element) {
    const std::size_t parent = levels_.size() - 1;
    auto fd = descend(parent, element, true);
    if (!fd) return fail(fd.error());
    path_ += '/';
    path_ += element;
    levels_.push_back({path_.size(), std::move(*fd), false});
    return release(parent);
  }

  // Closes level i's descriptor when the chain may not hold it, flushing it first if it changed.
  Result<void> release(std::size_t i) {
    if (i < kMaxHeldFolders || i + 1 == levels_.size() || !levels_[i].fd) return {};
    return close(i);
  }

  Result<void> close(std::size_t i) {
    Level& level = levels_[i];
    if (kFlushEachItem && level.dirty) {
      if (auto r = syncFile(level.fd.get(), levelPath(i), kPosixSyncPlan); !r) return r;
    }
    level.dirty = false;
    level.fd.reset();  // a folder opened for reading has nothing for close to report
    return {};
  }

  // Drops the levels from keep on, deepest first.
  Result<void> leaveTo(std::size_t keep) {
    while (levels_.size() > keep) {
      if (levels_.back().fd) {
        if (auto r = close(levels_.size() - 1); !r) return r;
      }
      levels_.pop_back();
    }
    path_.resize(levels_.back().end);
    return {};
  }

  std::string path_;  // the unpack folder's path, then "/" and each level's element
  std::vector<Level> levels_;
};

struct Planned {
  const zip::Entry* record;
  std::string_view bare;  // the name without its trailing "/"
  bool directory;
};

}  // namespace

Result<void> checkClientEntry(const zip::Entry& entry, std::string_view prefix) {
  std::string_view bare = entry.name;
  if (bare.ends_with('/')) bare.remove_suffix(1);
  if (!entry.name.starts_with(prefix) || !validArchivePath(bare)) {
    return fail(ErrorKind::path, std::string(kInvalidClientPath));
  }
  const Kind kind = entryMode(entry).kind;
  if (kind == Kind::special) return fail(ErrorKind::path, std::string(kInvalidClientEntry));
  if (kind == Kind::regular && entry.uncompressedSize > kMaxClientFileSize) {
    return fail(ErrorKind::size, std::string(kInvalidClientEntry));
  }
  return {};
}

Result<void> unpackFile(const ArchiveEntry& entry, const UnpackTarget& target, const Context& ctx) {
  auto reader = zip::EntryReader::open(entry.archive, entry.archiveSize, *entry.record);
  if (!reader) return fail(reader.error());
  const mode_t mode = 0600 | (entryMode(*entry.record).permissions & 0111);
  // O_EXCL refuses an existing name, link or not, so a second entry of the same name fails and a
  // planted link is never followed.
  FileHandle out(::openat(target.folder, target.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(Error::fromErrno("open " + target.path));

  std::vector<char> buf(64 * 1024);
  const int fd = out.get();
  // A file of gigabytes takes seconds: the run may end between two of its chunks.
  auto copied = pump([&reader](std::span<char> chunk) { return reader->read(chunk); },
                     [fd, &target, &ctx](std::span<const char> chunk) -> Result<void> {
                       if (ctx.done()) return fail(ctx.err());
                       return writeAll(fd, chunk, target.path);
                     },
                     buf);
  if (!copied) return copied;
  if (kFlushEachItem) {
    if (auto r = syncFile(fd, target.path, kPosixSyncPlan); !r) return r;
  }
  return closeFile(out, target.path);
}

namespace {

// Flushes everything written below the unpack folder to the disk, as kFlushEachItem describes.
Result<void> flushTree(int root, const std::string& path) {
#ifdef __linux__
  // Since Linux 5.8 syncfs also reports a failed write-back of the file system.
  if (::syncfs(root) != 0) return fail(Error::fromErrno("sync " + path));
  return {};
#else
  return syncFile(root, path);
#endif
}

}  // namespace

Result<void> extractClient(const std::string& archive, const std::string& folder,
                           std::string_view wanted, const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(Error::fromErrno("open " + archive));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::fromErrno("stat " + archive));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto entries = zip::readDirectory(file.get(), size);
  if (!entries) return fail(entries.error());

  const std::string prefix = std::string(wanted.substr(0, wanted.find('/'))) + "/";

  // Every name, kind and size is judged before the first byte is written, so an archive that
  // will be refused never fills the disk on its way to the refusal.
  std::vector<Planned> plan;
  plan.reserve(entries->size());
  std::uint64_t total = 0;
  for (const zip::Entry& e : *entries) {
    if (auto r = checkClientEntry(e, prefix); !r) return r;
    std::string_view bare = e.name;
    if (bare.ends_with('/')) bare.remove_suffix(1);
    if (entryMode(e).kind == Kind::directory) {
      plan.push_back({&e, bare, true});
      continue;
    }
    total += e.uncompressedSize;  // each term is at most 2^31: no overflow
    if (total > kMaxClientArchiveSize) return fail(ErrorKind::size, "client archive too large");
    plan.push_back({&e, bare, false});
  }

  FileHandle root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(Error::fromErrno("open " + folder));
  FolderChain chain(std::move(root), folder);
  for (const Planned& p : plan) {
    if (ctx.done()) return fail(ctx.err());
    auto dir = chain.enter(p.directory ? p.bare : parentOf(p.bare));
    if (!dir) return fail(dir.error());
    if (p.directory) continue;
    const ArchiveEntry entry{.archive = file.get(), .archiveSize = size, .record = p.record};
    const UnpackTarget target{.folder = *dir,
                              .name = std::string(lastElement(p.bare)),
                              .path = joinPath(chain.path(), lastElement(p.bare))};
    chain.touched();
    if (auto r = unpackFile(entry, target, ctx); !r) return r;
  }
  if (auto r = chain.leaveAll(); !r) return r;

  const std::string wantedPath = joinPath(folder, wanted);
  struct stat ws {};
  if (::fstatat(chain.root(), std::string(wanted).c_str(), &ws, 0) != 0) {
    return fail(Error::fromErrno("stat " + wantedPath));
  }
  if (!S_ISREG(ws.st_mode)) return fail(ErrorKind::format, "missing launcher executable");
  // Installed, a launcher we cannot start would fail at every start with "Permission denied".
  // Only the owner's bit counts: the new launcher is started by this same user, who owns the
  // file just created, and for the owner the system looks at the owner's bits alone, whatever
  // group and others may do.
  if ((ws.st_mode & S_IXUSR) == 0)
    return fail(ErrorKind::path, "launcher executable is not executable");

  if (ctx.done()) return fail(ctx.err());
  return flushTree(chain.root(), folder);
}

}  // namespace lorn
