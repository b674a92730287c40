#include "update/patch_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "base/digest.hpp"
#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "http/client.hpp"

namespace lorn {

namespace {

constexpr std::size_t kChunk = 32 * 1024;
constexpr std::string_view kClientFolder = "Merva-AIR";
constexpr std::string_view kProgramName = "Play.exe";
constexpr std::string_view kGameProgram = "Game.exe";

// Removes the staging folder on every way out; after the move it names nothing and this does
// nothing.
struct StagingGuard {
  std::string path;
  ~StagingGuard() { (void)removeAll(path); }
};

Result<void> writeAll(int fd, std::span<const char> bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write " + what));
    if (n == 0) {
      return fail(Error::fromSystem(std::make_error_code(std::errc::io_error), "write " + what));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> readFd(int fd, std::span<char> out, const std::string& what) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::fromErrno("read " + what));
  }
}

// Moves the finished client into place without ever replacing what is there: rename(2) alone
// would swap it onto an empty folder at the target.
Result<void> moveNoReplace(const std::string& from, const std::string& to) {
  const std::string what = "rename " + from + " " + to;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::fromErrno(what));
  // A file system without the no-replace flag: refuse an existing target ourselves.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    return fail(Error::fromSystem(std::make_error_code(std::errc::file_exists), what));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::fromErrno(what));
  return {};
}

// ---- file-name patterns: "*", "?", "[...]" and "\" within one path element --------------------

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The matches of one pattern element among the entries of dir, sorted by name. Like the usual
// glob of other tools here, "." and ".." are never entries, but other dot-names are.
void globDir(const std::string& dir, const std::string& element, std::vector<std::string>& out) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (::fnmatch(element.c_str(), e->d_name, 0) == 0) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out.push_back(joinPath(dir, n));
}

std::vector<std::string> glob(const std::string& pattern) {
  if (!hasMeta(pattern)) {
    struct stat st {};
    if (::lstat(pattern.c_str(), &st) != 0) return {};
    return {pattern};
  }
  std::string dir, element;
  if (auto slash = pattern.rfind('/'); slash == std::string::npos) {
    dir = ".";
    element = pattern;
  } else {
    dir = slash == 0 ? "/" : pattern.substr(0, slash);
    element = pattern.substr(slash + 1);
  }
  std::vector<std::string> out;
  if (!hasMeta(dir)) {
    globDir(dir, element, out);
    return out;
  }
  if (dir == pattern) return {};
  for (const auto& d : glob(dir)) globDir(d, element, out);
  return out;
}

// ---- readers over a ranged response ----------------------------------------------------------

// At most `left` bytes of the body, each counted into the progress writer as it is read.
class CountedRange {
 public:
  CountedRange(http::Response& body, std::int64_t limit, updateProgress& progress)
      : body_(body), left_(limit), progress_(progress) {}

  Result<std::size_t> read(std::span<char> out) {
    if (left_ <= 0) return 0;
    if (static_cast<std::int64_t>(out.size()) > left_) {
      out = out.first(static_cast<std::size_t>(left_));
    }
    auto n = body_.read(out);
    if (!n) return n;
    left_ -= static_cast<std::int64_t>(*n);
    progress_.Write(std::span<const char>(out.data(), *n));
    return n;
  }

 private:
  http::Response& body_;
  std::int64_t left_;
  updateProgress& progress_;
};

// Raw DEFLATE (no zlib or gzip wrapper) over another reader.
class Inflater {
 public:
  explicit Inflater(PatchReader source) : source_(std::move(source)) {
    ok_ = ::inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) ::inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Result<std::size_t> read(std::span<char> out) {
    if (!ok_) return fail(Error("inflate: cannot initialise"));
    if (ended_ || out.empty()) return 0;
    for (;;) {
      if (z_.avail_in == 0 && !sourceEnded_) {
        auto n = source_(std::span<char>(in_.data(), in_.size()));
        if (!n) return fail(n.error());
        if (*n == 0) sourceEnded_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), kChunk));
      const uInt room = z_.avail_out;
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(Error(std::string("inflate: ") + (z_.msg ? z_.msg : "corrupt data")));
      }
      if (produced > 0) return produced;
      if (z_.avail_in == 0 && sourceEnded_) {
        return fail(Error("inflate: unexpected end of compressed data"));
      }
    }
  }

 private:
  PatchReader source_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool sourceEnded_ = false;
  std::array<char, kChunk> in_{};
};

