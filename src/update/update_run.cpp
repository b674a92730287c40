#include "update/update_run.hpp"

#include <mutex>

#include "base/paths.hpp"
#include "endpoints.hpp"
#include "lorn/config.hpp"
#include "update/patch_prepare.hpp"
#include "update/resource_pack.hpp"
#include "update/self_update.hpp"

namespace lorn {

LauncherStep defaultLauncherStep() {
  if (config::patchMode()) {
    return [](panel& p, const std::string& clientsDir, const ProgressFn& progress) {
      // The patch manifest ships beside the bundled pack.
      return preparePatch(p.ctx, dirPath(p.bundled), clientsDir, progress);
    };
  }
  return [](panel& p, const std::string& clientsDir, const ProgressFn& progress) {
    return prepareClient(p.ctx, releaseBase(), clientsDir, progress);
  };
}

void prepare(panel& p, const LauncherStep& launcherStep) {
  ProgressFn progress = [&p](std::int64_t done, std::int64_t total) {
    std::lock_guard lock(p.mu);
    p.status.Phase = "downloading";
    p.status.Done = done;
    p.status.Total = total;
  };
  // The cache path is fixed for the panel's life, so reading it needs no lock.
  const std::string clientsDir = joinPath(dirPath(p.cache), "clients");

  Result<std::string> outcome = launcherStep(p, clientsDir, progress);
  if (outcome && !outcome->empty()) {
    {
      std::lock_guard lock(p.mu);
      p.upgrade = *outcome;
    }
    // Closing the window starts the shutdown, which waits for this run and then starts the
    // newer launcher; the phase stays as it is until then.
    p.stopWindow();
    return;
  }
  if (outcome) outcome = preparePack(p.ctx, releaseBase(), p.bundled, p.cache, progress);

  std::lock_guard lock(p.mu);
  if (outcome) {
    p.pack = *outcome;
    p.status.Phase = "ready";
    p.status.Error.clear();
  } else {
    p.status.Phase = "failed";
    p.status.Error = outcome.error().message();
  }
}

}  // namespace lorn
