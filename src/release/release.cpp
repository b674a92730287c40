#include "release/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "assets/asset_pack.hpp"
#include "base/digest.hpp"
#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "release/zip_writer.hpp"
#include "update/extract.hpp"
#include "update/patch_manifest.hpp"
#include "update/self_update.hpp"
#include "update/verified_file.hpp"

namespace lorn::release {

namespace fs = std::filesystem;

namespace {

// What Finder and macOS leave in folders and zip archives, and no build ever made: folder view
// settings, resource forks stored beside files, and their "__MACOSX" copies.
bool isLitter(std::string_view name) {
  return name == ".DS_Store" || name == "__MACOSX" || name.starts_with("._");
}

struct Found {
  std::string relative;  // "/"-separated, below the folder walked
  struct stat st {};
};

// Everything below dir but litter, links not followed, in byte order of the relative names (the
// order the archive lists them in, whatever the file system's own order).
Result<std::vector<Found>> walk(const std::string& dir) {
  std::vector<Found> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return fail(Error::fromSystem(ec, "open " + dir));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::fromSystem(ec, "read " + dir));
    if (isLitter(it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    Found f;
    f.relative = it->path().lexically_relative(dir).generic_string();
    if (::lstat(it->path().c_str(), &f.st) != 0) {
      return fail(Error::fromErrno("stat " + it->path().string()));
    }
    found.push_back(std::move(f));
  }
  if (ec) return fail(Error::fromSystem(ec, "read " + dir));
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.relative < b.relative; });
  return found;
}

// The files below dir, for an archive of files alone: its folders are implied by the names, and
// anything else (a link, a device) has no place in it.
Result<std::vector<Found>> regularFiles(const std::string& dir) {
  auto found = walk(dir);
  if (!found) return found;
  std::erase_if(*found, [](const Found& f) { return S_ISDIR(f.st.st_mode); });
  for (const Found& f : *found) {
    if (!S_ISREG(f.st.st_mode)) {
      return fail("lorn-release: " + joinPath(dir, f.relative) + " is not a regular file");
    }
  }
  return found;
}

Result<FileHandle> openToRead(const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return fail(Error::fromErrno("open " + path));
  return file;
}

// The digest and length of an open file, read from its start.
Result<std::pair<std::string, std::int64_t>> digestOf(int fd, const std::string& what) {
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  std::int64_t size = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + what));
    if (n == 0) break;
    sha.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    size += n;
  }
  return std::pair{sha.hexDigest(), size};
}

// What a staged, whole file is published as: "<its digest><extension>" in releaseDir.
Result<Published> nameByDigest(const StagedPath& staged, const std::string& releaseDir,
                               std::string_view extension) {
  auto digest = digestOf(staged.fd(), staged.path());
  if (!digest) return fail(digest.error());
  return Published{digest->first, digest->second,
                   joinPath(releaseDir, digest->first + std::string(extension))};
}

// Puts a staged file where nameByDigest said. A file of that name is already the same bytes (its
// name says so), so it stays and the staged copy goes.
Result<void> place(StagedPath& staged, const std::string& releaseDir, const Published& published) {
  // The web server reads what is published, as whichever user it runs as.
  if (::fchmod(staged.fd(), 0644) != 0) return fail(Error::fromErrno("chmod " + staged.path()));
  if (isRegularFile(published.path)) return {};
  if (auto r = staged.commit(releaseDir, fs::path(published.path).filename().string()); !r) {
    if (!isRegularFile(published.path)) return r;
  }
  return {};
}

Result<Published> placeByDigest(StagedPath& staged, const std::string& releaseDir,
                                std::string_view extension) {
  auto published = nameByDigest(staged, releaseDir, extension);
  if (!published) return published;
  if (auto r = place(staged, releaseDir, *published); !r) return fail(r.error());
  return published;
}

// Writes a manifest in place of the one before, in one step for its readers.
Result<void> writeManifest(const std::string& releaseDir, std::string_view name,
                           const std::string& json) {
  auto staged = StagedPath::tempFile(releaseDir, ".manifest-*.json");
  if (!staged) return fail(staged.error());
  if (auto r = writeAll(staged->fd(), json, staged->path()); !r) return r;
  if (::fchmod(staged->fd(), 0644) != 0) return fail(Error::fromErrno("chmod " + staged->path()));
  return staged->commit(releaseDir, name, StagedPath::Placement::replace);
}

Result<void> makeReleaseDir(const std::string& releaseDir) {
  // Readable by the web server that serves it.
  return makeDirs(releaseDir, 0755);
}

