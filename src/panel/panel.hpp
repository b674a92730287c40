// The panel controller: the launcher's state in panel mode, the two commands and the game task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/wait_group.hpp"
#include "game/play.hpp"
#include "http/runtime.hpp"
#include "update/update_run.hpp"

namespace lorn {

// What the page shows; served as JSON with the members in this order.
struct panelStatus {
  std::string Phase;       // "checking", "downloading", "ready", "failed", "starting", "running",
                           // "launchError", "portsBusy"
  std::string Connection;  // "unknown", "online", "offline"
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Error;  // left out of the JSON when empty
};

struct panel;
struct windowSession;

// Shows the page at the address and blocks until the window has gone.
using WindowFn = std::function<Result<void>(
    const Context& windowCtx, const std::string& pageAddress, windowSession& session)>;

// The collaborators of the panel, so that the update run, the status probe and the game can be
// plugged in (and replaced in tests) without touching the controller.
struct PanelServices {
  // The update run; its progress goes into the status, its outcome into pack or upgrade.
  std::function<UpdateOutcome(const Context& ctx, const UpdatePaths& paths,
                              const ProgressFn& progress)>
      prepare;
  // The status probe loop; returns once p.ctx has ended.
  std::function<void(panel&)> probe;
  PlayFn play;
  WindowFn window;
};

struct panel : std::enable_shared_from_this<panel> {
  std::mutex mu;  // guards status, pack and upgrade; never held while waiting for anything
  panelStatus status;
  Context ctx;        // the root context
  UpdatePaths paths;  // fixed for the panel's life
  std::string pack;
  TaskGroup running;  // the game task
  TaskGroup jobs;     // update runs
  CancelFn stopWindow;
  std::string upgrade;
  PanelServices services;

  // "play" or "retry"; true when accepted and its work started.
  bool command(std::string_view name);

  // Starts an update run in jobs; false (and the phase "failed") when no thread could be had.
  bool startUpdateRun();
  // Shows how an update run ended: the pack and "ready", "failed" and why, or a newer launcher
  // to start once the window has been stopped.
  void applyUpdate(UpdateOutcome outcome);
  panelStatus snapshot();
};

// Phase after a game that ended with this error.
std::string phaseAfterGame(const Result<void>& result);

// The services of the shipped launcher, running on the runtime.
PanelServices defaultPanelServices(http::Runtime& runtime);

// Runs panel mode from start to end.
Result<void> runPanel(http::Runtime& runtime);
Result<void> runPanel(http::Runtime& runtime, PanelServices services);

}  // namespace lorn
