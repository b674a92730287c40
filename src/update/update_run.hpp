// The update run: a newer launcher first, else the current resource pack. It reports progress
// through a callback and returns its outcome; what the page shows is its caller's business.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "update/download.hpp"

namespace lorn {

// Where the run finds the shipped pack and keeps the downloaded ones.
struct UpdatePaths {
  std::string bundled;  // the pack shipped beside the launcher
  std::string cache;    // the pack cache folder; its parent holds "clients"
};

// How an update run ended.
struct UpdateOutcome {
  // The pack to play with, or why there is none. Not looked at when upgrade is set.
  Result<std::string> pack = fail(ErrorKind::other, "no update run");
  // A newer launcher's executable, to start once the panel has closed; empty when this launcher
  // is current.
  std::string upgrade;
};

// Prepares a newer launcher in the clients directory: its executable's path, or empty when this
// launcher is current.
using LauncherStep = std::function<Result<std::string>(
    const Context& ctx, http::Client& client, const UpdatePaths& paths,
    const std::string& clientsDir, const ProgressFn& progress)>;

// The launcher step of this build: the self-update, or the patch install in patch mode.
LauncherStep defaultLauncherStep();

// Runs the launcher step, then, when this launcher is current, the resource pack.
UpdateOutcome runUpdate(const Context& ctx, http::Client& client, const UpdatePaths& paths,
                        const ProgressFn& progress,
                        const LauncherStep& launcherStep = defaultLauncherStep());

}  // namespace lorn
