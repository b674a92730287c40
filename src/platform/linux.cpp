#include <sys/auxv.h>

#include <cstdlib>

#include "base/paths.hpp"
#include "platform/platform.hpp"

namespace lorn::platform {

std::string reportedExecutablePath() {
  // AT_EXECFN is the path given to execve: it keeps a link as a link and, unlike argv[0], is never
  // left bare when a shell found the program through PATH.
  const char* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return path != nullptr ? path : "";
}

namespace {

// An XDG base folder: the variable when it holds an absolute path (the base-directory rules
// ignore a relative one and treat an empty one as unset), else its default under the home folder.
Result<std::string> xdgDirectory(const char* variable, std::string_view underHome) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  auto home = homeDirectory();
  if (!home) return home;
  return joinPath(*home, underHome);
}

}  // namespace

Result<std::string> userCacheDirectory() { return xdgDirectory("XDG_CACHE_HOME", ".cache"); }

Result<std::string> logFilePath() {
  auto state = xdgDirectory("XDG_STATE_HOME", ".local/state");
  if (!state) return state;
  return joinPath(*state, "lorn-merva", "launcher.log");
}

std::string windowHostPath(std::string_view launcherDirectory) {
  return joinPath(launcherDirectory, "lorn-merva");
}

std::string playerPath(std::string_view launcherDirectory) {
  return joinPath(launcherDirectory, "flashplayerdebugger");
}

}  // namespace lorn::platform
