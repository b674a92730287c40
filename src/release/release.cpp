#include "release/release.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "assets/asset_pack.hpp"
#include "assets/zip.hpp"
#include "base/digest.hpp"
#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "release/zip_writer.hpp"
#include "update/extract.hpp"
#include "update/patch_manifest.hpp"
#include "update/release_signature.hpp"
#include "update/resource_pack.hpp"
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

// The name an archive gives what was found: a folder's ends in "/", and byte order of these names
// is the order the archive lists them in ("share.txt" before "share/", "." being 0x2e and "/"
// 0x2f), whatever the file system's own order.
std::string archiveName(std::string_view relative, const struct stat& st) {
  return std::string(relative) + (S_ISDIR(st.st_mode) ? "/" : "");
}

// Appends everything below dir/relative ("" for dir itself) but litter to found, links not
// followed. A folder that cannot be listed is named in the error, not the folder the walk began
// at.
Result<void> walkFolder(const std::string& dir, std::string relative, std::vector<Found>& found) {
  const std::string folder = relative.empty() ? dir : joinPath(dir, relative);
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isLitter(name)) continue;
    Found f;
    f.relative = relative.empty() ? name : relative + "/" + name;
    if (::lstat(it->path().c_str(), &f.st) != 0) {
      return fail(Error::fromErrno("stat " + it->path().string()));
    }
    const bool isFolder = S_ISDIR(f.st.st_mode);
    found.push_back(f);
    if (isFolder) {
      if (auto r = walkFolder(dir, std::move(f.relative), found); !r) return r;
    }
  }
  if (ec) return fail(Error::fromSystem(ec, "read " + folder));
  return {};
}

// Everything below dir but litter, links not followed, in byte order of their archive names.
Result<std::vector<Found>> walk(const std::string& dir) {
  std::vector<Found> found;
  if (auto r = walkFolder(dir, "", found); !r) return fail(r.error());
  std::ranges::sort(found, std::less<>(),
                    [](const Found& f) { return archiveName(f.relative, f.st); });
  return found;
}

// A name as a message shows it: a control character, and every byte of a name that is not UTF-8,
// as "\xNN", so that the message stays one line and still tells the file apart.
std::string shownName(std::string_view name) {
  const bool utf8 = validUtf8(name);
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      constexpr std::string_view kHex = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
}

