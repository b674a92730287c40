#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "base/paths.hpp"
#include "platform/platform.hpp"

namespace lorn::platform {

std::string reportedExecutablePath() {
  // The path by which the program was started, unresolved and possibly relative.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return buf.data();
}

Result<std::string> userCacheDirectory() {
  auto home = homeDirectory();
  if (!home) return home;
  return joinPath(*home, "Library/Caches");
}

Result<std::string> logFilePath() {
  // Where Console.app lists the user's logs.
  auto home = homeDirectory();
  if (!home) return home;
  return joinPath(*home, "Library/Logs/Lorn Merva", "launcher.log");
}

std::string windowHostPath(std::string_view launcherDirectory) {
  return joinPath(joinPath(launcherDirectory, "Lorn Merva.app"), "Contents/MacOS/Lorn Merva");
}

std::string playerPath(std::string_view launcherDirectory) {
  return joinPath(joinPath(launcherDirectory, "Flash Player.app"),
                  "Contents/MacOS/Flash Player Debugger");
}

}  // namespace lorn::platform
