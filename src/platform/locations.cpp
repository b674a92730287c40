// Where the running launcher is: the portable half, from what the platform's own file reports.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/paths.hpp"
#include "platform/platform.hpp"

namespace lorn::platform {

namespace {

struct StartState {
  std::string reported;
  Result<std::string> directory = fail(ErrorKind::other, "working directory not captured");
};

Result<std::string> currentDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return fail(Error::fromErrno("getwd"));
    buf.resize(buf.size() * 2);
  }
}

// Captured before main runs: the working directory may change later, the answer must not.
const StartState& startState() {
  static const StartState state = [] {
    StartState s;
    s.reported = reportedExecutablePath();
    s.directory = currentDirectory();
    return s;
  }();
  return state;
}

[[maybe_unused]] const StartState& captureAtLoad = startState();

}  // namespace

Result<std::string> executablePath() {
  const auto& s = startState();
  return resolveExecutablePath(s.reported, s.directory);
}

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return fail(ErrorKind::other, "$HOME is not defined");
  return std::string(home);
}

Result<std::string> launcherDirectory() {
  auto path = executablePath();
  if (!path) return path;
  return dirPath(*path);
}

}  // namespace lorn::platform
