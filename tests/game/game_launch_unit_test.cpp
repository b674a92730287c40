// The rules of the game launch that need no socket, process or display.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "game/display_geometry.hpp"
#include "game/display_rate.hpp"
#include "game/player.hpp"
#include "game/rate_cell.hpp"

namespace lorn {
namespace {

TEST(RateCell, StartsAt60AndKeepsOnlyRatesFrom10To1000) {
  struct Case {
    int offered;
    bool stored;
  };
  const std::vector<Case> cases = {
      {120, true},      {5, false},           {0, false},    {1200, false}, {10, true},
      {1000, true},     {9, false},           {1001, false}, {-1, false},   {INT_MIN, false},
      {INT_MAX, false}, {-2147483638, false}, {75, true},
  };
  RateCell cell;
  EXPECT_EQ(cell.load(), 60);
  int expected = 60;
  for (const auto& c : cases) {
    EXPECT_EQ(cell.offer(c.offered), c.stored) << c.offered;
    if (c.stored) expected = c.offered;
    EXPECT_EQ(cell.load(), expected) << "after offering " << c.offered;
  }
}

TEST(BootAddress, CarriesTheRateAndTheCheckFlagLast) {
  EXPECT_EQ(bootAddress("127.0.0.1:40123", 60, false),
            "http://127.0.0.1:40123/boot.swf?nativeDisplay=1&hz=60");
  EXPECT_EQ(bootAddress("127.0.0.1:5", 144, true),
            "http://127.0.0.1:5/boot.swf?nativeDisplay=1&hz=144&fpsCheck=1");
}

TEST(ParseDisplayRate, AcceptsOneSignedDecimalIntegerOnly) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  const std::vector<Case> cases = {
      {"60\n", 60},
      {"  75 \r\n", 75},
      {"+60", 60},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"NaN\n", std::nullopt},
      {"59.94", std::nullopt},
      {"6 0", std::nullopt},
      {"+-6", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x3C", std::nullopt},
      {"99999999999", std::nullopt},
      {"60hz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDisplayRate(c.text), c.value) << '"' << c.text << '"';
}

TEST(DisplayShowing, LargestOverlapWinsTiesKeepTheEarlierNoneKeepsTheFirst) {
  const std::vector<DisplayRect> sideBySide = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    DisplayRect window;
    std::size_t chosen;
  };
  const std::vector<Case> cases = {
      {{100, 100, 800, 600}, 0},    // inside the first
      {{2000, 100, 800, 600}, 1},   // inside the second
      {{1520, 100, 800, 600}, 0},   // half on each: the earlier one
      {{1600, 100, 800, 600}, 1},   // more on the second
      {{5000, 5000, 800, 600}, 0},  // on no display
      {{-400, -300, 800, 600}, 0},  // partly off the top left
      {{1920, 0, 0, 600}, 0},       // no width: no area anywhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayShowing(c.window, sideBySide), c.chosen)
        << c.window.x << "," << c.window.y << " " << c.window.width << "x" << c.window.height;
  }
  // Overlap is measured in both directions: the second display sits below the first here.
  const std::vector<DisplayRect> stacked = {{0, 0, 1024, 768}, {0, 768, 1024, 768}};
  EXPECT_EQ(displayShowing({0, 700, 500, 400}, stacked), 1u);
  EXPECT_EQ(displayShowing({0, 100, 500, 400}, stacked), 0u);
  EXPECT_EQ(displayShowing({0, 0, 10, 10}, {}), 0u);
}

TEST(ModeRefreshRate, RoundsHalvesUpAndGivesZeroWithoutTimings) {
  struct Case {
    std::uint64_t clock;
    unsigned hTotal, vTotal;
    bool doubleScan, interlace;
    int hz;
  };
  const std::vector<Case> cases = {
      {148500000, 2200, 1125, false, false, 60},  // 1080p60
      {148350000, 2200, 1125, false, false, 60},  // 59.94
      {78750000, 1312, 800, false, false, 75},    // 75.03
      {78195200, 1312, 800, false, false, 75},    // exactly 74.5: halves go up
      {78184704, 1312, 800, false, false, 74},    // 74.49
      {74250000, 2200, 1125, false, true, 60},    // 1080i: 60 fields a second
      {25175000, 800, 525, true, false, 30},      // double scan halves the rate
      {0, 1312, 800, false, false, 0},            // a virtual display's empty mode
      {78750000, 0, 800, false, false, 0},       {78750000, 1312, 0, false, false, 0},
      {1000, 10, 100, false, false, 0},  // 1 Hz is no answer either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modeRefreshRate(c.clock, c.hTotal, c.vTotal, c.doubleScan, c.interlace), c.hz)
        << c.clock << "/" << c.hTotal << "x" << c.vTotal;
  }
}

}  // namespace
}  // namespace lorn
