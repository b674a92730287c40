// The process-wide logger: "YYYY/MM/DD HH:MM:SS " and the line, on standard error, and, once a
// program turns it on, in a log file too.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lorn {

void logLine(std::string_view line);

// The prefix for a moment, in local time; exposed for tests.
std::string logStamp(std::time_t when);

// The size a line may not take the log file past: it is rotated first.
inline constexpr std::uint64_t kLogFileLimit = 1 << 20;

// How often a fresh file that could not be opened at a rotation is tried again: every this many
// lines.
inline constexpr unsigned kLogReopenEvery = 16;

// From now on every line also goes to the file at path (0600, its missing folders made 0700),
// after it has gone to standard error. When a line would take the file past limit, the file
// becomes path + ".1" (replacing the one before) and a fresh file is started, so at most about
// twice the limit is kept. When the fresh file cannot be opened (no descriptor to spare, say), the
// lines go on into the old one, past the limit, until a later try succeeds; the logger says so
// once on standard error. Otherwise a file that cannot be opened or written is given up: the
// logger says why once on standard error and goes on there alone. The result is that same error,
// for callers that want to know; it has been reported already.
Result<void> logToFile(const std::string& path, std::uint64_t limit = kLogFileLimit);

// Back to standard error alone; for tests.
void stopLogFile();

}  // namespace lorn
