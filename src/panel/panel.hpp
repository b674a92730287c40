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

// Where the launcher stands. Each value has one JSON word, its own name (phaseWord).
enum class Phase {
  checking,
  downloading,
  ready,
  failed,
  starting,
  running,
  launchError,
  portsBusy
};
// What the status probe last found. JSON words as named (connectionWord).
enum class ConnectionState { unknown, online, offline };

std::string_view phaseWord(Phase phase);
std::string_view connectionWord(ConnectionState connection);

// What the page shows; served as JSON with the members in this order.
struct PanelStatus {
  Phase phase = Phase::checking;
  ConnectionState connection = ConnectionState::unknown;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string error;  // left out of the JSON when empty
};

class Panel;
struct WindowSession;

// Shows the page at the address and blocks until the window has gone.
using WindowFn = std::function<Result<void>(
    const Context& windowCtx, const std::string& pageAddress, WindowSession& session)>;

// The collaborators of the panel, so that the update run, the status probe and the game can be
// plugged in (and replaced in tests) without touching the controller.
struct PanelServices {
  // The update run; its progress goes into the status, its outcome into pack or upgrade.
  std::function<UpdateOutcome(const Context& ctx, const UpdatePaths& paths,
                              const ProgressFn& progress)>
      prepare;
  // The status probe loop; returns once the panel's context has ended.
  std::function<void(Panel&)> probe;
  PlayFn play;
  WindowFn window;
};

// The launcher's state in panel mode, shared by the web server, the update runs, the status probe
// and the game task. Every change happens under one mutex, which is never held while waiting for
// anything; readers get a copy.
class Panel : public std::enable_shared_from_this<Panel> {
 public:
  // ctx: the root context, which the probe and the update runs run under; stopWindow closes the
  // window. status and pack: where the panel starts (checking and unknown, no pack, when shipped).
  Panel(Context ctx, CancelFn stopWindow, UpdatePaths paths, PanelServices services,
        PanelStatus status = {}, std::string pack = {});

  // "play" or "retry"; true when accepted and its work started.
  bool command(std::string_view name);

  // Starts an update run; false (and the phase "failed") when no thread could be had.
  bool startUpdateRun();
  // Shows how an update run ended: the pack and "ready", "failed" and why, or a newer launcher
  // to start once the window has been stopped.
  void applyUpdate(UpdateOutcome outcome);
  // The status probe's latest finding.
  void setConnection(ConnectionState connection);

  PanelStatus snapshot() const;
  std::string pack() const;
  const Context& context() const { return ctx_; }
  const PanelServices& services() const { return services_; }

  // Waits for every update run, then for the game. Once the web server has stopped taking
  // commands, nothing writes the panel after this.
  void waitForTasks();
  // The newer launcher an update run installed, or empty; read after waitForTasks.
  std::string upgrade() const;

 private:
  bool startUpdateRunLocked();

  const Context ctx_;
  const CancelFn stopWindow_;
  const UpdatePaths paths_;
  const PanelServices services_;
  mutable std::mutex mu_;  // guards status_, pack_ and upgrade_
  PanelStatus status_;
  std::string pack_;
  std::string upgrade_;
  TaskGroup jobs_;     // update runs
  TaskGroup running_;  // the game task
};

// Phase after a game that ended with this error.
Phase phaseAfterGame(const Result<void>& result);

// The services of the shipped launcher, running on the runtime.
PanelServices defaultPanelServices(http::Runtime& runtime);

// Runs panel mode from start to end.
Result<void> runPanel(http::Runtime& runtime);
Result<void> runPanel(http::Runtime& runtime, PanelServices services);

}  // namespace lorn
