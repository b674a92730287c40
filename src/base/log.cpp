#include "base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace lorn {

std::string logStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void logLine(std::string_view line) {
  static std::mutex mu;
  std::string text = logStamp(std::time(nullptr));
  text += line;
  if (text.back() != '\n') text += '\n';
  // One write per line, so lines of several threads (or processes) never interleave.
  std::lock_guard lock(mu);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace lorn
