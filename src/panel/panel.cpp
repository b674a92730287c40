#include "panel/panel.hpp"

#include <array>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "game/play.hpp"
#include "http/server.hpp"
#include "lorn/config.hpp"
#include "panel/probe.hpp"
#include "panel/request_handler.hpp"
#include "panel/window.hpp"
#include "panel/window_session.hpp"
#include "platform/platform.hpp"

namespace lorn {

Panel::Panel(Context ctx, CancelFn stopWindow, UpdatePaths paths, PanelServices services,
             PanelStatus status, std::string pack)
    : ctx_(std::move(ctx)),
      stopWindow_(std::move(stopWindow)),
      paths_(std::move(paths)),
      services_(std::move(services)),
      status_(std::move(status)),
      pack_(std::move(pack)) {}

PanelStatus Panel::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string Panel::pack() const {
  std::lock_guard lock(mu_);
  return pack_;
}

std::string Panel::upgrade() const {
  std::lock_guard lock(mu_);
  return upgrade_;
}

void Panel::setConnection(ConnectionState connection) {
  std::lock_guard lock(mu_);
  status_.connection = connection;
}

void Panel::waitForTasks() {
  jobs_.wait();
  running_.wait();
}

bool Panel::startUpdateRun() {
  std::lock_guard lock(mu_);
  return startUpdateRunLocked();
}

bool Panel::startUpdateRunLocked() {
  auto started = jobs_.start([self = shared_from_this()] {
    if (!self->services_.prepare) return;
    ProgressFn progress = [&](std::int64_t done, std::int64_t total) {
      std::lock_guard lock(self->mu_);
      self->status_.phase = Phase::downloading;
      self->status_.done = done;
      self->status_.total = total;
    };
    self->applyUpdate(self->services_.prepare(self->ctx_, self->paths_, progress));
  });
  if (started) return true;
  status_.phase = Phase::failed;
  status_.error = started.error().message();
  return false;
}

void Panel::applyUpdate(UpdateOutcome outcome) {
  if (!outcome.upgrade.empty()) {
    {
      std::lock_guard lock(mu_);
      upgrade_ = std::move(outcome.upgrade);
    }
    // Closing the window starts the shutdown, which waits for this run and then starts the
    // newer launcher; the phase stays as it is until then.
    if (stopWindow_) stopWindow_();
    return;
  }
  std::lock_guard lock(mu_);
  if (outcome.pack) {
    pack_ = std::move(*outcome.pack);
    status_.phase = Phase::ready;
    status_.error.clear();
  } else {
    status_.phase = Phase::failed;
    status_.error = outcome.pack.error().message();
  }
}

Phase phaseAfterGame(const Result<void>& result) {
  if (result) return Phase::ready;
  return result.error().is(std::errc::address_in_use) ? Phase::portsBusy : Phase::launchError;
}

bool Panel::command(std::string_view name) {
  // The whole decision happens under mu_, so two commands at the same moment cannot both pass.
  std::lock_guard lock(mu_);
  if (name == "retry") {
    if (status_.phase != Phase::failed) return false;
    status_.phase = Phase::checking;
    status_.error.clear();
    return startUpdateRunLocked();
  }
  if (name == "play") {
    if (status_.connection != ConnectionState::online) return false;
    if (status_.phase != Phase::ready && status_.phase != Phase::launchError &&
        status_.phase != Phase::portsBusy) {
      return false;
    }
    status_.phase = Phase::starting;
    status_.error.clear();
    auto started = running_.start([self = shared_from_this(), packPath = pack_] {
      Result<void> result = fail(ErrorKind::other, "game not available");
      if (self->services_.play) {
        result = self->services_.play(packPath, [self] {
          std::lock_guard lock(self->mu_);
          self->status_.phase = Phase::running;
        });
      }
      std::lock_guard lock(self->mu_);
      self->status_.phase = phaseAfterGame(result);
      if (!result) self->status_.error = result.error().message();
    });
    if (!started) {
      status_.phase = phaseAfterGame(fail(started.error()));
      status_.error = started.error().message();
      return false;
    }
    return true;
  }
  return false;
}

Result<void> runPanel(http::Runtime& runtime) {
  return runPanel(runtime, defaultPanelServices(runtime));
}

Result<void> runPanel(http::Runtime& runtime, PanelServices services) {
  auto dir = platform::launcherDirectory();
  if (!dir) return fail(dir.error());
  auto cacheRoot = platform::userCacheDirectory();
  if (!cacheRoot) return fail(cacheRoot.error());
  auto listener = http::Listener::listen(runtime.io(), "127.0.0.1", 0);
  if (!listener) return fail(listener.error());
  // From here the listener closes on every way out: its last owner lets it go.

  std::array<unsigned char, config::pagePrefixRandomBytes> secret{};
  if (auto r = cryptoRandom(secret); !r) return fail(r.error());
  const std::string prefix = "/" + hexLower(secret) + "/";
  const std::string panelAddress = "http://" + (*listener)->address();

  auto [root, cancelRoot] = runtime.background().withCancel();
  auto [windowCtx, cancelWindow] = root.withCancel();

  auto p = std::make_shared<Panel>(
      root, cancelWindow,
      UpdatePaths{.bundled = joinPath(*dir, config::bundledPackName),
                  .cache = joinPath(*cacheRoot, config::cacheFolder, config::packCacheFolder)},
      std::move(services));

  auto session = std::make_shared<WindowSession>();
  auto server = http::Server::create(runtime.io(),
                                     makePanelHandler(PanelSite{.listener = *listener,
                                                                .prefix = prefix,
                                                                .panelAddress = panelAddress,
                                                                .state = p,
                                                                .window = session,
                                                                .root = root}),
                                     http::Server::Options{.headerTimeout = config::headerReadLimit,
                                                           .idleTimeout = config::panelIdleLimit});

  server->serve(*listener);
  p->startUpdateRun();
  // The probe returns once the root context has ended; it is joined after that, below.
  TaskGroup probing;
  if (p->services().probe) {
    if (auto started = probing.start([p] { p->services().probe(*p); }); !started) {
      logLine("panel: no status probe: " + started.error().message());
    }
  }

  Result<void> windowResult = p->services().window(windowCtx, panelAddress + prefix, *session);

  // Open event streams end with the root context, so the graceful shutdown never waits on them;
  // the server goes before the waits so that no command can start work once they began.
  cancelRoot();
  server->shutdown();
  p->waitForTasks();
  probing.wait();

  if (const std::string upgrade = p->upgrade(); !upgrade.empty()) {
    return runProcess(runtime.background(), ProcessOptions{.program = upgrade});
  }
  return windowResult;
}

PanelServices defaultPanelServices(http::Runtime& runtime) {
  PanelServices s;
  s.window = openWindow;
  s.probe = [&runtime](Panel& p) { probe(p, runtime.client()); };
  s.prepare = [&runtime](const Context& ctx, const UpdatePaths& paths, const ProgressFn& progress) {
    return runUpdate(ctx, runtime.client(), paths, progress);
  };
  s.play = [&runtime](const std::string& pack, RunningFn running) {
    return play(runtime, pack, std::move(running));
  };
  return s;
}

}  // namespace lorn