// Stricter than the launcher, which names no entry: a newline or another control character in a
// name would break every line that names the file (this tool's messages, a server's log), and no
// release needs one. Refused with the launcher's text for a bad name.
bool hasControlCharacter(std::string_view name) {
  return std::ranges::any_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The launcher's refusal in its own words, followed by the name it refused.
Error naming(const Error& refusal, std::string_view name) {
  return refusal.rewrite(refusal.message() + ": " + shownName(name));
}

// The files below dir, for an archive of files alone: its folders are implied by the names, and
// anything else (a link, a device) has no place in it.
Result<std::vector<Found>> regularFiles(const std::string& dir) {
  auto found = walk(dir);
  if (!found) return found;
  std::erase_if(*found, [](const Found& f) { return S_ISDIR(f.st.st_mode); });
  for (const Found& f : *found) {
    if (!S_ISREG(f.st.st_mode)) {
      return fail(ErrorKind::path, joinPath(dir, f.relative) + " is not a regular file");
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

// The release folder and its missing parents, each made here readable by the web server that
// serves it (0755, whatever the umask); a folder that was there keeps its mode.
Result<void> makeReleaseDir(const std::string& releaseDir) {
  std::vector<std::string> missing;
  struct stat st {};
  for (std::string path = cleanPath(releaseDir); ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
       path = dirPath(path)) {
    missing.push_back(path);
  }
  if (auto r = makeDirs(releaseDir, 0755); !r) return r;
  for (const std::string& path : missing) {
    if (::chmod(path.c_str(), 0755) != 0) return fail(Error::fromErrno("chmod " + path));
  }
  return {};
}

// The "signature" member, when there is a key, for what the manifest announces.
Result<void> addSignature(json::Value& manifest, const SigningKey* key,
                          std::string_view manifestName, const Published& published,
                          std::int64_t build) {
  if (key == nullptr) return {};
  auto signature = key->sign(manifestName, published.sha256, published.size, build);
  if (!signature) return fail(signature.error());
  manifest[std::string(kSignatureMember)] = *signature;
  return {};
}

// OpenSSL's reason for the last failure, for a publisher to act on; its queue is emptied.
Error openSslError(ErrorKind kind, std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    text += std::string(": ") + reason.data();
  }
  ERR_clear_error();
  return Error(kind, std::move(text));
}

std::shared_ptr<evp_pkey_st> ownKey(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::array<unsigned char, 32> raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
    return fail(openSslError(ErrorKind::format, "read the public key"));
  }
  return base64Encode(raw);
}

Result<Published> publishClientFile(StagedPath& staged, const std::string& releaseDir,
                                    std::string_view manifestName, std::int64_t build,
                                    const SigningKey* key) {
  if (build < 1) return fail(ErrorKind::other, "the build number must be 1 or more");
  if (auto r = checkClientArchive(staged.path(), releaseDir); !r) return fail(r.error());
  auto published = placeByDigest(staged, releaseDir, ".zip");
  if (!published) return published;
  json::Value manifest;
  manifest["sha256"] = published->sha256;
  manifest["size"] = published->size;
  manifest["build"] = build;
  if (auto r = addSignature(manifest, key, manifestName, *published, build); !r) {
    return fail(r.error());
  }
  if (auto r = writeManifest(releaseDir, manifestName, manifest.dump() + "\n"); !r) {
    return fail(r.error());
  }
  return published;
}

}  // namespace

Result<std::string> SigningKey::generate(const std::string& path) {
  auto key = ownKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(openSslError(ErrorKind::system, "make a key"));
  auto publicKey = rawPublicKey(key.get());
  if (!publicKey) return publicKey;
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
  if (!pem ||
      PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openSslError(ErrorKind::system, "write the key"));
  }
  char* text = nullptr;
  const long length = BIO_get_mem_data(pem.get(), &text);

  // Never over another key: a publisher's only copy of one would be gone. The permission is set
  // again after creation because the umask may only take bits away, never make 0600 of more.
  auto file = StagedPath::newFile(path, 0600);
  if (!file) return fail(file.error());
  if (::fchmod(file->fd(), 0600) != 0) return fail(Error::fromErrno("chmod " + path));
  if (auto r =
          writeAll(file->fd(), std::span<const char>(text, static_cast<std::size_t>(length)), path);
      !r) {
    return fail(r.error());
  }
  if (auto r = file->seal(); !r) return fail(r.error());

  // The public half may be replaced: one left beside an earlier key of this name is wrong now.
  const std::string folder = dirPath(path);
  auto pub = StagedPath::tempFile(folder, ".key-*.pub");
  if (!pub) return fail(pub.error());
  if (auto r = writeAll(pub->fd(), *publicKey + "\n", pub->path()); !r) return fail(r.error());
  if (::fchmod(pub->fd(), 0644) != 0) return fail(Error::fromErrno("chmod " + pub->path()));
  if (auto r = pub->commit(folder, fs::path(path).filename().string() + ".pub",
                           StagedPath::Placement::replace);
      !r) {
    return fail(r.error());
  }
  file->keep();
  if (auto r = syncDir(folder); !r) return fail(r.error());
  return publicKey;
}

Result<SigningKey> SigningKey::load(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!file) return fail(openSslError(ErrorKind::system, "open " + path));
  auto key = ownKey(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(openSslError(ErrorKind::format, path + " is not a PEM private key"));
  if (!EVP_PKEY_is_a(key.get(), "ED25519"))
    return fail(ErrorKind::format, path + " is not an Ed25519 key");
  return SigningKey(std::move(key));
}

std::string SigningKey::publicKey() const {
  // An Ed25519 key always has its 32 public bytes.
  return rawPublicKey(key_.get()).value_or("");
}

Result<std::string> SigningKey::sign(std::string_view manifestName, std::string_view sha256,
                                     std::int64_t size, std::int64_t build) const {
  const std::string bytes = signedReleaseBytes(manifestName, sha256, size, build);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, 64> signature{};
  std::size_t length = signature.size();
  // Ed25519 names no digest of its own and signs the message in one piece.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      length != signature.size()) {
    return fail(openSslError(ErrorKind::system, "sign " + std::string(manifestName)));
  }
  std::string text = base64Encode(signature);
  if (auto r = verifyReleaseSignature(publicKey(), bytes, text); !r) return fail(r.error());
  return text;
}

