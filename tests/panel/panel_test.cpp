#include "panel/panel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <thread>

#include "support/runtime.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;

// A game that stays "running" until released, and records what it was given.
struct FakeGame {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> plays{0};
  std::string pack;
  Result<void> outcome;

  PlayFn fn() {
    return [this](const std::string& p, RunningFn running) -> Result<void> {
      ++plays;
      {
        std::lock_guard lock(mu);
        pack = p;
      }
      running();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return outcome;
    };
  }
  void finish(Result<void> r) {
    std::lock_guard lock(mu);
    outcome = std::move(r);
    release = true;
    cv.notify_all();
  }
};

std::shared_ptr<Panel> makePanel(Phase phase, ConnectionState connection, PanelServices s = {},
                                 PanelStatus status = {}, std::string pack = {}) {
  status.phase = phase;
  status.connection = connection;
  return std::make_shared<Panel>(lorn::test::background(), nullptr, UpdatePaths{}, std::move(s),
                                 std::move(status), std::move(pack));
}

TEST(Command, AcceptanceTable) {
  struct Case {
    Phase phase;
    ConnectionState connection;
    const char* command;
    bool accepted;
  } cases[] = {
      {Phase::ready, ConnectionState::online, "play", true},
      {Phase::launchError, ConnectionState::online, "play", true},
      {Phase::portsBusy, ConnectionState::online, "play", true},
      {Phase::ready, ConnectionState::unknown, "play", false},
      {Phase::ready, ConnectionState::offline, "play", false},
      {Phase::failed, ConnectionState::online, "play", false},
      {Phase::checking, ConnectionState::online, "play", false},
      {Phase::downloading, ConnectionState::online, "play", false},
      {Phase::starting, ConnectionState::online, "play", false},
      {Phase::running, ConnectionState::online, "play", false},
      {Phase::failed, ConnectionState::offline, "retry", true},
      {Phase::ready, ConnectionState::online, "retry", false},
      {Phase::checking, ConnectionState::online, "retry", false},
      {Phase::downloading, ConnectionState::online, "retry", false},
      {Phase::starting, ConnectionState::online, "retry", false},
      {Phase::running, ConnectionState::online, "retry", false},
      {Phase::launchError, ConnectionState::online, "retry", false},
      {Phase::portsBusy, ConnectionState::online, "retry", false},
      {Phase::ready, ConnectionState::online, "Play", false},
      {Phase::ready, ConnectionState::online, "play ", false},
      {Phase::ready, ConnectionState::online, "state", false},
      {Phase::failed, ConnectionState::online, "", false},
  };
  for (const auto& c : cases) {
    FakeGame game;
    game.finish({});
    auto p = makePanel(c.phase, c.connection, PanelServices{.play = game.fn()},
                       PanelStatus{.done = 7, .total = 9, .error = "old error"});
    bool accepted = p->command(c.command);
    EXPECT_EQ(accepted, c.accepted)
        << phaseWord(c.phase) << "/" << connectionWord(c.connection) << "/" << c.command;
    p->waitForTasks();
    auto s = p->snapshot();
    if (!c.accepted) {
      EXPECT_EQ(s.phase, c.phase);
      EXPECT_EQ(s.error, "old error");
    } else {
      EXPECT_TRUE(s.error.empty());
    }
    // Commands never touch the byte counts.
    EXPECT_EQ(s.done, 7);
    EXPECT_EQ(s.total, 9);
  }
}

TEST(Command, TwoSimultaneousPlaysStartOneGame) {
  for (int round = 0; round < 50; ++round) {
    FakeGame game;
    auto p = makePanel(Phase::ready, ConnectionState::online, PanelServices{.play = game.fn()});
    std::barrier sync(2);
    std::atomic<int> accepted{0};
    auto press = [&] {
      sync.arrive_and_wait();
      if (p->command("play")) ++accepted;
    };
    std::thread a(press), b(press);
    a.join();
    b.join();
    EXPECT_EQ(accepted.load(), 1);
    game.finish({});
    p->waitForTasks();
    EXPECT_EQ(game.plays.load(), 1);
  }
}

TEST(GameTask, PhasesFollowTheGame) {
  struct Case {
    Result<void> outcome;
    Phase phase;
    const char* error;
  } cases[] = {
      {{}, Phase::ready, ""},
      {fail(Error::fromSystem(std::make_error_code(std::errc::address_in_use),
                              "listen tcp 127.0.0.1:18190")
                .wrap("local port 18190")),
       Phase::portsBusy, "local port 18190: listen tcp 127.0.0.1:18190: Address already in use"},
      {fail(ErrorKind::http_status, "game server: lan.swf: HTTP 404"), Phase::launchError,
       "game server: lan.swf: HTTP 404"},
      // A text that merely mentions the number is no system error.
      {fail(ErrorKind::exit, "exit status 48"), Phase::launchError, "exit status 48"},
  };
  for (auto& c : cases) {
    FakeGame game;
    auto p = makePanel(Phase::ready, ConnectionState::online, PanelServices{.play = game.fn()}, {},
                       "/cache/resources/abc.pack");
    ASSERT_TRUE(p->command("play"));
    // The running callback has been called once the game has its pack.
    for (int i = 0; i < 200 && p->snapshot().phase != Phase::running; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(p->snapshot().phase, Phase::running);
    EXPECT_FALSE(p->command("play"));
    game.finish(c.outcome);
    p->waitForTasks();
    auto s = p->snapshot();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(game.pack, "/cache/resources/abc.pack");
  }
}

TEST(Command, RetryStartsANewUpdateRun) {
  std::atomic<int> runs{0};
  PanelServices s;
  s.prepare = [&](const Context&, const UpdatePaths&, const ProgressFn& progress) {
    ++runs;
    progress(1, 2);
    return UpdateOutcome{.pack = std::string("/p.pack")};
  };
  auto p = makePanel(Phase::failed, ConnectionState::offline, s, PanelStatus{.error = "HTTP 503"});
  ASSERT_TRUE(p->command("retry"));
  p->waitForTasks();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(p->snapshot().phase, Phase::ready);
  EXPECT_EQ(p->snapshot().done, 1);
  EXPECT_EQ(p->pack(), "/p.pack");
  EXPECT_FALSE(p->command("retry"));
}

}  // namespace
}  // namespace lorn
