#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace lorn {
namespace {

using namespace std::chrono_literals;

// Gone or a zombie waiting for whoever inherited it.
bool alive(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z')
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ProcessOptions sh(std::string script, bool capture = true, bool group = false) {
  return ProcessOptions{.program = "/bin/sh",
                        .args = {"-c", std::move(script)},
                        .captureOutput = capture,
                        .ownProcessGroup = group};
}

TEST(Process, ExitStatusAndOutputInWriteOrder) {
  std::string out;
  auto r =
      runProcess(Context::background(), sh("echo one; echo two >&2; printf three; exit 3"), &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 3");
  EXPECT_EQ(out, "one\ntwo\nthree");
  EXPECT_TRUE(runProcess(Context::background(), sh("exit 0")));
}

TEST(Process, StandardErrorCanBeLeftOut) {
  std::string out;
  auto o = sh("echo warning >&2; echo 60; echo late warning >&2");
  o.captureErrors = false;
  ASSERT_TRUE(runProcess(Context::background(), std::move(o), &out));
  EXPECT_EQ(out, "60\n");
}

TEST(Process, StandardInputIsTheNullDevice) {
  std::string out;
  ASSERT_TRUE(runProcess(Context::background(), sh("cat; echo end"), &out));
  EXPECT_EQ(out, "end\n");
}

TEST(Process, MissingProgramKeepsTheSystemError) {
  auto r = runProcess(Context::background(), ProcessOptions{.program = "/nonexistent/window-host"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory));
  EXPECT_NE(r.error().message().find("/nonexistent/window-host"), std::string::npos);
}

TEST(Process, SignalIsReported) {
  auto r = runProcess(Context::background(), sh("kill -TERM $$"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: terminated");
}

TEST(Process, ContextEndKillsTheWholeGroupPromptly) {
  // The child starts a helper that inherits the output pipe and would outlive it.
  auto [ctx, cancel] = Context::background().withCancel();
  auto proc = Process::start(ctx, sh("sleep 300 & echo $! ; wait", true, true));
  ASSERT_TRUE(proc);
  pid_t leader = (*proc)->pid();
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto r = (*proc)->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  pid_t helper = std::stoi((*proc)->output());
  EXPECT_FALSE(alive(helper)) << "helper " << helper << " of " << leader << " survived";
}

TEST(Process, OutputCollectionIsBoundedWhenAHelperHoldsThePipe) {
  // The leader exits at once, its helper keeps the pipe open for minutes.
  ProcessOptions options = sh("sleep 300 & echo started", true, true);
  options.outputGrace = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto proc = Process::start(Context::background(), options);
  ASSERT_TRUE(proc);
  EXPECT_TRUE((*proc)->wait());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ((*proc)->output(), "started\n");
  ::kill(-(*proc)->pid(), SIGKILL);
}

TEST(Process, EndedContextStartsNothing) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  EXPECT_FALSE(Process::start(ctx, sh("exit 0")));
}

}  // namespace
}  // namespace lorn