Result<Published> publishClientFile(StagedPath& staged, const std::string& releaseDir,
                                    std::string_view manifestName, std::int64_t build) {
  if (build < 1) return fail("lorn-release: the build number must be 1 or more");
  if (auto r = checkClientArchive(staged.path(), releaseDir); !r) return fail(r.error());
  auto published = placeByDigest(staged, releaseDir, ".zip");
  if (!published) return published;
  json::Value manifest;
  manifest["sha256"] = published->sha256;
  manifest["size"] = published->size;
  manifest["build"] = build;
  if (auto r = writeManifest(releaseDir, manifestName, manifest.dump() + "\n"); !r) {
    return fail(r.error());
  }
  return published;
}

}  // namespace

Result<void> writeClientArchive(const std::string& root, int out) {
  const std::string top = joinPath(root, clientFolder);
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + top));
  if (!S_ISDIR(st.st_mode)) return fail("lorn-release: " + top + " is not a folder");
  auto found = walk(top);
  if (!found) return fail(found.error());
  // A Linux installation names its launcher "launcher", as users start it; every release names it
  // "launcher-intel", the one name a launcher looks for in a release.
  const bool linuxNames =
      std::ranges::any_of(*found, [](const Found& f) { return f.relative == "launcher"; }) &&
      std::ranges::none_of(*found, [](const Found& f) { return f.relative == "launcher-intel"; });
  std::vector<std::pair<std::string, const Found*>> entries;
  for (const Found& f : *found) {
    entries.emplace_back(linuxNames && f.relative == "launcher" ? "launcher-intel" : f.relative,
                         &f);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  zip::Writer writer(out);
  const std::string prefix = std::string(clientFolder) + "/";
  if (auto r = writer.addFolder(prefix, st.st_mode & 07777); !r) return r;
  for (const auto& [archived, entry] : entries) {
    const Found& f = *entry;
    const std::string name = prefix + archived;
    const std::string path = joinPath(top, f.relative);
    if (S_ISDIR(f.st.st_mode)) {
      if (auto r = writer.addFolder(name + "/", f.st.st_mode & 07777); !r) return r;
    } else if (S_ISREG(f.st.st_mode)) {
      auto file = openToRead(path);
      if (!file) return fail(file.error());
      if (auto r = writer.addFile(name, f.st.st_mode & 07777, file->get(), true); !r) return r;
    } else if (S_ISLNK(f.st.st_mode)) {
      std::array<char, 4096> target{};
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return fail(Error::fromErrno("readlink " + path));
      const std::string_view text(target.data(), static_cast<std::size_t>(n));
      if (auto r = writer.addLink(name, text); !r) return r;
    } else {
      return fail("lorn-release: " + path + " is not a file, a folder or a link");
    }
  }
  return writer.finish();
}

Result<void> checkClientArchive(const std::string& archive, const std::string& scratchDir) {
  auto scratch = StagedPath::tempFolder(scratchDir, ".check-*");
  if (!scratch) return fail(scratch.error());
  return extractClient(archive, scratch->path(), clientExecutable);
}

Result<void> writePack(const std::string& assets, int out) {
  auto found = regularFiles(assets);
  if (!found) return fail(found.error());
  if (found->empty()) return fail("lorn-release: " + assets + " holds no files");
  zip::Writer writer(out);
  for (const Found& f : *found) {
    auto file = openToRead(joinPath(assets, f.relative));
    if (!file) return fail(file.error());
    // Stored: the launcher serves an entry's bytes straight from the pack file.
    if (auto r = writer.addFile(f.relative, 0644, file->get(), false); !r) return r;
  }
  return writer.finish();
}

Result<void> checkPack(const std::string& pack) {
  auto file = openToRead(pack);
  if (!file) return fail(file.error());
  auto index = indexAssetPack(file->get());
  if (!index) return fail(index.error());
  return {};
}

Result<void> makePack(const std::string& assets, const std::string& out) {
  const std::string folder = dirPath(out);
  auto staged = StagedPath::tempFile(folder, ".pack-*.pack");
  if (!staged) return fail(staged.error());
  if (auto r = writePack(assets, staged->fd()); !r) return r;
  if (auto r = checkPack(staged->path()); !r) return r;
  if (::fchmod(staged->fd(), 0644) != 0) return fail(Error::fromErrno("chmod " + staged->path()));
  return staged->commit(folder, fs::path(out).filename().string(), StagedPath::Placement::replace);
}

