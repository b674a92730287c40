// The projector launch against a stand-in projector script: its command line and surroundings,
// the running callback, exit results, and the rate tracking that reaches "/rate".
#include "game/player.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/fake_clock.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A projector stand-in: records its pid, arguments, working directory, one environment variable
// and where its standard streams lead, then runs the given shell lines, in which
// "{wait for release}" waits until release() is called.
class FakeProjector {
 public:
  // The directory has to exist before the script text is built, because both the release path and
  // the record path are written into the script as absolute names. mkdtemp fills in the X
  // characters in place, so the pattern is a mutable string that then holds the real name.
  explicit FakeProjector(std::string then) {
    std::string pattern = (fs::temp_directory_path() / "lorn-projector-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path = dir_ + "/flashplayerdebugger";
    const std::string marker = "{wait for release}";
    // The first marker becomes a loop that polls for the release file every 20 ms. A script
    // without the marker runs as given.
    if (auto at = then.find(marker); at != std::string::npos) {
      then.replace(at, marker.size(), "while [ ! -e '" + dir_ + "/release' ]; do sleep 0.02; done");
    }
    std::ofstream script(path);
    // The three links are read before the braces because inside them stdout already leads to
    // record.tmp. $$ stays the pid of the script's own shell even within $(...), so the links show
    // the streams the projector was started with and not the pipe of the substitution. The rename
    // at the end makes the record appear whole, in one step.
    script << "#!/bin/sh\n"
           << "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
              "err=$(readlink /proc/$$/fd/2)\n"
           << "{\n"
           << "  echo \"pid=$$\"\n"
           << "  echo \"argc=$#\"\n"
           << "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
           << "  echo \"cwd=$(pwd)\"\n"
           << "  echo \"mark=$LORN_TEST_MARK\"\n"
           << "  echo \"stdio=$in $out $err\"\n"
           << "} > '" << dir_ << "/record.tmp' && mv '" << dir_ << "/record.tmp' '" << dir_
           << "/record'\n"
           << then << "\n";
    // Closing flushes the text and gives up the write descriptor; Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    ::chmod(path.c_str(), 0700);
  }
  ~FakeProjector() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The script tests for the file's existence, so creating it is the signal and its content does
  // not matter. A script that waits must be released before this object goes, since the directory
  // goes with it.
  void release() const { std::ofstream(dir_ + "/release") << "go"; }

  // The record as key and values (arg repeats), once the script wrote it.
  std::multimap<std::string, std::string> record(std::chrono::milliseconds wait = 10s) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    // Existence is enough to start reading, because the script renames a finished file into place.
    while (!fs::exists(dir_ + "/record")) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("projector never ran");
      std::this_thread::sleep_for(10ms);
    }
    std::multimap<std::string, std::string> out;
    std::ifstream in(dir_ + "/record");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }
  bool ran() const { return fs::exists(dir_ + "/record"); }

  std::string path;

 private:
  std::string dir_;
};

