#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "run_modes.hpp"

int main(int argc, char** argv) {
  // A peer that hangs up mid-write must give an error, not end the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = lorn::start(args);
  if (!result) {
    std::string text = result.error().message() + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  return 0;
}
