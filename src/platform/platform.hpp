// The per-platform pieces: everything else in launcher is portable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lorn::platform {

// The path by which the program was started, as the system reported it (maybe relative); empty
// when the system gives none.
std::string reportedExecutablePath();

// The running launcher's path, from inputs captured at process start.
Result<std::string> executablePath();
// The folder that holds the running launcher.
Result<std::string> launcherDirectory();

// The user's home folder, from $HOME.
Result<std::string> homeDirectory();

// The user cache directory.
Result<std::string> userCacheDirectory();

// The launcher's log file, where a user can find it to send it to us: in the user's logs folder
// on macOS, in the XDG state folder elsewhere.
Result<std::string> logFilePath();

// The window host program inside the launcher directory.
std::string windowHostPath(std::string_view launcherDirectory);

// The Flash projector inside the launcher directory.
std::string playerPath(std::string_view launcherDirectory);

}  // namespace lorn::platform
