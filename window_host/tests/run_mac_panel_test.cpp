// The launcher's window process against the real window host: when the window context ends (the
// update run stops the window), runMacPanel kills the host and every web engine process it
// started, returns promptly and reports no error. Run by window_test.py, which provides the X
// display, the page and the environment variables below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "panel/window.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;

struct Proc {
  int ppid = 0;
  std::string name;
  char state = '?';
};

std::optional<Proc> readProc(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> p.state >> p.ppid;
  return p;
}

// Every live process below root, by pid.
std::map<int, std::string> descendants(int root) {
  std::map<int, Proc> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = readProc(std::stoi(name))) table[std::stoi(name)] = *p;
  }
  std::map<int, std::string> found;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, p] : table) {
      if (!found.contains(pid) && (p.ppid == root || found.contains(p.ppid))) {
        found[pid] = p.name;
        grew = true;
      }
    }
  }
  return found;
}

bool alive(int pid) {
  const auto p = readProc(pid);
  return p && p->state != 'Z';
}

TEST(RunMacPanel, EndingContextKillsHostAndWebEngine) {
  const char* host = std::getenv("LORN_TEST_WINDOW_HOST");
  const char* address = std::getenv("LORN_TEST_PAGE_ADDRESS");
  ASSERT_TRUE(host && address) << "run through window_test.py, which sets LORN_TEST_WINDOW_HOST "
                                  "and LORN_TEST_PAGE_ADDRESS";

  auto [ctx, cancel] = lorn::test::background().withCancel();
  std::optional<Result<void>> result;
  std::jthread window([&, ctx = ctx] { result = runMacPanel(ctx, host, address); });

  // Wait for the web process: by then the host has started everything it will start.
  std::map<int, std::string> engine;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    engine = descendants(getpid());
    bool web = false;
    for (const auto& [pid, name] : engine) web = web || name == "WebKitWebProces";
    if (web) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no web process came up";
    ASSERT_FALSE(result.has_value()) << "the window host ended on its own: "
                                     << (result->has_value() ? "" : result->error().message());
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);
  engine = descendants(getpid());

  const auto stopped = std::chrono::steady_clock::now();
  cancel();
  window.join();
  const auto returned = std::chrono::steady_clock::now() - stopped;
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
  EXPECT_LT(returned, 3s) << "runMacPanel returned only after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(returned).count()
                          << " ms";

  const auto gone = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::string left;
    for (const auto& [pid, name] : engine) {
      if (alive(pid)) left += " " + std::to_string(pid) + " " + name;
    }
    if (left.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), gone) << "still running:" << left;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("runMacPanel returned %lld ms after the cancel; %zu processes ended\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(returned).count()),
              engine.size());
}

}  // namespace
}  // namespace lorn
