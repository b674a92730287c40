#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_handle.hpp"
#include "game/player.hpp"

namespace lorn {

std::vector<std::string> launchArguments() {
  // Read once: the arguments are fixed at start, and later reads would cost a file each.
  static const std::vector<std::string> args = [] {
    // Close-on-exec, unlike a stream's file: a child spawned by another thread meanwhile must
    // not inherit it.
    std::string raw;
    FileHandle in(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    for (char buf[4096]; in;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    // Each argument ends with a NUL; an empty argument is an empty run between two.
    std::vector<std::string> all;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\0') continue;
      all.emplace_back(raw, start, i - start);
      start = i + 1;
    }
    if (start < raw.size()) all.emplace_back(raw, start);
    if (!all.empty()) all.erase(all.begin());
    return all;
  }();
  return args;
}

}  // namespace lorn
