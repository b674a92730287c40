// The refresh rate of the display that shows a process's window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.hpp"

namespace lorn {

// Every query gives up after this long, so a stuck window system delays the tracking, never
// stops it.
inline constexpr std::chrono::seconds kDisplayQueryLimit{2};

// Rate in whole hertz (halves rounded up) of the display that shows the frontmost ordinary window
// of the process, or of the main display for pid 0 or below and for a process without such a
// window. 0 when anything fails: no window system, a hang beyond the limit, an unknown rate. The
// limit runs below ctx, which must come from a runtime's timers.
int displayRate(const Context& ctx, pid_t pid);

// A decimal integer with an optional sign, white space around it allowed; nullopt otherwise.
std::optional<int> parseDisplayRate(std::string_view text);

}  // namespace lorn