// Expects the key exactly once. A missing key is reported here and yields an empty string, so the
// caller's own comparison still runs without touching the end iterator.
std::string one(const std::multimap<std::string, std::string>& m, const std::string& key) {
  EXPECT_EQ(m.count(key), 1u) << key;
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// Rates handed out by the stand-in measurement, and the pids it was asked about.
struct FakeDisplay : std::enable_shared_from_this<FakeDisplay> {
  // The rates are atomic because a test may change them while the tracker's thread is reading
  // them.
  std::atomic<int> mainRate{0};
  std::atomic<int> windowRate{0};
  // Guards asked, which the measuring side appends to while a test may be reading it.
  std::mutex mu;
  std::vector<pid_t> asked;

  // The returned function holds a shared pointer to this object, so the display outlives every
  // copy of the function. This needs the object to be owned by a shared_ptr already;
  // shared_from_this throws otherwise.
  MeasureFn measure() {
    return [self = shared_from_this()](const Context&, pid_t pid) {
      {
        std::lock_guard lock(self->mu);
        self->asked.push_back(pid);
      }
      // Pid 0 stands for the main display and gets mainRate; a real pid gets windowRate. The
      // request is recorded before this, and the lock is released by then.
      return pid == 0 ? self->mainRate.load() : self->windowRate.load();
    };
  }
  // Hands out a copy made under the lock, so a caller can walk it while further measurements are
  // being added.
  std::vector<pid_t> calls() {
    std::lock_guard lock(mu);
    return asked;
  }
};

TEST(LaunchPlayer, ProjectorGetsTheBootAddressAloneAndInheritsItsSurroundings) {
  ::setenv("LORN_TEST_MARK", "inherited value", 1);
  FakeProjector projector("exit 0");
  auto display = std::make_shared<FakeDisplay>();
  int running = 0;
  auto result = launchPlayer(
      lorn::test::runtime(),
      {.playerPath = projector.path, .running = [&] { ++running; }, .measure = display->measure()});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(running, 1);
  // The script writes its record before it runs the given lines, so once the exit status is back
  // the record is there and this does not wait.
  const auto rec = projector.record();
  EXPECT_EQ(one(rec, "argc"), "1");
  // The whole argument must match. The port is chosen at run time, so the pattern asks for a
  // number without a leading zero, and hz is 60 because the display's mainRate of 0 is not a
  // usable measurement.
  EXPECT_TRUE(std::regex_match(
      one(rec, "arg"),
      std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/boot\.swf\?nativeDisplay=1&hz=60)")))
      << one(rec, "arg");
  EXPECT_EQ(one(rec, "cwd"), fs::current_path().string());
  EXPECT_EQ(one(rec, "mark"), "inherited value");
  EXPECT_EQ(one(rec, "stdio"), "/dev/null /dev/null /dev/null");
}

TEST(LaunchPlayer, AddressCarriesTheFirstMeasurementWhenInRangeAndTheCheckFlag) {
  struct Case {
    int mainRate;
    bool fpsCheck;
    std::string tail;
  };
  // A usable first measurement goes into hz as it is; 0, 5 and 1200 fall back to 60. The flag does
  // not depend on that: 1200 with the check gives hz=60 followed by fpsCheck=1.
  const std::vector<Case> cases = {
      {0, false, "/boot.swf?nativeDisplay=1&hz=60"},  // failed measurement
      {75, false, "/boot.swf?nativeDisplay=1&hz=75"},
      {5, false, "/boot.swf?nativeDisplay=1&hz=60"},  // out of range
      {1200, true, "/boot.swf?nativeDisplay=1&hz=60&fpsCheck=1"},
      {144, true, "/boot.swf?nativeDisplay=1&hz=144&fpsCheck=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    FakeProjector projector("exit 0");
    auto display = std::make_shared<FakeDisplay>();
    // Must be set before the launch, as the address is put together from the first measurement and
    // handed over when the projector starts.
    display->mainRate = c.mainRate;
    auto result = launchPlayer(lorn::test::runtime(), {.playerPath = projector.path,
                                                       .running = [] {},
                                                       .fpsCheck = c.fpsCheck,
                                                       .measure = display->measure()});
    ASSERT_TRUE(result) << result.error().message();
    const std::string arg = one(projector.record(), "arg");
    EXPECT_TRUE(arg.ends_with(c.tail)) << arg;
    EXPECT_TRUE(arg.starts_with("http://127.0.0.1:")) << arg;
    // Fatal on an empty list, because front() on an empty vector is undefined.
    ASSERT_FALSE(display->calls().empty());
    EXPECT_EQ(display->calls().front(), 0) << "the first measurement asks for the main display";
  }
}

TEST(LaunchPlayer, ExitStatusBecomesTheResult) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  // In the last case the shell kills itself, so it ends by a signal and has no exit status; the
  // message then names the signal.
  const std::vector<Case> cases = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 7", "exit status 7"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeProjector projector(c.script);
    int running = 0;
    auto result =
        launchPlayer(lorn::test::runtime(), {.playerPath = projector.path,
                                             .running = [&] { ++running; },
                                             .measure = [](const Context&, pid_t) { return 0; }});
    // The callback is due once even when the projector fails later, since it did start.
    EXPECT_EQ(running, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::exit);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(LaunchPlayer, ProjectorThatCannotStartGivesTheStartErrorAndNeverRunning) {
  // Never launched itself: it supplies a directory in which one path is absent and another exists
  // without being executable. Its destructor removes both test files.
  FakeProjector present("exit 0");
  const std::string notExecutable = present.path + ".txt";
  // The unnamed stream closes at the end of the statement, so the text is complete before the mode
  // is set. With mode 0600 no execute bit is set, so even root is denied execution.
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  ::chmod(notExecutable.c_str(), 0600);
  struct Case {
    std::string path;
    std::errc code;
  };
  const std::vector<Case> cases = {
      {present.path + ".absent", std::errc::no_such_file_or_directory},
      {notExecutable, std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int running = 0;
    auto result =
        launchPlayer(lorn::test::runtime(), {.playerPath = c.path,
                                             .running = [&] { ++running; },
                                             .measure = [](const Context&, pid_t) { return 0; }});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(c.code)) << result.error().message();
    // The error must name the path that failed, not just the system's reason.
    EXPECT_NE(result.error().message().find(c.path), std::string::npos) << result.error().message();
    EXPECT_EQ(running, 0);
  }
}

TEST(LaunchPlayer, RunningComesAfterTheStartAndBeforeAnyTracking) {
  FakeProjector projector("exit 0");
  auto display = std::make_shared<FakeDisplay>();
  std::vector<pid_t> seenAtRunning;
  // The callback copies the list of measurements at the moment it runs. With a period as short as
  // 10 ms, tracking that began too early would be likely to show up as a second entry; the
  // expected list holds just the 0 of the first measurement.
  auto result =
      launchPlayer(lorn::test::runtime(), {.playerPath = projector.path,
                                           .running = [&] { seenAtRunning = display->calls(); },
                                           .measure = display->measure(),
                                           .trackPeriod = 10ms});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(seenAtRunning, std::vector<pid_t>{0});
}

TEST(LaunchPlayer, TrackedRatesReachRateUntilTheProjectorExits) {
  // The stand-in stays until released.
  FakeProjector waiting("{wait for release}\nexit 0");
  auto display = std::make_shared<FakeDisplay>();
  int running = 0;
  // launchPlayer blocks until the projector exits, so it runs on its own thread while this one
  // plays the projector's part over HTTP.
  auto game = std::async(std::launch::async, [&] {
    return launchPlayer(lorn::test::runtime(), {.playerPath = waiting.path,
                                                .running = [&] { ++running; },
                                                .measure = display->measure(),
                                                .trackPeriod = 100ms});
  });
  // Waiting for the record also waits for the start, after which the address in it can be used.
  const auto rec = waiting.record();
  // The script is executed directly, so its shell's pid is the projector's pid, the one the
  // tracker has to ask about.
  const pid_t pid = std::stoi(one(rec, "pid"));
  std::smatch m;
  // Kept in a named variable because the match results point into this string and are read further
  // down.
  const std::string address = one(rec, "arg");
  ASSERT_TRUE(std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*))")));
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));
  const std::string host = "127.0.0.1:" + m[1].str();
  auto rate = [&] { return test::request(port, "GET", "/rate", host).body; };
  // Polls because a new windowRate is served no sooner than the tracker's next measurement, up to
  // about 100 ms later.
  auto rateBecomes = [&](const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      if (rate() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  // The movie at the very address the projector got, query and all.
  auto movie = test::request(port, "GET", m[2], host);
  EXPECT_EQ(movie.status, 200);
  EXPECT_EQ(movie.body.substr(0, 3), "CWS");

  // windowRate is still 0 here, which is out of range, so any measurements made so far have left
  // the initial rate in place.
  EXPECT_EQ(rate(), "60");
  display->windowRate = 120;
  EXPECT_TRUE(rateBecomes("120"));
  display->windowRate = 5;
  // 350 ms covers three periods of 100 ms, so the value 5 has had time to be measured and turned
  // down before the rate is read.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(rate(), "120") << "an out-of-range measurement is not served";
  display->windowRate = 1000;
  EXPECT_TRUE(rateBecomes("1000"));

  const auto calls = display->calls();
  // One measurement for the main display, and at least one each for the 120 and the 1000 that were
  // served.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), 0);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], pid) << "call " << i;

  waiting.release();
  ASSERT_EQ(game.wait_for(10s), std::future_status::ready);
  auto result = game.get();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(running, 1);

  // Tracking and the boot port end with the game: the tracker is stopped and joined before
  // launchPlayer returns, so not one measurement comes after.
  const std::size_t after = display->calls().size();
  // Four tracking periods, long enough for a tracker still running to add to the count.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(display->calls().size(), after) << "the tracker still measures";
  EXPECT_THROW(test::Connection c(port), std::runtime_error) << "the boot port still accepts";
}

// The tracker on a clock of the test's: time moves only to the tracker's next wake-up, so every
// measurement's time is exact.
struct FakeTime {
  // Declared before timers, which is built from a reference to it; members are initialised in
  // order of declaration.
  test::FakeClock clock;
  Timers timers{clock};
  // Moves the clock to each wake-up the tracker sleeps for, and waits for the measurement that
  // follows it, until `calls` measurements began.
  void runUntil(const std::atomic<std::size_t>& calls, std::size_t want) {
    // Advances one wake-up at a time and waits for its measurement before the next. The wait is
    // bounded by the real clock, since the fake one stands still meanwhile. A failed ASSERT leaves
    // this function but not the test that called it.
    for (std::size_t k = calls + 1; k <= want; ++k) {
      ASSERT_TRUE(clock.advanceToNextWait()) << "the tracker stopped waiting after " << calls;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (calls < k && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      ASSERT_EQ(calls, k) << "the wake-up was not followed by a measurement";
    }
  }
};

TEST(TrackRate, FirstMeasurementAfterOnePeriodStoresInRangeValuesAndStopsOnCancel) {
  constexpr auto kPeriod = 150ms;
  FakeTime time;
  RateCell cell;
  auto [ctx, cancel] = time.timers.background().withCancel();
  // 120 is stored; 0, 5 and 1200 are out of range and leave it; 10 and 1000 are the accepted ends
  // of the range; 75 comes with the cancel.
  const std::vector<int> answers = {120, 0, 5, 1200, 10, 1000, 75};
  std::vector<int> cellAfter;
  std::vector<std::chrono::steady_clock::duration> at;
  std::vector<pid_t> pids;
  const auto t0 = time.clock.now();
  std::atomic<std::size_t> calls{0};
  // Runs on the tracker's thread. The vectors need no lock because the test reads them after the
  // tracker's future is ready.
  auto measure = [&](const Context&, pid_t pid) {
    const std::size_t i = calls++;
    at.push_back(time.clock.now() - t0);
    pids.push_back(pid);
    if (i > 0) cellAfter.push_back(cell.load());  // what the previous answer left
    // Cancels from within the last measurement. Its answer still counts: the cell is expected to
    // hold 75 afterwards.
    if (i + 1 == answers.size()) cancel();
    return answers[i];
  };
  auto tracker = std::async(std::launch::async,
                            [&, ctx = ctx] { trackRate(ctx, 4242, cell, measure, kPeriod); });
  time.runUntil(calls, answers.size());
  ASSERT_EQ(tracker.wait_for(5s), std::future_status::ready)
      << "a cancelled tracker must not wait for another tick";
  std::vector<std::chrono::steady_clock::duration> ticks;
  // The expected times are 150 ms, 300 ms and so on to 1050 ms; there is no measurement at time
  // zero.
  for (std::size_t k = 1; k <= answers.size(); ++k) ticks.push_back(k * kPeriod);
  EXPECT_EQ(at, ticks);
  EXPECT_EQ(time.clock.now() - t0, ticks.back()) << "the tracker returned after the last tick";
  // One entry fewer than the answers, because each call notes what the answer before it left; the
  // last answer is checked through the cell itself.
  EXPECT_EQ(cellAfter, (std::vector<int>{120, 120, 120, 120, 10, 1000}));
  EXPECT_EQ(cell.load(), 75);
  EXPECT_EQ(pids, std::vector<pid_t>(answers.size(), 4242));
}

TEST(TrackRate, SlowMeasurementsDoNotQueueUpTicks) {
  FakeTime time;
  RateCell cell;
  auto [ctx, cancel] = time.timers.background().withCancel();
  std::atomic<std::size_t> calls{0};
  std::vector<std::chrono::steady_clock::duration> at;
  const auto t0 = time.clock.now();
  // The context and the cancel function are copied into the lambda, so the tracker's thread has
  // its own.
  auto tracker = std::async(std::launch::async, [&, ctx = ctx, cancel = cancel] {
    trackRate(
        ctx, 1, cell,
        [&](const Context&, pid_t) {
          if (++calls == 5) cancel();
          at.push_back(time.clock.now() - t0);
          // Moving the clock inside the measurement makes it slow without real waiting. The first
          // runs from 50 to 180 ms, so the ticks at 100 and 150 are lost and the next is at 200;
          // that one ends at 330, and the next is at 350.
          time.clock.advance(130ms);  // more than two periods
          return 60;
        },
        50ms);
  });
  time.runUntil(calls, 5);
  ASSERT_EQ(tracker.wait_for(5s), std::future_status::ready);
  // Ticks that fell inside a measurement are dropped: the next one is the first tick after it
  // ended, one every 150 ms; queued ticks would follow each measurement at once.
  EXPECT_EQ(at,
            (std::vector<std::chrono::steady_clock::duration>{50ms, 200ms, 350ms, 500ms, 650ms}));
}

TEST(LaunchPlayer, WithoutADisplayTheAddressCarriesTheInitialRate) {
  ::unsetenv("DISPLAY");
  // A failing exit status shows that the launch itself went through: the result carries the
  // projector's own status and not an error about the missing display.
  FakeProjector projector("exit 3");
  int running = 0;
  // The real display query and period, as a game runs.
  auto result = launchPlayer(lorn::test::runtime(),
                             {.playerPath = projector.path, .running = [&] { ++running; }});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::exit);
  EXPECT_EQ(result.error().message(), "exit status 3");
  EXPECT_EQ(running, 1);
  // Not a check run: nothing says so in the address.
  EXPECT_TRUE(one(projector.record(), "arg").ends_with("/boot.swf?nativeDisplay=1&hz=60"));
}

}  // namespace
}  // namespace lorn
