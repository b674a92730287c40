// The panel status as the page reads it.
#pragma once

#include <string>
#include <string_view>

#include "panel/panel.hpp"

namespace lorn {

// {"phase":…,"connection":…,"done":N,"total":N[,"error":…]} and a line feed.
std::string stateJson(const PanelStatus& status);

// A JSON string literal; "<", ">", "&", U+2028 and U+2029 escaped so the text is safe inside
// HTML too, invalid UTF-8 replaced by U+FFFD.
std::string jsonQuote(std::string_view text);

}  // namespace lorn
