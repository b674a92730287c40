#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/run_modes.hpp"
#include "base/log.hpp"
#include "http/runtime.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  // A peer that hangs up mid-write must give an error, not end the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Started from Finder, standard error goes nowhere: the modes that log keep their lines in a
  // file the user can send, from before any thread starts. Without a home folder there is no place
  // for it, and panel mode says so itself. A file that cannot be opened has been reported.
  if (lorn::chooseRunMode(args) != lorn::RunMode::invalid) {
    if (auto path = lorn::platform::logFilePath()) (void)lorn::logToFile(*path);
  }
  int status = 0;
  {
    // Every service thread runs inside this block and is joined when it ends, so nothing is
    // inside libcurl or OpenSSL while the libraries' exit-time clean-up runs.
    lorn::http::Runtime runtime;
    auto result = lorn::start(runtime, args);
    if (!result) {
      std::string text = result.error().message() + "\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
      status = 1;
    }
  }
  return status;
}