Result<void> writeClientArchive(const std::string& root, int out) {
  const std::string top = joinPath(root, kClientFolder);
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + top));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::path, top + " is not a folder");
  auto found = walk(top);
  if (!found) return fail(found.error());
  // A Linux installation names its launcher "launcher", as users start it; every release names it
  // "launcher-intel", the one name a launcher looks for in a release.
  const auto isLinuxLauncher = [](const Found& f) {
    return f.relative == "launcher" && S_ISREG(f.st.st_mode);
  };
  const bool linuxNames =
      std::ranges::any_of(*found, isLinuxLauncher) &&
      std::ranges::none_of(*found, [](const Found& f) { return f.relative == "launcher-intel"; });
  const std::string prefix = std::string(kClientFolder) + "/";
  std::vector<std::pair<std::string, const Found*>> entries;
  for (const Found& f : *found) {
    const std::string relative = linuxNames && isLinuxLauncher(f) ? "launcher-intel" : f.relative;
    entries.emplace_back(prefix + archiveName(relative, f.st), &f);
  }
  std::ranges::sort(entries, std::less<>(), [](const auto& e) { return e.first; });
  zip::Writer writer(out);
  if (auto r = writer.addFolder(prefix, st.st_mode & 07777); !r) return r;
  for (const auto& [name, entry] : entries) {
    const Found& f = *entry;
    const std::string path = joinPath(top, f.relative);
    if (S_ISDIR(f.st.st_mode)) {
      if (auto r = writer.addFolder(name, f.st.st_mode & 07777); !r) return r;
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
      return fail(ErrorKind::path, path + " is not a file, a folder or a link");
    }
  }
  return writer.finish();
}

Result<void> checkClientArchive(const std::string& archive, const std::string& scratchDir) {
  // The launcher names no entry it refuses by name, kind or size; a publisher needs to know which
  // file to fix, so each entry is judged here first by the same rule.
  auto file = openToRead(archive);
  if (!file) return fail(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return fail(Error::fromErrno("stat " + archive));
  auto entries = zip::readDirectory(file->get(), static_cast<std::uint64_t>(st.st_size));
  if (!entries) return fail(entries.error());
  const std::string prefix = std::string(kClientFolder) + "/";
  for (const zip::Entry& entry : *entries) {
    if (auto r = checkClientEntry(entry, prefix); !r) return fail(naming(r.error(), entry.name));
    if (hasControlCharacter(entry.name)) {
      return fail(naming(Error(ErrorKind::path, std::string(kInvalidClientPath)), entry.name));
    }
  }
  auto scratch = StagedPath::tempFolder(scratchDir, ".check-*");
  if (!scratch) return fail(scratch.error());
  return extractClient(archive, scratch->path(), kClientExecutable);
}

Result<void> writePack(const std::string& assets, int out) {
  auto found = regularFiles(assets);
  if (!found) return fail(found.error());
  if (found->empty()) return fail(ErrorKind::other, assets + " holds no files");
  zip::Writer writer(out);
  for (const Found& f : *found) {
    // The names say they are UTF-8, and the launcher serves an entry by its name: one the
    // launcher would not take in its own release is refused in its words.
    if (!validArchivePath(f.relative) || hasControlCharacter(f.relative)) {
      return fail(naming(Error(ErrorKind::path, std::string(kInvalidClientPath)), f.relative));
    }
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
                                std::string_view manifestName, std::int64_t build,
                                const SigningKey* key) {
  if (auto r = makeReleaseDir(releaseDir); !r) return fail(r.error());
  auto staged = StagedPath::tempFile(releaseDir, ".client-*.zip");
  if (!staged) return fail(staged.error());
  if (auto r = writeClientArchive(root, staged->fd()); !r) return fail(r.error());
  return publishClientFile(*staged, releaseDir, manifestName, build, key);
}

Result<Published> publishClientArchive(const std::string& archive, const std::string& releaseDir,
                                       std::string_view manifestName, std::int64_t build,
                                       const SigningKey* key) {
  if (auto r = makeReleaseDir(releaseDir); !r) return fail(r.error());
  auto source = openToRead(archive);
  if (!source) return fail(source.error());
  auto staged = StagedPath::tempFile(releaseDir, ".client-*.zip");
  if (!staged) return fail(staged.error());
  std::vector<char> buffer(1 << 20);
  if (auto r = pump(fileSource(source->get(), archive), staged->sink(), buffer); !r) {
    return fail(r.error());
  }
  return publishClientFile(*staged, releaseDir, manifestName, build, key);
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

Result<Published> publishPack(const std::string& assets, const std::string& releaseDir,
                              const SigningKey* key) {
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
  if (auto r = addSignature(manifest, key, kPackManifestName, *published, kPackSignedBuild); !r) {
    return fail(r.error());
  }
  if (auto r = writeManifest(releaseDir, kPackManifestName, manifest.dump() + "\n"); !r) {
    return fail(r.error());
  }
  return published;
}

}  // namespace lorn::release
