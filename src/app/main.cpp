#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_modes.hpp"

int main(int argc, char** argv) {
  // A peer that hangs up mid-write must give an error, not end the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = lorn::start(args);
  int status = 0;
  if (!result) {
    std::string text = result.error().message() + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    status = 1;
  }
  // The status probe, the HTTP client and the I/O threads are not waited for and may still be
  // inside libcurl or OpenSSL; running the library's exit-time clean-up under them crashes the
  // process. Nothing is left buffered (every line went out with write), so end here.
  std::_Exit(status);
}
