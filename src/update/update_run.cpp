#include "update/update_run.hpp"

#include "base/endpoints.hpp"
#include "base/paths.hpp"
#include "update/patch_prepare.hpp"
#include "update/program_settings.hpp"
#include "update/resource_pack.hpp"
#include "update/self_update.hpp"

namespace lorn {

LauncherStep defaultLauncherStep() {
  if (config::patchMode()) {
    return [](const Context& ctx, http::Client& client, const UpdatePaths& paths,
              const std::string& clientsDir, const ProgressFn& progress) {
      // The patch manifest ships beside the bundled pack.
      return preparePatch(ctx, client, dirPath(paths.bundled), clientsDir, progress);
    };
  }
  return [](const Context& ctx, http::Client& client, const UpdatePaths&,
            const std::string& clientsDir, const ProgressFn& progress) {
    return prepareClient(ctx, client, releaseBase(), clientsDir, progress);
  };
}

UpdateOutcome runUpdate(const Context& ctx, http::Client& client, const UpdatePaths& paths,
                        const ProgressFn& progress, const LauncherStep& launcherStep) {
  const std::string clientsDir = joinPath(dirPath(paths.cache), "clients");
  Result<std::string> upgrade = launcherStep(ctx, client, paths, clientsDir, progress);
  if (!upgrade) return UpdateOutcome{.pack = fail(upgrade.error())};
  if (!upgrade->empty()) return UpdateOutcome{.upgrade = std::move(*upgrade)};
  return UpdateOutcome{
      .pack = preparePack(ctx, client, releaseBase(), paths.bundled, paths.cache, progress)};
}

}  // namespace lorn
