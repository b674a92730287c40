#include "app/run_modes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime.hpp"

namespace lorn {
namespace {

TEST(RunMode, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
  } cases[] = {
      {{}, RunMode::panel},
      {{"--fps-check"}, RunMode::direct},
      {{""}, RunMode::invalid},
      {{"--FPS-CHECK"}, RunMode::invalid},
      {{"--fps-check "}, RunMode::invalid},
      {{" --fps-check"}, RunMode::invalid},
      {{"--fps-chec"}, RunMode::invalid},
      {{"--fps-check", "x"}, RunMode::invalid},
      {{"--fps-check", "--fps-check"}, RunMode::invalid},
      {{"x", "--fps-check"}, RunMode::invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseRunMode(c.args), c.mode) << testing::PrintToString(c.args);
  }
}

TEST(RunMode, InvalidArgumentsStartNothing) {
  std::vector<std::string> args{"--fps-check", "x"};
  auto r = start(lorn::test::runtime(), args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected launcher arguments");
}

}  // namespace
}  // namespace lorn
