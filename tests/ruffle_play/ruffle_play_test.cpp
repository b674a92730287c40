// The game as a player sees it: the built launcher, in a scratch folder beside the real projector
// stand-in (the movie in Ruffle inside a headed Chromium), on a virtual display with a known
// refresh rate, against nginx serving the demo game. The launcher starts the projector with its
// standard streams not connected, so the tests follow the game through the projector's trace log,
// nginx's access log and the projector's own process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file_handle.hpp"
#include "base/process.hpp"
#include "game/display_rate.hpp"
#include "game/display_x11.hpp"
#include "game_server.hpp"
#include "lorn/config.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned short kPorts[] = {config::tunnelPortA, config::tunnelPortB, config::assetPort};
// The refresh rate of the virtual display's mode: 135 MHz / (1688 × 1066) = 75.02 Hz.
constexpr int kDisplayRate = 75;
// Chromium and Ruffle on two shared cores take 10 to 30 s to show a movie; the frame-rate check
// adds about 10 s of its own.
constexpr auto kGameLimit = 150s;

void runTool(const std::string& program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.captureOutput = true;
  std::string output;
  auto r = runProcess(lorn::test::background(), o, &output);
  if (!r) throw std::runtime_error(program + ": " + r.error().message() + ": " + output);
}

// Xvfb on a display number of its own choosing (-displayfd), with a RandR mode of a known rate
// made current (Xvfb's own mode carries no timings). DISPLAY names it while it lives, so the
// launcher and the projector it starts use it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    ProcessOptions o;
    o.program = "/usr/bin/Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-noreset", "-nolisten", "tcp"};
    o.captureOutput = true;
    o.captureErrors = false;
    auto started = Process::start(lorn::test::background(), o);
    if (!started) {
      throw std::runtime_error("cannot start Xvfb (tools/install-deps installs it): " +
                               started.error().message());
    }
    xvfb_ = std::move(*started);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (xvfb_->output().find('\n') == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("Xvfb gave no display");
      std::this_thread::sleep_for(20ms);
    }
    const std::string out = xvfb_->output();
    ::setenv("DISPLAY", (":" + out.substr(0, out.find('\n'))).c_str(), 1);
    runTool("/usr/bin/xrandr", {"--newmode", "lorn75", "135", "1280", "1296", "1440", "1688",
                                "1024", "1025", "1028", "1066", "+hsync", "+vsync"});
    runTool("/usr/bin/xrandr", {"--addmode", "screen", "lorn75"});
    runTool("/usr/bin/xrandr", {"--output", "screen", "--mode", "lorn75"});
  }
  ~VirtualDisplay() {
    // A clean end removes the display's lock file and socket for the next run.
    ::kill(xvfb_->pid(), SIGTERM);
    (void)xvfb_->wait();
    ::unsetenv("DISPLAY");
  }

 private:
  std::unique_ptr<Process> xvfb_;
};

// The processes whose parent is pid, by /proc (this test runs in a process namespace of its own).
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = e2e::readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<std::string> commandLine(pid_t pid) {
  const std::string raw = e2e::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string arg;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  return args;
}

class RufflePlay : public testing::Test {
 protected:
  void SetUp() override {
    dir = e2e::launcherFolder(LORN_LAUNCHER_BINARY);
    fs::create_symlink(LORN_PROJECTOR_BINARY, dir / "flashplayerdebugger");
    display.emplace();
    // The launcher measures the same display before it starts the projector.
    ASSERT_EQ(displayRate(lorn::test::background(), 0), kDisplayRate)
        << "the virtual display's mode did not take";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("LORN_PROJECTOR_TRACE", (dir / "trace.log").c_str(), 1);
  }
  void TearDown() override {
    // A test that failed half-way still ends its game, so the launcher and Chromium go.
    if (projectorPid > 0) ::kill(projectorPid, SIGTERM);
    launcher.reset();
    display.reset();
  }

  void startLauncher(std::vector<std::string> args) {
    ProcessOptions o;
    o.program = (dir / "launcher").string();
    o.args = std::move(args);
    o.captureOutput = true;
    auto started = Process::start(lorn::test::background(), o);
    ASSERT_TRUE(started) << started.error().message();
    launcher = std::move(*started);
  }

