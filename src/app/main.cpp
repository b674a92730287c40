#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/run_modes.hpp"
#include "http/runtime.hpp"

int main(int argc, char** argv) {
  // A peer that hangs up mid-write must give an error, not end the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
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
