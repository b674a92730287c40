// One game from start to end: the local surroundings on the loopback interface (two tunnels to the
// game server, the asset server), the game server check, then the projector until it exits.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "http/runtime.hpp"

namespace lorn {

// Called once when the projector has started.
using RunningFn = std::function<void()>;
// Runs the game with the pack at that path; returns when the game is over or could not start.
using PlayFn = std::function<Result<void>(const std::string& pack, RunningFn running)>;

// Plays with the pack at packPath (a missing or broken pack only means every asset comes from
// the origin). Returns once the projector has exited or a step failed; everything it opened is
// closed by then, apart from tunnel connections still finishing on their own. fpsCheck: a
// frame-rate check run (the boot movie is told so).
Result<void> play(http::Runtime& runtime, const std::string& packPath, RunningFn running,
                  bool fpsCheck = false);

}  // namespace lorn
