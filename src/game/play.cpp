#include "game/play.hpp"

#include <chrono>

#include "assets/asset_pack.hpp"
#include "assets/asset_server.hpp"
#include "base/endpoints.hpp"
#include "base/paths.hpp"
#include "base/scope_exit.hpp"
#include "game/lan_check.hpp"
#include "game/player.hpp"
#include "game/tunnel.hpp"
#include "http/server.hpp"
#include "lorn/config.hpp"
#include "platform/platform.hpp"

namespace lorn {

Result<void> play(http::Runtime& runtime, const std::string& packPath, RunningFn running,
                  bool fpsCheck) {
  auto dir = platform::launcherDirectory();
  if (!dir) return fail(dir.error());

  // Readers of the pack hold it too: it stays open until the last one is done, even after this
  // reference goes.
  const std::shared_ptr<const AssetPack> pack = loadAssetPack(packPath);

  // Reusable addresses: a tunnel we closed leaves TIME_WAIT behind, and the next Play must not
  // take that for a busy port.
  auto listen = [&](unsigned short port) -> Result<std::shared_ptr<http::Listener>> {
    auto listener = http::Listener::listen(runtime.io(), "127.0.0.1", port, /*reuseAddress=*/true);
    if (!listener) return fail(listener.error().wrap("local port " + std::to_string(port)));
    return listener;
  };
  // Everything opened here is closed on every way out, in the reverse order of opening: the
  // check's response first, the pack reference last.
  auto tunnelA = listen(config::tunnelPortA);
  if (!tunnelA) return fail(tunnelA.error());
  ScopeExit closeTunnelA([&] { (*tunnelA)->close(); });
  game::startTunnels(runtime.tunnels(), runtime.roots(), *tunnelA, config::tunnelPortA);

  auto tunnelB = listen(config::tunnelPortB);
  if (!tunnelB) return fail(tunnelB.error());
  ScopeExit closeTunnelB([&] { (*tunnelB)->close(); });
  game::startTunnels(runtime.tunnels(), runtime.roots(), *tunnelB, config::tunnelPortB);

  auto assets = listen(config::assetPort);
  if (!assets) return fail(assets.error());
  ScopeExit closeAssets([&] { (*assets)->close(); });
  const auto server = http::Server::create(
      runtime.io(), assetHandler(runtime.io(), runtime.roots(), pack, assetOrigin()),
      http::Server::Options{.headerTimeout = config::headerReadLimit,
                            .idleTimeout = config::gameIdleLimit});
  ScopeExit closeServer([&] { server->close(); });
  server->serve(*assets);

  const std::string check = "http://127.0.0.1:" + std::to_string(config::tunnelPortB) + "/lan.swf";
  const auto held = checkGameServer(runtime.background(), runtime.client(), check);
  if (!held) return fail(held.error());

  return launchPlayer(runtime, PlayerLaunch{.playerPath = platform::playerPath(*dir),
                                            .running = std::move(running),
                                            .fpsCheck = fpsCheck});
}

}  // namespace lorn
