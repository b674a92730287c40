#include "update/resource_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "assets/asset_pack.hpp"
#include "base/digest.hpp"
#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "http/client.hpp"
#include "update/pack_delta.hpp"
#include "update/release_signature.hpp"
#include "update/resume.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

constexpr std::size_t kManifestLimit = 4096;
constexpr std::int64_t kMaxPackSize = std::int64_t{1} << 32;

}  // namespace

Result<PackRelease> decodePackRelease(const json::ReadFn& read) {
  auto doc = json::decodeFirst(read, kManifestLimit);
  if (!doc) return fail(doc.error());
  if (auto r = json::expectObject(*doc, "packRelease"); !r) return fail(r.error());
  PackRelease release;
  if (doc->is_null()) return release;
  if (auto r = json::field(*doc, "sha256", release.sha256); !r) return fail(r.error());
  if (auto r = json::field(*doc, "size", release.size); !r) return fail(r.error());
  release.signature = signatureMember(*doc);
  return release;
}

Result<PackRelease> validPackRelease(PackRelease release) {
  // size - 1 taken as unsigned rejects 0 and every negative size along with the upper bound.
  bool sizeOk =
      static_cast<std::uint64_t>(release.size - 1) <= static_cast<std::uint64_t>(kMaxPackSize - 1);
  auto digest = digestText(release.sha256);
  if (!digest || !sizeOk) return fail(ErrorKind::format, "invalid resource release");
  release.sha256 = std::move(*digest);
  return release;
}

bool matches(const std::string& path, std::string_view digest, std::int64_t size) {
  // Non-blocking, so that a FIFO planted at the path cannot hold the update run: it is not a
  // regular file, and nothing is read from it.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
#ifdef POSIX_FADV_SEQUENTIAL
  // macOS has no such hint; its read-ahead finds a sequential reader by itself.
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // Plain reads of 1 MiB through the same cap and hash as a download. A file that shrinks or
  // grows while it is read ends short or long and so does not match. A mapping would save the
  // copy, but a file cut short under it raises SIGBUS, and it was the slowest way here: 1 GiB,
  // warm, side by side on a busy machine, took 4.6-4.8 s mapped (MADV_SEQUENTIAL) against
  // 2.3-2.4 s in 1 MiB reads, 2.5 s in 128 KiB and 2.9 s in 16 KiB ones; page faults cost more
  // than the copy. openssl dgst, reading 8 KiB at a time, took 3.2-3.5 s in the same rounds.
  std::vector<char> buf(1 << 20);
  auto verdict = copyVerified(
      fileSource(file.get(), path), [](std::span<const char>) -> Result<void> { return {}; }, size,
      digest, buf);
  return verdict && *verdict;
}

Result<std::string> preparePack(const Context& ctx, http::Client& client,
                                const std::string& releaseBase, const std::string& bundled,
                                const std::string& cacheDir, const ProgressFn& progress) {
  PackRelease release;
  {
    auto [manifestCtx, cancel] = ctx.withTimeout(std::chrono::seconds(12));
    auto response = client.getRelease(manifestCtx, releaseBase + std::string(kPackManifestName));
    if (!response) return fail(response.error());
    auto decoded = decodePackRelease([&](std::span<char> out) { return (*response)->read(out); });
    if (!decoded) return fail(decoded.error());
    release = *decoded;
  }
  auto valid = validPackRelease(std::move(release));
  if (!valid) return fail(valid.error());
  const std::string& digest = valid->sha256;
  const std::int64_t size = valid->size;
  // Before the bundled and cached copies are looked at too: which pack the game plays with is the
  // manifest's choice, and an unsigned one must not pick an older pack left in the cache.
  if (auto r = checkReleaseSignature(kPackManifestName, digest, size, kPackSignedBuild,
                                     valid->signature);
      !r) {
    return fail(r.error());
  }

  if (matches(bundled, digest, size)) return bundled;
  const std::string cachePath = joinPath(cacheDir, digest + ".pack");
  if (matches(cachePath, digest, size)) return cachePath;

  if (auto r = makeDirs(cacheDir, 0700); !r) return fail(r.error());

  // The download's own deadline hangs off the run, not off the manifest's 12 seconds.
  auto [downloadCtx, cancel] = ctx.withTimeout(std::chrono::minutes(30));
  const std::string url = releaseBase + digest + ".pack";
  auto pending = StagedPath::tempFile(cacheDir, ".download-*");
  if (!pending) return fail(pending.error());
  const int fd = pending->fd();

  // Most of a new pack is usually in an older one already; what is not comes as ranges.
  const std::vector<std::string> older = olderPacks(bundled, cacheDir, digest);
  auto built = buildPackDelta(downloadCtx, client, url, older, fd, size, digest, progress);
  if (!built) return fail(built.error());
  if (!*built) {
    auto response = client.getRelease(downloadCtx, url);
    if (!response) return fail(response.error());
    auto copied =
        resumableCopy(downloadCtx, client, url, std::move(*response), fd, size, digest, progress);
    if (!copied) return fail(copied.error());
    if (!*copied) return fail(ErrorKind::digest, "resource download failed integrity check");
  }

  auto index = indexAssetPack(fd);
  if (!index) return fail(index.error());

  // What lies under the cache name failed the pack test above, so it may be replaced; whatever
  // lies there at any moment is a whole pack, never a partial one.
  if (auto r = pending->commit(cacheDir, digest + ".pack", StagedPath::Placement::replace); !r) {
    // Another launcher may have placed the same pack there in the meantime.
    if (pending->failedStep() == StagedPath::Step::rename && matches(cachePath, digest, size)) {
      return cachePath;
    }
    return fail(r.error());
  }
  return cachePath;
}

}  // namespace lorn
