// display-rate PID: the refresh rate in Hz of the display that shows PID's frontmost window (the
// main display for 0), through the launcher's own display query; 0 when it cannot tell. For
// checking the query on a machine by hand, and in the macOS workflow, where no test runs it.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/context.hpp"
#include "game/display_rate.hpp"

int main(int argc, char** argv) {
  pid_t pid = -1;
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg.empty() ||
      std::from_chars(arg.data(), arg.data() + arg.size(), pid).ptr != arg.data() + arg.size() ||
      pid < 0) {
    std::fprintf(stderr, "usage: display-rate PID (0 for the main display)\n");
    return 2;
  }
  const lorn::Timers timers;
  std::printf("%d\n", lorn::displayRate(timers.background(), pid));
  return 0;
}
