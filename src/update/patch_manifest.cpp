#include "update/patch_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/file_handle.hpp"
#include "base/json.hpp"
#include "update/extract.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

constexpr std::size_t kReadLimit = 1 << 20;
constexpr std::int64_t kMaxArchiveSize = std::int64_t{1} << 31;
constexpr std::int64_t kMaxFileSize = std::int64_t{1} << 31;
constexpr std::int64_t kMaxTotalSize = std::int64_t{1} << 32;
constexpr std::size_t kMaxFiles = 4096;

// A path that stays inside the folder it is joined to: relative, no empty, "." or ".." element.
bool validSlashPath(std::string_view path) {
  if (path.empty() || !validUtf8(path)) return false;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = path.find('/', i);
    std::string_view element = path.substr(i, j == std::string_view::npos ? j : j - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

bool validEntryPath(std::string_view path) {
  // A colon or a backslash could name a drive or a separator where the client is used.
  return validSlashPath(path) && path.find(':') == std::string_view::npos &&
         path.find('\\') == std::string_view::npos;
}

Result<PatchFile> decodeFile(const json::Value& v) {
  PatchFile f;
  if (auto r = json::expectObject(v, "patchFile"); !r) return fail(r.error());
  for (auto r : {json::field(v, "Path", f.path), json::field(v, "SHA256", f.sha256),
                 json::field(v, "Size", f.size), json::field(v, "Offset", f.offset),
                 json::field(v, "Packed", f.packed), json::field(v, "Method", f.method)}) {
    if (!r) return fail(r.error());
  }
  return f;
}

Result<FilePatch> decodePatch(const json::Value& v) {
  FilePatch p;
  if (auto r = json::expectObject(v, "filePatch"); !r) return fail(r.error());
  for (auto r : {json::field(v, "SHA256", p.sha256), json::field(v, "Size", p.size)}) {
    if (!r) return fail(r.error());
  }
  const json::Value* files = json::member(v, "Files");
  if (files == nullptr || files->is_null()) return p;
  if (!files->is_array()) {
    return fail(Error(ErrorKind::format,
                      "json: cannot unmarshal " +
                          std::string(files->is_number() ? "number" : files->type_name()) +
                          " into field Files"));
  }
  p.files.reserve(files->size());
  for (const auto& item : *files) {
    auto f = decodeFile(item);
    if (!f) return fail(f.error());
    p.files.push_back(std::move(*f));
  }
  return p;
}

bool validEntry(const PatchFile& f, std::int64_t archiveSize) {
  return validEntryPath(f.path) && validDigest(f.sha256) && f.size >= 0 && f.size <= kMaxFileSize &&
         f.offset >= 0 && f.packed >= 0 && f.packed <= archiveSize &&
         f.offset <= archiveSize - f.packed &&
         ((f.method == 0 && f.packed == f.size) || f.method == 8);
}

}  // namespace

bool validDigest(std::string_view text) {
  // A manifest's digests must already be in the lower case that every comparison uses: the
  // shared rule, with nothing folded.
  const auto digest = digestText(text);
  return digest && *digest == text;
}

Result<FilePatch> readPatch(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot hold the update run in open() waiting for a
  // writer; it is refused below before anything is read.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(Error::fromErrno("open " + path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::fromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::path, "read " + path + ": not a regular file");
  }
  json::ReadFn read = [&](std::span<char> out) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(file.get(), out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(Error::fromErrno("read " + path));
    }
  };
  auto doc = json::decodeFirst(read, kReadLimit);
  if (!doc) return fail(doc.error());
  auto patch = decodePatch(*doc);
  if (!patch) return fail(patch.error());

  if (!validDigest(patch->sha256) || patch->size < 1 || patch->size > kMaxArchiveSize ||
      patch->files.empty() || patch->files.size() > kMaxFiles) {
    return fail(ErrorKind::format, "invalid update package");
  }
  std::unordered_set<std::string> seen;
  std::int64_t total = 0;
  for (const PatchFile& f : patch->files) {
    // The path is checked first: lower-casing needs valid UTF-8.
    if (!validEntry(f, patch->size)) return fail(ErrorKind::format, "invalid update entry");
    // On a case-insensitive disk two such entries would be one file written twice.
    if (!seen.insert(patchLowerCase(f.path)).second)
      return fail(ErrorKind::format, "invalid update entry");
    total += f.size;
  }
  if (total > kMaxTotalSize || !seen.contains("play.exe") || !seen.contains("resources.pack")) {
    return fail(ErrorKind::format, "incomplete update package");
  }
  return patch;
}

}  // namespace lorn