// Adds the owner's execute bit to the open file and nothing else, whatever the creation mask left.
Result<void> addOwnerExecute(int fd, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat " + what));
  if (::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0) {
    return fail(Error::fromErrno("chmod " + what));
  }
  return {};
}

}  // namespace

// ---- the steps ----------------------------------------------------------------------------------

bool isClientProgram(const patchFile& entry) { return patchLowerCase(entry.Path) == "play.exe"; }

Result<void> writeVerified(const std::string& dest, const PatchReader& reader,
                           const patchFile& entry) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open " + dest));
  // Closed here on every way out; the normal path closes it itself to see the close error.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  Sha256 sha;
  std::int64_t copied = 0;
  // One byte beyond Size is enough to tell surplus data.
  std::int64_t left = entry.Size + 1;
  std::array<char, kChunk> buf;
  Result<void> result;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), left));
    auto n = reader(std::span<char>(buf.data(), want));
    if (!n) {
      result = fail(n.error());
      break;
    }
    if (*n == 0) break;
    std::span<const char> chunk(buf.data(), *n);
    if (auto w = writeAll(fd, chunk, dest); !w) {
      result = w;
      break;
    }
    sha.update(chunk);
    copied += static_cast<std::int64_t>(*n);
    left -= static_cast<std::int64_t>(*n);
  }
  const bool right = result && copied == entry.Size && sha.hexDigest() == entry.SHA256;
  // Only verified content may become runnable, and only by the owner: the program is started as
  // this user, and nobody else gains any access to it.
  if (right && isClientProgram(entry)) result = addOwnerExecute(fd, dest);
  // Only a file that counts is flushed: the client is moved into place as a whole later, and it
  // must be on the disk by then.
  if (right && result) result = syncFile(fd, dest);
  if (::close(std::exchange(fd, -1)) != 0 && result) {
    result = fail(Error::fromErrno("close " + dest));
  }
  if (result && !right) result = fail("incorrect contents of " + entry.Path);
  if (!result) ::unlink(dest.c_str());
  return result;
}

bool useGameFile(const std::string& dest, const std::vector<std::string>& candidates,
                 const patchFile& entry) {
  for (const auto& folder : candidates) {
    const std::string source = joinPath(folder, entry.Path);
    // Non-blocking and checked on the open file: a FIFO planted at the path must not hang the
    // run, and the size is the size of what is actually read.
    FileHandle file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) continue;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.Size) {
      continue;
    }
    PatchReader read = [&](std::span<char> out) { return readFd(file.get(), out, source); };
    if (writeVerified(dest, read, entry)) return true;
  }
  return false;
}

Result<void> fetchPatchFile(const Context& ctx, http::Client& client, const std::string& archiveUrl,
                            const std::string& dest, updateProgress& progress,
                            std::int64_t archiveSize, const patchFile& entry) {
  if (entry.Packed == 0) {
    return writeVerified(
        dest, [](std::span<char>) -> Result<std::size_t> { return 0; }, entry);
  }
  const std::int64_t last = entry.Offset + entry.Packed - 1;
  http::ClientRequest request{
      .url = archiveUrl,
      .headers = {{"Range", "bytes=" + std::to_string(entry.Offset) + "-" + std::to_string(last)},
                  // The stored bytes exactly as they lie in the archive, never re-encoded.
                  {"Accept-Encoding", "identity"}},
  };
  auto response = client.get(ctx, request);
  if (!response) return fail(response.error());
  http::Response& body = **response;
  const std::string expected = "bytes " + std::to_string(entry.Offset) + "-" +
                               std::to_string(last) + "/" + std::to_string(archiveSize);
  // Anything but this exact range of this exact archive would put other bytes into the file.
  if (body.status() != 206 || body.header("Content-Range") != expected) {
    return fail("incorrect update response for " + entry.Path);
  }
  CountedRange range(body, entry.Packed, progress);
  PatchReader stored = [&](std::span<char> out) { return range.read(out); };
  if (entry.Method != 8) return writeVerified(dest, stored, entry);
  Inflater inflater(stored);
  return writeVerified(
      dest, [&](std::span<char> out) { return inflater.read(out); }, entry);
}

