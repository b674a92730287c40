#include "panel/panel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <thread>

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

std::shared_ptr<panel> makePanel(std::string phase, std::string connection, PanelServices s = {}) {
  auto p = std::make_shared<panel>();
  p->status = panelStatus{.Phase = std::move(phase), .Connection = std::move(connection)};
  p->services = std::move(s);
  return p;
}

TEST(Command, AcceptanceTable) {
  struct Case {
    const char* phase;
    const char* connection;
    const char* command;
    bool accepted;
  } cases[] = {
      {"ready", "online", "play", true},         {"launchError", "online", "play", true},
      {"portsBusy", "online", "play", true},     {"ready", "unknown", "play", false},
      {"ready", "offline", "play", false},       {"failed", "online", "play", false},
      {"checking", "online", "play", false},     {"downloading", "online", "play", false},
      {"starting", "online", "play", false},     {"running", "online", "play", false},
      {"failed", "offline", "retry", true},      {"ready", "online", "retry", false},
      {"checking", "online", "retry", false},    {"downloading", "online", "retry", false},
      {"starting", "online", "retry", false},    {"running", "online", "retry", false},
      {"launchError", "online", "retry", false}, {"portsBusy", "online", "retry", false},
      {"ready", "online", "Play", false},        {"ready", "online", "play ", false},
      {"ready", "online", "state", false},       {"failed", "online", "", false},
  };
  for (const auto& c : cases) {
    FakeGame game;
    game.finish({});
    auto p = makePanel(c.phase, c.connection, PanelServices{.play = game.fn()});
    p->status.Error = "old error";
    p->status.Done = 7;
    p->status.Total = 9;
    bool accepted = p->command(c.command);
    EXPECT_EQ(accepted, c.accepted) << c.phase << "/" << c.connection << "/" << c.command;
    p->running.wait();
    p->jobs.wait();
    auto s = p->snapshot();
    if (!c.accepted) {
      EXPECT_EQ(s.Phase, c.phase);
      EXPECT_EQ(s.Error, "old error");
    } else {
      EXPECT_TRUE(s.Error.empty());
    }
    // Commands never touch the byte counts.
    EXPECT_EQ(s.Done, 7);
    EXPECT_EQ(s.Total, 9);
  }
}

TEST(Command, TwoSimultaneousPlaysStartOneGame) {
  for (int round = 0; round < 50; ++round) {
    FakeGame game;
    auto p = makePanel("ready", "online", PanelServices{.play = game.fn()});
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
    p->running.wait();
    EXPECT_EQ(game.plays.load(), 1);
  }
}

TEST(GameTask, PhasesFollowTheGame) {
  struct Case {
    Result<void> outcome;
    const char* phase;
    const char* error;
  } cases[] = {
      {{}, "ready", ""},
      {fail(Error::fromSystem(std::make_error_code(std::errc::address_in_use),
                              "listen tcp 127.0.0.1:18190")
                .wrap("local port 18190")),
       "portsBusy", "local port 18190: listen tcp 127.0.0.1:18190: Address already in use"},
      {fail("game server: lan.swf: HTTP 404"), "launchError", "game server: lan.swf: HTTP 404"},
      // A text that merely mentions the number is no system error.
      {fail("exit status 48"), "launchError", "exit status 48"},
  };
  for (auto& c : cases) {
    FakeGame game;
    auto p = makePanel("ready", "online", PanelServices{.play = game.fn()});
    p->pack = "/cache/resources/abc.pack";
    ASSERT_TRUE(p->command("play"));
    // The running callback has been called once the game has its pack.
    for (int i = 0; i < 200 && p->snapshot().Phase != "running"; ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(p->snapshot().Phase, "running");
    EXPECT_FALSE(p->command("play"));
    game.finish(c.outcome);
    p->running.wait();
    auto s = p->snapshot();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Error, c.error);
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
  auto p = makePanel("failed", "offline", s);
  p->status.Error = "HTTP 503";
  ASSERT_TRUE(p->command("retry"));
  p->jobs.wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(p->snapshot().Phase, "ready");
  EXPECT_EQ(p->snapshot().Done, 1);
  EXPECT_EQ(p->pack, "/p.pack");
  EXPECT_FALSE(p->command("retry"));
}

}  // namespace
}  // namespace lorn
