// Starting the projector on the boot movie, and following the display's refresh rate while it
// runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "game/play.hpp"
#include "game/rate_cell.hpp"
#include "http/runtime.hpp"

namespace lorn {

inline constexpr std::chrono::seconds kTrackPeriod{5};

// A display rate in hertz for a process (0: the main display); 0 when unknown. Bounded by its own
// limit below ctx.
using MeasureFn = std::function<int(const Context& ctx, pid_t)>;

// "http://<listener>/boot.swf?nativeDisplay=1&hz=<rate>", and "&fpsCheck=1" in check runs.
std::string bootAddress(std::string_view listenerAddress, int rate, bool fpsCheck);

// Measures the process's display every period, the first time one period after the call, and
// stores each answer that the cell accepts; returns once ctx has ended. Ticks that fall inside a
// slow measurement are dropped, so measurements never queue up.
void trackRate(const Context& ctx, pid_t pid, RateCell& cell, const MeasureFn& measure,
               std::chrono::milliseconds period);

struct PlayerLaunch {
  std::string playerPath;
  RunningFn running;
  bool fpsCheck = false;
  MeasureFn measure;  // displayRate when empty
  std::chrono::milliseconds trackPeriod = kTrackPeriod;
};

// Serves the boot movie and the rate, starts the projector on the boot address, calls running
// once it started, tracks the rate and returns when the projector has exited: no error for exit
// status 0, else the start error or the exit status ("exit status N", "signal: <name>").
Result<void> launchPlayer(http::Runtime& runtime, PlayerLaunch launch);

}  // namespace lorn