std::vector<std::string> gameFolders(const std::string& folder, std::string_view pattern) {
  std::vector<candidate> found;
  for (auto& match : glob(joinPath(folder, pattern))) {
    if (!isRegularFile(joinPath(match, kGameProgram))) continue;
    struct stat st {};
    if (::stat(match.c_str(), &st) != 0) continue;
    std::int64_t updated =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    found.push_back({std::move(match), updated});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const candidate& a, const candidate& b) { return a.updated > b.updated; });
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& c : found) paths.push_back(std::move(c.path));
  return paths;
}

Result<std::string> installPatch(const Context& ctx, http::Client& client, std::string_view digest,
                                 std::int64_t size,
                                 const std::vector<patchFile>& files, const ProgressFn& progress,
                                 std::string_view releaseBase, const std::string& clientsDir,
                                 const std::vector<std::string>& candidates) {
  // The program as the manifest names it: on a file system that tells letter case apart,
  // "play.exe" is not "Play.exe".
  std::string_view programName = kProgramName;
  if (auto it = std::find_if(files.begin(), files.end(), isClientProgram); it != files.end()) {
    programName = it->Path;
  }
  const std::string target = joinPath(clientsDir, digest);
  const std::string program = joinPath(target, kClientFolder, programName);
  if (isRegularFile(program)) return program;

  if (auto r = makeDirs(clientsDir, 0700); !r) return fail(r.error());
  auto staging = makeTempDir(clientsDir, ".patch-");
  if (!staging) return fail(staging.error());
  StagingGuard guard{*staging};
  const std::string root = joinPath(*staging, kClientFolder);

  // Every folder of the staged tree, to be flushed before the move.
  std::set<std::string> folders{*staging, root};
  std::vector<const patchFile*> queue;
  std::int64_t total = 0;
  for (const patchFile& entry : files) {
    if (ctx.done()) return fail(ctx.err());
    const std::string dest = joinPath(root, entry.Path);
    const std::string parent = dirPath(dest);
    if (auto r = makeDirs(parent, 0700); !r) return fail(r.error());
    for (std::string f = parent; f != root && f.size() > root.size(); f = dirPath(f)) {
      folders.insert(f);
    }
    if (!useGameFile(dest, candidates, entry)) {
      queue.push_back(&entry);
      total += entry.Packed;
    }
  }

  updateProgress counter{.total = total, .done = 0, .report = progress};
  if (total > 0 && progress) progress(0, total);
  const std::string archiveUrl = std::string(releaseBase) + std::string(digest) + ".zip";
  for (const patchFile* entry : queue) {
    const std::string dest = joinPath(root, entry->Path);
    if (auto r = fetchPatchFile(ctx, client, archiveUrl, dest, counter, size, *entry); !r) {
      return fail(r.error());
    }
  }

  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto r = syncDir(*it); !r) return fail(r.error());
  }
  if (auto moved = moveNoReplace(*staging, target); !moved) {
    // Another launcher may have finished the same client meanwhile; that one is as good.
    if (!isRegularFile(program)) return fail(moved.error());
    return program;
  }
  // The client is complete in place; flushing the new name is best effort.
  (void)syncDir(clientsDir);
  return program;
}

}  // namespace lorn
