#include "support/runtime.hpp"

namespace lorn::test {

http::Runtime& runtime() {
  // Joined by the exit-time destructors, after the last test: a test that leaves a server or a
  // transfer running still has it stopped and its threads joined before the process ends.
  static http::Runtime shared;
  return shared;
}

}  // namespace lorn::test
