#include "update/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

// Unix file types as the zip format stores them; they are the same on every Unix, but spelled out
// so that the meaning does not depend on the host's headers.
constexpr std::uint32_t unixTypeMask = 0170000;
constexpr std::uint32_t unixDirectory = 0040000;
constexpr std::uint32_t unixRegular = 0100000;
constexpr std::uint32_t unixSymlink = 0120000;
constexpr std::uint32_t unixBlockDevice = 0060000;
constexpr std::uint32_t unixCharDevice = 0020000;
constexpr std::uint32_t unixPipe = 0010000;
constexpr std::uint32_t unixSocket = 0140000;

enum class Kind { regular, directory, special };

struct EntryMode {
  Kind kind = Kind::regular;
  mode_t permissions = 0;
};

// What the entry is and its permissions, read the way its host system wrote its attributes.
EntryMode entryMode(const zip::Entry& e) {
  EntryMode m;
  switch (e.hostSystem()) {
    case zip::hostUnix:
    case zip::hostMacOS: {
      const std::uint32_t mode = e.unixMode();
      m.permissions = static_cast<mode_t>(mode & 0777);
      switch (mode & unixTypeMask) {
        case unixDirectory:
          m.kind = Kind::directory;
          break;
        case unixSymlink:
        case unixBlockDevice:
        case unixCharDevice:
        case unixPipe:
        case unixSocket:
          m.kind = Kind::special;
          break;
        case unixRegular:
        default:  // writers that store the permission bits alone mean a plain file
          m.kind = Kind::regular;
      }
      break;
    }
    case zip::hostMsDos:
    case zip::hostNtfs:
    case zip::hostVfat:
      if (e.externalAttributes & zip::msDosDirectory) {
        m = {Kind::directory, 0777};
      } else {
        m = {Kind::regular, 0666};
      }
      if (e.externalAttributes & zip::msDosReadOnly) m.permissions &= ~mode_t{0222};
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
// NUL would cut the name short at the system call; a newline or another control character would
// break the log line or message that names the file, and no release needs one.
bool validArchivePath(std::string_view name) {
  if (name.empty() || !validUtf8(name)) return false;
  const auto refused = [](char c) {
    return c == ':' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  };
  if (std::ranges::any_of(name, refused)) return false;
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

// Opens the folder rel below root one element at a time, each relative to the one before and
// never through a symbolic link, creating missing elements with permission 0700 when asked to.
Result<FileHandle> openFolder(int root, const std::string& rootPath, std::string_view rel,
                              bool create) {
  FileHandle current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail(Error::fromErrno("open " + rootPath));
  std::string path = rootPath;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string element(rel.substr(start, slash - start));
    start = slash + 1;
    path = joinPath(path, element);
    if (create && ::mkdirat(current.get(), element.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(Error::fromErrno("mkdir " + path));
    }
    FileHandle next(
        ::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A file or a link where a folder belongs.
      return fail(Error::fromErrno((create ? "mkdir " : "open ") + path));
    }
    current = std::move(next);
  }
  return current;
}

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
    return fail(std::string(invalidClientPath));
  }
  const Kind kind = entryMode(entry).kind;
  if (kind == Kind::special) return fail(std::string(invalidClientEntry));
  if (kind == Kind::regular && entry.uncompressedSize > maxClientFileSize) {
    return fail(std::string(invalidClientEntry));
  }
  return {};
}

Result<void> unpackFile(const ArchiveEntry& entry, const UnpackTarget& target) {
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
  auto copied = pump(
      [&reader](std::span<char> chunk) { return reader->read(chunk); },
      [fd, &target](std::span<const char> chunk) { return writeAll(fd, chunk, target.path); }, buf);
  if (!copied) return copied;
  // The file must be on the disk before its folder can be moved to the name that a launcher will
  // start: a power cut must never leave a truncated executable there.
  if (auto r = syncFile(fd, target.path); !r) return r;
  return closeFile(out, target.path);
}

Result<void> extractClient(const std::string& archive, const std::string& folder,
                           std::string_view wanted) {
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
    if (total > maxClientArchiveSize) return fail("client archive too large");
    plan.push_back({&e, bare, false});
  }

  FileHandle root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(Error::fromErrno("open " + folder));

  // Every folder that holds something new, to be flushed once all is written.
  std::set<std::string, std::less<>> folders{""};
  auto remember = [&folders](std::string_view rel) {
    for (; !rel.empty(); rel = parentOf(rel)) folders.emplace(rel);
  };
  // Entries usually come folder by folder; the last parent stays open for the next entry.
  std::string openRel;
  FileHandle openDir;
  for (const Planned& p : plan) {
    const std::string_view parent = p.directory ? p.bare : parentOf(p.bare);
    remember(parent);
    if (!openDir || openRel != parent) {
      auto dir = openFolder(root.get(), folder, parent, true);
      if (!dir) return fail(dir.error());
      openDir = std::move(*dir);
      openRel = parent;
    }
    if (p.directory) continue;
    const ArchiveEntry entry{.archive = file.get(), .archiveSize = size, .record = p.record};
    const UnpackTarget target{.folder = openDir.get(),
                              .name = std::string(lastElement(p.bare)),
                              .path = joinPath(folder, p.bare)};
    if (auto r = unpackFile(entry, target); !r) return r;
  }

  const std::string wantedPath = joinPath(folder, wanted);
  struct stat ws {};
  if (::fstatat(root.get(), std::string(wanted).c_str(), &ws, 0) != 0) {
    return fail(Error::fromErrno("stat " + wantedPath));
  }
  if (!S_ISREG(ws.st_mode)) return fail("missing launcher executable");
  // Installed, a launcher we cannot start would fail at every start with "Permission denied".
  // Only the owner's bit counts: the new launcher is started by this same user, who owns the
  // file just created, and for the owner the system looks at the owner's bits alone, whatever
  // group and others may do.
  if ((ws.st_mode & S_IXUSR) == 0) return fail("launcher executable is not executable");

  // Deepest first, so that each folder's new entries are on the disk before the entry that names
  // the folder itself in its parent.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto dir = openFolder(root.get(), folder, *it, false);
    if (!dir) return fail(dir.error());
    if (auto r = syncFile(dir->get(), joinPath(folder, *it)); !r) return r;
  }
  return {};
}

}  // namespace lorn