Result<Published> publishClient(const std::string& root, const std::string& releaseDir,
                                std::string_view manifestName, std::int64_t build) {
  if (auto r = makeReleaseDir(releaseDir); !r) return fail(r.error());
  auto staged = StagedPath::tempFile(releaseDir, ".client-*.zip");
  if (!staged) return fail(staged.error());
  if (auto r = writeClientArchive(root, staged->fd()); !r) return fail(r.error());
  return publishClientFile(*staged, releaseDir, manifestName, build);
}

Result<Published> publishClientArchive(const std::string& archive, const std::string& releaseDir,
                                       std::string_view manifestName, std::int64_t build) {
  if (auto r = makeReleaseDir(releaseDir); !r) return fail(r.error());
  auto source = openToRead(archive);
  if (!source) return fail(source.error());
  auto staged = StagedPath::tempFile(releaseDir, ".client-*.zip");
  if (!staged) return fail(staged.error());
  std::vector<char> buffer(1 << 20);
  if (auto r = pump(fileSource(source->get(), archive), staged->sink(), buffer); !r) {
    return fail(r.error());
  }
  return publishClientFile(*staged, releaseDir, manifestName, build);
}

Result<Published> publishPatch(const std::string& clientDir, const std::string& releaseDir,
                               const std::string& manifestPath) {
  if (auto r = makeReleaseDir(releaseDir); !r) return fail(r.error());
  auto found = regularFiles(clientDir);
  if (!found) return fail(found.error());
  auto staged = StagedPath::tempFile(releaseDir, ".patch-*.zip");
  if (!staged) return fail(staged.error());
  zip::Writer writer(staged->fd());
  std::vector<std::string> digests;
  for (const Found& f : *found) {
    const std::string path = joinPath(clientDir, f.relative);
    auto file = openToRead(path);
    if (!file) return fail(file.error());
    auto digest = digestOf(file->get(), path);
    if (!digest) return fail(digest.error());
    digests.push_back(digest->first);
    if (auto r = writer.addFile(f.relative, f.st.st_mode & 07777, file->get(), true); !r) {
      return fail(r.error());
    }
  }
  if (auto r = writer.finish(); !r) return fail(r.error());
  auto published = nameByDigest(*staged, releaseDir, ".zip");
  if (!published) return published;

  json::Value manifest;
  manifest["sha256"] = published->sha256;
  manifest["size"] = published->size;
  manifest["files"] = json::Value::array();
  const auto written = writer.written();
  for (std::size_t i = 0; i < written.size(); ++i) {
    json::Value file;
    file["path"] = written[i].name;
    file["sha256"] = digests[i];
    file["size"] = written[i].size;
    file["offset"] = written[i].dataOffset();
    file["packed"] = written[i].storedSize;
    file["method"] = written[i].method;
    manifest["files"].push_back(std::move(file));
  }
  // The manifest is checked by the launcher's own reader before the archive it names is placed.
  const std::string folder = dirPath(manifestPath);
  auto text = StagedPath::tempFile(folder, ".lorn-update-*.json");
  if (!text) return fail(text.error());
  if (auto r = writeAll(text->fd(), manifest.dump() + "\n", text->path()); !r)
    return fail(r.error());
  if (::fchmod(text->fd(), 0644) != 0) return fail(Error::fromErrno("chmod " + text->path()));
  if (auto read = readPatch(text->path()); !read) return fail(read.error());
  if (auto r = place(*staged, releaseDir, *published); !r) return fail(r.error());
  if (auto r = text->commit(folder, fs::path(manifestPath).filename().string(),
                            StagedPath::Placement::replace);
      !r) {
    return fail(r.error());
  }
  return published;
}

Result<Published> publishPack(const std::string& assets, const std::string& releaseDir) {
  if (auto r = makeReleaseDir(releaseDir); !r) return fail(r.error());
  auto staged = StagedPath::tempFile(releaseDir, ".pack-*.pack");
  if (!staged) return fail(staged.error());
  if (auto r = writePack(assets, staged->fd()); !r) return fail(r.error());
  if (auto r = checkPack(staged->path()); !r) return fail(r.error());
  auto published = placeByDigest(*staged, releaseDir, ".pack");
  if (!published) return published;
  json::Value manifest;
  manifest["sha256"] = published->sha256;
  manifest["size"] = published->size;
  if (auto r = writeManifest(releaseDir, "resources.json", manifest.dump() + "\n"); !r) {
    return fail(r.error());
  }
  return published;
}

}  // namespace lorn::release
