// The process-wide logger: "YYYY/MM/DD HH:MM:SS " and the line, on standard error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace lorn {

void logLine(std::string_view line);

// The prefix for a moment, in local time; exposed for tests.
std::string logStamp(std::time_t when);

}  // namespace lorn
