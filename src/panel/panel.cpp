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

panelStatus panel::snapshot() {
  std::lock_guard lock(mu);
  return status;
}

bool panel::startUpdateRun() {
  auto started = jobs.start([self = shared_from_this()] {
    if (!self->services.prepare) return;
    ProgressFn progress = [&](std::int64_t done, std::int64_t total) {
      std::lock_guard lock(self->mu);
      self->status.Phase = "downloading";
      self->status.Done = done;
      self->status.Total = total;
    };
    self->applyUpdate(self->services.prepare(self->ctx, self->paths, progress));
  });
  if (started) return true;
  // Called with mu held.
  status.Phase = "failed";
  status.Error = started.error().message();
  return false;
}

void panel::applyUpdate(UpdateOutcome outcome) {
  if (!outcome.upgrade.empty()) {
    {
      std::lock_guard lock(mu);
      upgrade = std::move(outcome.upgrade);
    }
    // Closing the window starts the shutdown, which waits for this run and then starts the
    // newer launcher; the phase stays as it is until then.
    stopWindow();
    return;
  }
  std::lock_guard lock(mu);
  if (outcome.pack) {
    pack = std::move(*outcome.pack);
    status.Phase = "ready";
    status.Error.clear();
  } else {
    status.Phase = "failed";
    status.Error = outcome.pack.error().message();
  }
}

std::string phaseAfterGame(const Result<void>& result) {
  if (result) return "ready";
  return result.error().is(std::errc::address_in_use) ? "portsBusy" : "launchError";
}

bool panel::command(std::string_view name) {
  // The whole decision happens under mu, so two commands at the same moment cannot both pass.
  std::lock_guard lock(mu);
  if (name == "retry") {
    if (status.Phase != "failed") return false;
    status.Phase = "checking";
    status.Error.clear();
    return startUpdateRun();
  }
  if (name == "play") {
    if (status.Connection != "online") return false;
    if (status.Phase != "ready" && status.Phase != "launchError" && status.Phase != "portsBusy") {
      return false;
    }
    status.Phase = "starting";
    status.Error.clear();
    std::string packPath = pack;
    auto started = running.start([self = shared_from_this(), packPath] {
      Result<void> result = fail("game not available");
      if (self->services.play) {
        result = self->services.play(packPath, [self] {
          std::lock_guard lock(self->mu);
          self->status.Phase = "running";
        });
      }
      std::lock_guard lock(self->mu);
      self->status.Phase = phaseAfterGame(result);
      if (!result) self->status.Error = result.error().message();
    });
    if (!started) {
      status.Phase = phaseAfterGame(fail(started.error()));
      status.Error = started.error().message();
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

  auto p = std::make_shared<panel>();
  p->ctx = root;
  p->stopWindow = cancelWindow;
  p->paths =
      UpdatePaths{.bundled = joinPath(*dir, config::bundledPackName),
                  .cache = joinPath(*cacheRoot, config::cacheFolder, config::packCacheFolder)};
  p->status = panelStatus{.Phase = "checking", .Connection = "unknown"};
  p->services = std::move(services);

  auto session = std::make_shared<windowSession>();
  auto server = http::Server::create(runtime.io(), makePanelHandler(PanelSite{.listener = *listener,
                                                                .prefix = prefix,
                                                                .panelAddress = panelAddress,
                                                                .state = p,
                                                                .window = session,
                                                                .root = root}),
                                     http::Server::Options{.headerTimeout = config::headerReadLimit,
                                                           .idleTimeout = config::panelIdleLimit});

  server->serve(*listener);
  {
    std::lock_guard lock(p->mu);
    p->startUpdateRun();
  }
  // The probe returns once the root context has ended; it is joined after that, below.
  TaskGroup probing;
  if (p->services.probe) {
    if (auto started = probing.start([p] { p->services.probe(*p); }); !started) {
      logLine("panel: no status probe: " + started.error().message());
    }
  }

  Result<void> windowResult = p->services.window(windowCtx, panelAddress + prefix, *session);

  // Open event streams end with the root context, so the graceful shutdown never waits on them;
  // the server goes before the waits so that no command can start work once they began.
  cancelRoot();
  server->shutdown();
  p->jobs.wait();
  p->running.wait();
  probing.wait();

  // No writer is left once jobs is zero.
  if (!p->upgrade.empty()) {
    return runProcess(runtime.background(), ProcessOptions{.program = p->upgrade});
  }
  return windowResult;
}

PanelServices defaultPanelServices(http::Runtime& runtime) {
  PanelServices s;
  s.window = openWindow;
  s.probe = [&runtime](panel& p) { probe(p, runtime.client()); };
  s.prepare = [&runtime](const Context& ctx, const UpdatePaths& paths,
                         const ProgressFn& progress) {
    return runUpdate(ctx, runtime.client(), paths, progress);
  };
  s.play = [&runtime](const std::string& pack, RunningFn running) {
    return play(runtime, pack, std::move(running));
  };
  return s;
}

}  // namespace lorn
