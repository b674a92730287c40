// The X side of the display query, on its own: the window a process shows in front.
#pragma once

#include <sys/types.h>

#include <optional>

#include "game/display_geometry.hpp"

namespace lorn {

// Bounds in root coordinates of the frontmost ordinary, viewable window whose _NET_WM_PID is the
// process, on the X display named by DISPLAY; nullopt when there is none or no display, and when
// the display does not answer within the display query limit (kDisplayQueryLimit). Runs on the
// calling thread.
std::optional<DisplayRect> frontmostWindowBounds(pid_t pid);

}  // namespace lorn
