#include "game/play.hpp"

#include <chrono>
#include <functional>
#include <vector>

#include "assets/asset_pack.hpp"
#include "assets/asset_server.hpp"
#include "base/endpoints.hpp"
#include "base/paths.hpp"
#include "game/lan_check.hpp"
#include "game/player.hpp"
#include "game/tunnel.hpp"
#include "http/server.hpp"
#include "lorn/config.hpp"
#include "platform/platform.hpp"

namespace lorn {

namespace {

// Runs what was scheduled in the reverse order of scheduling, on every way out.
class Closer {
 public:
  void schedule(std::function<void()> close) { closes_.push_back(std::move(close)); }
  ~Closer() {
    for (auto it = closes_.rbegin(); it != closes_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> closes_;
};

}  // namespace

Result<void> play(http::Runtime& runtime, const std::string& packPath, RunningFn running,
                  bool fpsCheck) {
  auto dir = platform::launcherDirectory();
  if (!dir) return fail(dir.error());

  // Declared before the closer, so that its closes still find them.
  std::shared_ptr<const AssetPack> pack;
  std::unique_ptr<HeldResponse> response;
  Closer closer;

  // Readers of the pack hold it too: it stays open until the last one is done, even after this
  // reference goes.
  pack = loadAssetPack(packPath);
  if (pack) closer.schedule([&pack] { pack.reset(); });

  for (unsigned short port : {config::tunnelPortA, config::tunnelPortB, config::assetPort}) {
    // Reusable address: a tunnel we closed leaves TIME_WAIT behind, and the next Play must not
    // take that for a busy port.
    auto listener =
        http::Listener::listen(runtime.io(), "127.0.0.1", port, /*reuseAddress=*/true);
    if (!listener) {
      return fail(listener.error().wrap("local port " + std::to_string(port)));
    }
    closer.schedule([l = *listener] { l->close(); });
    if (port == config::assetPort) {
      auto server =
          http::Server::create(runtime.io(), assetHandler(runtime.io(), pack, assetOrigin()),
                               http::Server::Options{.headerTimeout = config::headerReadLimit,
                                                     .idleTimeout = config::gameIdleLimit});
      closer.schedule([server] { server->close(); });
      server->serve(*listener);
    } else {
      game::startTunnels(runtime.tunnels(), *listener, port);
    }
  }

  const std::string check = "http://127.0.0.1:" + std::to_string(config::tunnelPortB) + "/lan.swf";
  auto held = checkGameServer(runtime.background(), runtime.client(), check);
  if (!held) return fail(held.error());
  response = std::move(*held);
  closer.schedule([&response] { response.reset(); });

  return launchPlayer(runtime, PlayerLaunch{.playerPath = platform::playerPath(*dir),
                                   .running = std::move(running),
                                   .fpsCheck = fpsCheck});
}

}  // namespace lorn
