// The panel status as the page reads it.
#pragma once

#include <string>

#include "panel/panel.hpp"

namespace lorn {

// {"phase":…,"connection":…,"done":N,"total":N[,"error":…]} and a line feed, its strings safe
// inside HTML (json::encodeHtmlSafe).
std::string stateJson(const PanelStatus& status);

}  // namespace lorn
