#include "update/patch_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "assets/inflate.hpp"
#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "http/client.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

constexpr std::size_t kChunk = 32 * 1024;
constexpr std::string_view kClientFolder = "Merva-AIR";
constexpr std::string_view kProgramName = "Play.exe";
constexpr std::string_view kGameProgram = "Game.exe";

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

bool isClientProgram(const PatchFile& entry) { return patchLowerCase(entry.path) == "play.exe"; }

Result<void> writeVerified(const std::string& dest, const PatchReader& reader,
                           const PatchFile& entry) {
  auto out = StagedPath::newFile(dest, 0600);
  if (!out) return fail(out.error());
  std::array<char, kChunk> buf;
  auto verdict = copyVerified(reader, out->sink(), entry.size, entry.sha256, buf);
  Result<void> result;
  if (!verdict) result = fail(verdict.error());
  const bool right = verdict && *verdict;
  // Only verified content may become runnable, and only by the owner: the program is started as
  // this user, and nobody else gains any access to it.
  if (right && isClientProgram(entry)) result = addOwnerExecute(out->fd(), dest);
  // Only a file that counts is flushed: the client is moved into place as a whole later, and it
  // must be on the disk by then.
  if (right && result) result = syncFile(out->fd(), dest);
  if (auto closed = out->close(); !closed && result) result = closed;
  if (result && !right) result = fail(ErrorKind::digest, "incorrect contents of " + entry.path);
  // A failed file goes with the staged file's end; a verified one stays for the client folder.
  if (result) out->keep();
  return result;
}

bool useGameFile(const std::string& dest, const std::vector<std::string>& candidates,
                 const PatchFile& entry) {
  for (const auto& folder : candidates) {
    const std::string source = joinPath(folder, entry.path);
    // Non-blocking and checked on the open file: a FIFO planted at the path must not hang the
    // run, and the size is the size of what is actually read.
    FileHandle file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) continue;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size) {
      continue;
    }
    if (writeVerified(dest, fileSource(file.get(), source), entry)) return true;
  }
  return false;
}

Result<void> fetchPatchFile(const Context& ctx, http::Client& client, const std::string& archiveUrl,
                            const std::string& dest, UpdateProgress& progress,
                            std::int64_t archiveSize, const PatchFile& entry) {
  if (entry.packed == 0) {
    return writeVerified(
        dest, [](std::span<char>) -> Result<std::size_t> { return 0; }, entry);
  }
  const std::int64_t last = entry.offset + entry.packed - 1;
  http::ClientRequest request{
      .url = archiveUrl,
      .headers = {{"Range", "bytes=" + std::to_string(entry.offset) + "-" + std::to_string(last)},
                  // The stored bytes exactly as they lie in the archive, never re-encoded.
                  {"Accept-Encoding", "identity"}},
  };
  auto response = client.get(ctx, request);
  if (!response) return fail(response.error());
  http::Response& body = **response;
  const std::string expected = "bytes " + std::to_string(entry.offset) + "-" +
                               std::to_string(last) + "/" + std::to_string(archiveSize);
  // Anything but this exact range of this exact archive would put other bytes into the file.
  if (body.status() != 206 || body.header("Content-Range") != expected) {
    return fail(ErrorKind::protocol, "incorrect update response for " + entry.path);
  }
  // At most the entry's stored bytes, each counted into progress as it arrives, before it is
  // inflated.
  SizeCap range(
      [&body, &progress](std::span<char> out) -> Result<std::size_t> {
        auto n = body.read(out);
        if (n) progress.write(out.first(*n));
        return n;
      },
      entry.packed);
  PatchReader stored = [&range](std::span<char> out) { return range.read(out); };
  if (entry.method != 8) return writeVerified(dest, stored, entry);
  RawInflater inflater(stored, kChunk);
  return writeVerified(
      dest, [&inflater](std::span<char> out) { return inflater.read(out); }, entry);
}

std::vector<std::string> gameFolders(const std::string& folder, std::string_view pattern) {
  std::vector<GameFolder> found;
  for (auto& match : glob(joinPath(folder, pattern))) {
    if (!isRegularFile(joinPath(match, kGameProgram))) continue;
    struct stat st {};
    if (::stat(match.c_str(), &st) != 0) continue;
#ifdef __APPLE__
    const struct timespec& modified = st.st_mtimespec;
#else
    const struct timespec& modified = st.st_mtim;
#endif
    const std::int64_t updated =
        static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
    found.push_back({std::move(match), updated});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const GameFolder& a, const GameFolder& b) { return a.updated > b.updated; });
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& c : found) paths.push_back(std::move(c.path));
  return paths;
}

Result<std::string> installPatch(const Context& ctx, http::Client& client, std::string_view digest,
                                 std::int64_t size, const std::vector<PatchFile>& files,
                                 const ProgressFn& progress, std::string_view releaseBase,
                                 const std::string& clientsDir,
                                 const std::vector<std::string>& candidates) {
  // The program as the manifest names it: on a file system that tells letter case apart,
  // "play.exe" is not "Play.exe".
  std::string_view programName = kProgramName;
  if (auto it = std::find_if(files.begin(), files.end(), isClientProgram); it != files.end()) {
    programName = it->path;
  }
  const std::string target = joinPath(clientsDir, digest);
  const std::string program = joinPath(target, kClientFolder, programName);
  if (isRegularFile(program)) return program;

  if (auto r = makeDirs(clientsDir, 0700); !r) return fail(r.error());
  auto staging = StagedPath::tempFolder(clientsDir, ".patch-");
  if (!staging) return fail(staging.error());
  const std::string root = joinPath(staging->path(), kClientFolder);

  // Every folder of the staged tree, to be flushed before the move.
  std::set<std::string> folders{staging->path(), root};
  std::vector<const PatchFile*> queue;
  std::int64_t total = 0;
  for (const PatchFile& entry : files) {
    if (ctx.done()) return fail(ctx.err());
    const std::string dest = joinPath(root, entry.path);
    const std::string parent = dirPath(dest);
    if (auto r = makeDirs(parent, 0700); !r) return fail(r.error());
    for (std::string f = parent; f != root && f.size() > root.size(); f = dirPath(f)) {
      folders.insert(f);
    }
    if (!useGameFile(dest, candidates, entry)) {
      queue.push_back(&entry);
      total += entry.packed;
    }
  }

  UpdateProgress counter{.total = total, .done = 0, .report = progress};
  if (total > 0 && progress) progress(0, total);
  const std::string archiveUrl = std::string(releaseBase) + std::string(digest) + ".zip";
  for (const PatchFile* entry : queue) {
    const std::string dest = joinPath(root, entry->path);
    if (auto r = fetchPatchFile(ctx, client, archiveUrl, dest, counter, size, *entry); !r) {
      return fail(r.error());
    }
  }

  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto r = syncDir(*it); !r) return fail(r.error());
  }
  // Never onto what is at the target: rename(2) alone would swap the client onto an empty folder
  // there.
  if (auto moved = staging->commit(clientsDir, digest); !moved) {
    // Another launcher may have finished the same client meanwhile; that one is as good.
    if (staging->failedStep() == StagedPath::Step::rename) {
      if (!isRegularFile(program)) return fail(moved.error());
      return program;
    }
    // The client is complete in place; flushing the new name is best effort.
  }
  return program;
}

}  // namespace lorn
