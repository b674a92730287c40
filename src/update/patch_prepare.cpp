#include "update/patch_prepare.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "update/patch_install.hpp"
#include "update/patch_manifest.hpp"

namespace lorn {

namespace {

constexpr std::chrono::minutes kInstallLimit{30};

// The working directory now, or nothing when it cannot be told (for example, removed).
std::string workingDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::vector<std::string> patchCandidates(const std::string& clientsDir) {
  std::vector<std::string> folders = gameFolders(clientsDir, "*/Merva-AIR");
  const char* appData = std::getenv("LOCALAPPDATA");
  // An unset variable leaves the three names as a path relative to the working directory.
  const std::string releases =
      joinPath(joinPath(appData ? appData : "", "Programs"), "MervaVintro", "releases");
  for (auto& f : gameFolders(releases, "*")) folders.push_back(std::move(f));
  if (std::string cwd = workingDirectory();
      !cwd.empty() && isRegularFile(joinPath(cwd, "Game.exe"))) {
    folders.push_back(cwd);
  }
  return folders;
}

Result<std::string> preparePatch(const Context& root, http::Client& client,
                                 const std::string& packFolder, const std::string& clientsDir,
                                 const ProgressFn& progress, std::string_view base) {
  auto patch = readPatch(joinPath(packFolder, kPatchManifestName));
  if (!patch) return fail(patch.error());
  const std::vector<std::string> candidates = patchCandidates(clientsDir);
  auto [ctx, cancel] = root.withTimeout(kInstallLimit);
  return installPatch(ctx, client, patch->sha256, patch->size, patch->files, progress, base,
                      clientsDir, candidates);
}

}  // namespace lorn
