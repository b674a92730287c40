// Run modes: panel mode without arguments, direct launch with "--fps-check".
#pragma once

#include <span>
#include <string>

#include "base/error.hpp"
#include "game/play.hpp"

namespace lorn {

enum class RunMode { panel, direct, invalid };

// The mode for the arguments after the program name.
RunMode chooseRunMode(std::span<const std::string> args);

// Direct mode's game: plays the pack at that path as a frame-rate check run.
PlayFn directPlay();

// Chooses the mode and runs it.
Result<void> start(std::span<const std::string> args);

}  // namespace lorn
