#include "app/run_modes.hpp"

#include "base/paths.hpp"
#include "lorn/config.hpp"
#include "panel/panel.hpp"
#include "platform/platform.hpp"

namespace lorn {

RunMode chooseRunMode(std::span<const std::string> args) {
  if (args.empty()) return RunMode::panel;
  // Byte-exact: no trimming, no case folding, no prefix match.
  if (args.size() == 1 && args[0] == config::fpsCheckArgument) return RunMode::direct;
  return RunMode::invalid;
}

PlayFn directPlay(http::Runtime& runtime) {
  // Direct mode is chosen by the frame-rate check argument alone, so its game is always a
  // frame-rate check run.
  return [&runtime](const std::string& pack, RunningFn running) {
    return play(runtime, pack, std::move(running), /*fpsCheck=*/true);
  };
}

Result<void> start(http::Runtime& runtime, std::span<const std::string> args) {
  switch (chooseRunMode(args)) {
    case RunMode::panel:
      return runPanel(runtime);
    case RunMode::direct: {
      auto dir = platform::launcherDirectory();
      if (!dir) return fail(dir.error());
      // The pack shipped beside the launcher; no update run happens in this mode.
      return directPlay(runtime)(joinPath(*dir, config::bundledPackName), [] {});
    }
    case RunMode::invalid:
      break;
  }
  return fail(ErrorKind::other, "unexpected launcher arguments");
}

}  // namespace lorn
