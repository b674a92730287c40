// Run modes: panel mode without arguments, direct launch with "--fps-check".
#pragma once

#include <span>
#include <string>

#include "base/error.hpp"
#include "game/play.hpp"
#include "http/runtime.hpp"

namespace lorn {

enum class RunMode { panel, direct, invalid };

// The mode for the arguments after the program name.
RunMode chooseRunMode(std::span<const std::string> args);

// Direct mode's game: plays the pack at that path as a frame-rate check run.
PlayFn directPlay(http::Runtime& runtime);

// Chooses the mode and runs it on the runtime; returns once everything it started has ended.
Result<void> start(http::Runtime& runtime, std::span<const std::string> args);

}  // namespace lorn