  // The projector, once the launcher has started it: its process id and its one argument.
  std::string awaitProjector() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      for (pid_t child : childrenOf(launcher->pid())) {
        const auto args = commandLine(child);
        // sh has exec'd node on the stand-in's script by the time the script is named.
        if (args.size() == 3 && args[1].ends_with("flashplayerdebugger.mjs")) {
          projectorPid = child;
          return args[2];
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the launcher started no projector: " << launcher->output();
    return "";
  }

  // The first line of the trace log that matches, waiting for it as long as the game may take.
  std::string awaitTrace(const std::string& pattern) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + kGameLimit;
    for (;;) {
      std::istringstream log(e2e::readFile(dir / "trace.log"));
      for (std::string line; std::getline(log, line);) {
        if (std::regex_search(line, re)) return line;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no trace matching " << pattern << "; trace log:\n"
                  << e2e::readFile(dir / "trace.log");
    return "";
  }

  // The launcher finds the game's window as it does every 5 s: by the projector's process id.
  bool projectorWindowFound() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto bounds = frontmostWindowBounds(projectorPid); bounds && bounds->width > 0) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The demo game's own traces: it came through the second tunnel, the boot movie answered its
  // rate query with the display's rate, and both pictures arrived through the asset server.
  void expectDemoGameRan() {
    const std::string tunnelB = std::to_string(config::tunnelPortB);
    const std::string assets = std::to_string(config::assetPort);
    awaitTrace(R"(^demo game: started http://127\.0\.0\.1:)" + tunnelB +
               R"(/play\.swf/lang=ru display rate )" + std::to_string(kDisplayRate) +
               " stage frame rate " + std::to_string(kDisplayRate) + "$");
    awaitTrace(R"(^demo game: asset /resources/images/emblem\.png 128x128$)");
    awaitTrace(R"(^demo game: asset /resources/images/banner\.png 320x96$)");
    EXPECT_EQ(e2e::readFile(dir / "trace.log").find(" failed "), std::string::npos)
        << e2e::readFile(dir / "trace.log");

    EXPECT_FALSE(
        e2e::waitForLog("access.log", {"127.0.0.2:" + tunnelB + " ", "\"GET /lan.swf ", "\" 200 "})
            .empty());
    EXPECT_FALSE(e2e::waitForLog("access.log", {"127.0.0.2:" + tunnelB + " ",
                                                "\"GET /play.swf/lang=ru ", "\" 200 "})
                     .empty());
    // The origin-only picture went through the proxy; the pack's never reached the origin.
    EXPECT_FALSE(e2e::waitForLog("access.log", {"127.0.0.2:" + assets + " ",
                                                "\"GET /resources/images/banner.png ", "\" 200 "})
                     .empty());
    EXPECT_TRUE(e2e::logLines("access.log", {"emblem.png"}).empty());
  }

  // Ends the game as closing the player does, and the launcher with it.
  void endGameAndExpectCleanExit() {
    ASSERT_GT(projectorPid, 0);
    ASSERT_EQ(::kill(projectorPid, SIGTERM), 0);
    projectorPid = 0;
    auto [limit, cancel] = lorn::test::background().withTimeout(60s);
    std::thread watchdog([&, ctx = limit] {
      if (!ctx.sleepFor(60s)) return;
      ::kill(launcher->pid(), SIGKILL);
    });
    auto exited = launcher->wait();
    cancel();
    watchdog.join();
    EXPECT_TRUE(exited) << exited.error().message() << "\n" << launcher->output();
    for (unsigned short p : kPorts) EXPECT_FALSE(e2e::accepting(p)) << p;
  }

  fs::path dir;
  std::optional<VirtualDisplay> display;
  std::unique_ptr<Process> launcher;
  pid_t projectorPid = 0;
};

TEST_F(RufflePlay, DirectModeChecksTheFrameRateThenPlaysTheDemoGame) {
  // Direct mode serves the pack beside the launcher.
  std::istringstream published(e2e::publishRelease());
  std::string digest;
  published >> digest;
  fs::copy_file(e2e::releaseDir() / (digest + ".pack"), dir / "resources.pack");

  startLauncher({"--fps-check"});
  const std::string boot = awaitProjector();
  EXPECT_TRUE(std::regex_match(
      boot, std::regex(R"(http://127\.0\.0\.1:[0-9]+/boot\.swf\?nativeDisplay=1&hz=)" +
                       std::to_string(kDisplayRate) + "&fpsCheck=1")))
      << boot;
  expectDemoGameRan();
  // The check's overlay stays above the game: its 2D result, a 3D result or why there is none,
  // and the display's rate, which is also the frame-rate limit.
  awaitTrace(
      "^demo game: stage text 2D: [0-9]+   Пустая 3D: ([0-9]+|нет ответа|недоступна|ошибка "
      "[0-9]+)   Монитор: " +
      std::to_string(kDisplayRate) + " Гц   Лимит Flash: " + std::to_string(kDisplayRate) +
      "   Сейчас: [0-9]+ FPS \\| ");
  EXPECT_TRUE(projectorWindowFound());
  endGameAndExpectCleanExit();
}

TEST_F(RufflePlay, PanelPlaysTheDemoGameAtTheRateOfTheDisplayShowingIt) {
  e2e::publishRelease();
  // The window host: presses Play once the panel is ready and the server online, and records
  // every state until the game has ended and the panel is ready again; then the user closes it.
  std::ofstream(dir / "lorn-merva")
      << "#!/bin/sh\n"
         "d=\"$(dirname \"$0\")\"\n"
         "pressed= played=\n"
         "origin=$(echo \"$1\" | sed -E 's#^(http://[^/]+)/.*#\\1#')\n"
         "for i in $(seq 6000); do\n"
         "  s=$(curl -s --max-time 2 \"${1}state\")\n"
         "  echo \"$s\" >> \"$d/states\"\n"
         "  case \"$s\" in\n"
         "    *'\"phase\":\"running\"'*) played=1;;\n"
         "    *'\"phase\":\"launchError\"'*|*'\"phase\":\"portsBusy\"'*) exit 6;;\n"
         "    *'\"phase\":\"ready\"'*'\"connection\":\"online\"'*)\n"
         "      [ -n \"$played\" ] && exit 0\n"
         "      if [ -z \"$pressed\" ]; then\n"
         "        curl -s -o /dev/null -w '%{http_code}\\n' -X POST -H 'X-Merva-Launcher: 1' \\\n"
         "          -H \"Origin: $origin\" \"${1}play\" >> \"$d/press\"\n"
         "        pressed=1\n"
         "        continue\n"
         "      fi;;\n"
         "  esac\n"
         "  sleep 0.1\n"
         "done\n"
         "exit 7\n";
  fs::permissions(dir / "lorn-merva", fs::perms::owner_all);

  startLauncher({});
  const std::string boot = awaitProjector();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      boot, m,
      std::regex(R"(http://127\.0\.0\.1:([0-9]+)/boot\.swf\?nativeDisplay=1&hz=([0-9]+))")))
      << boot;
  EXPECT_EQ(m[2].str(), std::to_string(kDisplayRate));
  const auto bootPort = static_cast<unsigned short>(std::stoi(m[1].str()));
  const auto projectorStarted = std::chrono::steady_clock::now();

  expectDemoGameRan();
  EXPECT_TRUE(projectorWindowFound());
  // Past the tracker's first measurement of the projector's window, the boot server still serves
  // the display's rate.
  std::this_thread::sleep_until(projectorStarted + 6s);
  const auto rate = test::request(bootPort, "GET", "/rate", "127.0.0.1:" + m[1].str());
  EXPECT_EQ(rate.status, 200);
  EXPECT_EQ(rate.body, std::to_string(kDisplayRate));

  endGameAndExpectCleanExit();
  EXPECT_EQ(e2e::readFile(dir / "press"), "202\n");
  // The phases the page saw, each run of equal ones taken once, from the first "ready" on. A game
  // start is quick enough that a poll may miss "starting".
  std::vector<std::string> phases;
  std::istringstream states(e2e::readFile(dir / "states"));
  const std::regex phase(R"re("phase":"([a-zA-Z]+)")re");
  for (std::string line; std::getline(states, line);) {
    std::smatch p;
    if (!std::regex_search(line, p, phase)) continue;
    if (phases.empty() && p[1] != "ready") continue;
    if (phases.empty() || phases.back() != p[1]) phases.push_back(p[1]);
  }
  const std::vector<std::string> withStart = {"ready", "starting", "running", "ready"};
  const std::vector<std::string> withoutStart = {"ready", "running", "ready"};
  EXPECT_TRUE(phases == withStart || phases == withoutStart) << e2e::readFile(dir / "states");
}

}  // namespace
}  // namespace lorn
