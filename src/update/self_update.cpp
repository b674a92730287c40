#include "update/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/client.hpp"
#include "platform/platform.hpp"
#include "update/extract.hpp"
#include "update/program_settings.hpp"
#include "update/release_signature.hpp"
#include "update/resume.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kManifestLimit = 4096;
constexpr std::uint64_t kMaxArchiveSize = std::uint64_t{1} << 31;
constexpr auto kManifestTimeLimit = 12s;
constexpr auto kDownloadTimeLimit = std::chrono::minutes(30);

Result<ClientRelease> decodeClientRelease(http::Response& body) {
  json::ReadFn read = [&body](std::span<char> out) { return body.read(out); };
  auto doc = json::decodeFirst(read, kManifestLimit);
  if (!doc) return fail(doc.error());
  if (auto r = json::expectObject(*doc, "clientRelease"); !r) return fail(r.error());
  ClientRelease release;
  if (auto r = json::field(*doc, "sha256", release.sha256); !r) return fail(r.error());
  if (auto r = json::field(*doc, "size", release.size); !r) return fail(r.error());
  if (auto r = json::field(*doc, "build", release.build); !r) return fail(r.error());
  release.signature = signatureMember(*doc);
  return release;
}

Result<struct stat> statFollowing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path));
  return st;
}

// Fetches the archive, verifies it, and unpacks it into the release folder clientsDir/digest.
Result<std::string> fetchClient(const Context& ctx, http::Client& client,
                                const std::string& releaseBase, const std::string& clientsDir,
                                const ClientRelease& release, const std::string& digest,
                                const std::string& target, const ProgressFn& progress) {
  if (auto r = makeDirs(clientsDir, 0700); !r) return fail(r.error());
  auto unpack = StagedPath::tempFolder(clientsDir, ".unpack-*");
  if (!unpack) return fail(unpack.error());

  auto [downloadCtx, cancel] = ctx.withTimeout(kDownloadTimeLimit);
  const std::string url = releaseBase + digest + ".zip";
  auto response = client.getRelease(downloadCtx, url);
  if (!response) return fail(response.error());
  http::Response& body = **response;
  // A gzip-decoded body announces no length of its own; the verified copy still counts it.
  if (!body.decoded() && body.contentLength() >= 0 && body.contentLength() != release.size) {
    return fail(ErrorKind::size, "invalid client download size");
  }

  // The archive is scratch: removed on every way out once it has been unpacked or refused.
  auto archive = StagedPath::tempFile(clientsDir, ".client-*.zip");
  if (!archive) return fail(archive.error());
  // The transfer is over when it returns; its connection can go back to the pool.
  auto verdict = resumableCopy(downloadCtx, client, url, std::move(*response), archive->fd(),
                               release.size, digest, progress);
  if (!verdict) return fail(verdict.error());
  if (!*verdict) return fail(ErrorKind::digest, "client download failed integrity check");
  if (auto r = archive->close(); !r) return fail(r.error());

  if (auto r = extractClient(archive->path(), unpack->path(), kClientExecutable, ctx); !r) {
    return fail(r.error());
  }

  // Never over an existing folder: plain rename(2) would replace an empty folder of that name,
  // and with it whatever a reader expected to find. The release's new name must be on the disk
  // too before anyone is told to start it.
  if (auto r = unpack->commit(clientsDir, digest); !r) {
    // Another launcher may have placed the same release first; its copy is as good as ours.
    if (unpack->failedStep() == StagedPath::Step::rename && installedClient(target)) {
      return target;
    }
    return fail(r.error());
  }
  return target;
}

}  // namespace

bool installedClient(const std::string& path) { return isRegularFile(path); }

Result<std::string> prepareClient(const Context& ctx, http::Client& client,
                                  const std::string& releaseBase, const std::string& clientsDir,
                                  const ProgressFn& progress) {
  ClientRelease release;
  {
    auto [manifestCtx, cancel] = ctx.withTimeout(kManifestTimeLimit);
    auto response = client.getRelease(manifestCtx, releaseBase + std::string(kClientManifestName));
    if (!response) return fail(response.error());
    auto decoded = decodeClientRelease(**response);
    if (!decoded) return fail(decoded.error());
    release = std::move(*decoded);
  }  // the manifest's body and deadline are done with before the long download begins

  if (release.build <= 0) return fail(ErrorKind::format, "invalid client release");
  if (release.build <= config::buildNumber) return std::string();

  const auto digest = digestText(release.sha256);
  // size - 1 taken as unsigned refuses 0 and every negative size along with the upper bound.
  if (!digest || static_cast<std::uint64_t>(release.size) - 1 > kMaxArchiveSize - 1) {
    return fail(ErrorKind::format, "invalid client release");
  }
  // Checked only for a release this launcher would take: one announcing no newer build makes it
  // install and start nothing, forged or not, and whoever can forge it could as well serve no
  // manifest at all. It is also what lets a publisher change keys: the manifest announcing the
  // first launcher with a new key is signed with the old one, and that new launcher reads the
  // same manifest as announcing itself. From here on the release may be started, from the cache
  // or downloaded.
  if (auto r = checkReleaseSignature(kClientManifestName, *digest, release.size, release.build,
                                     release.signature);
      !r) {
    return fail(r.error());
  }
  const std::string releaseDir = joinPath(clientsDir, *digest);
  const std::string target = joinPath(releaseDir, kClientExecutable);

  if (installedClient(target)) {
    auto self = platform::executablePath();
    if (!self) return fail(self.error());
    auto running = statFollowing(*self);
    if (!running) return fail(running.error());
    auto cached = statFollowing(target);
    if (!cached) return fail(cached.error());
    // This launcher is that release: nothing to hand over to.
    if (running->st_dev == cached->st_dev && running->st_ino == cached->st_ino) {
      return std::string();
    }
    return target;
  }

  return fetchClient(ctx, client, releaseBase, clientsDir, release, *digest, target, progress);
}

}  // namespace lorn
