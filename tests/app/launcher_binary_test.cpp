// The built launcher as a user starts it, with a stand-in window host beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/process.hpp"
#include "lorn/config.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // exit status
  std::string stderrText;
  std::chrono::milliseconds took{};
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LauncherBinary : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorn-launcher-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Started through a link: the launcher directory is the link's folder.
    fs::create_symlink(LORN_LAUNCHER_BINARY, dir / "launcher");
  }
  void TearDown() override { fs::remove_all(dir); }

  void windowHost(const std::string& script) {
    std::ofstream(dir / "lorn-merva") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(dir / "lorn-merva", fs::perms::owner_all);
  }

  // environment: how the launcher's environment differs from ours.
  Outcome launch(std::vector<std::string> args = {}, std::string environment = "") {
    if (environment.empty()) environment = "-u XDG_STATE_HOME HOME=" + dir.string();
    std::string cmd = "cd " + dir.string() + " && env " + environment + " ./launcher";
    for (auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>" + (dir / "stderr").string();
    auto t0 = std::chrono::steady_clock::now();
    int raw = std::system(cmd.c_str());
    Outcome r;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.stderrText = readFile(dir / "stderr");
    return r;
  }

  fs::path dir;
};

TEST_F(LauncherBinary, WindowClosedNormallyExitsZero) {
  // The window host is handed the page address; the page answers there.
  windowHost(
      "echo \"$1\" | grep -Eqx 'http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{48}/' || exit 9\n"
      "curl -sf \"$1state\" > \"$(dirname \"$0\")/state\" || exit 8\n"
      "exit 0");
  auto r = launch();
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "");
  const std::string body = readFile(dir / "state");
  // No game server is reachable here: the probe and the update run may already have said so.
  EXPECT_TRUE(std::regex_match(
      body, std::regex(R"re(\{"phase":"(checking|failed)","connection":"(unknown|offline)",)re"
                       R"re("done":0,"total":0(,"error":".+")?\}\n)re")))
      << body;
}

TEST_F(LauncherBinary, WindowHostFailureIsReportedWithItsOutput) {
  windowHost("echo 'cannot open display'\necho 'second line' >&2\nexit 3");
  auto r = launch();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stderrText, "launcher window: exit status 3: cannot open display\nsecond line\n\n");
}

TEST_F(LauncherBinary, MissingWindowHost) {
  auto r = launch();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.stderrText.starts_with("launcher window: ")) << r.stderrText;
  EXPECT_TRUE(r.stderrText.ends_with(": \n")) << r.stderrText;  // the empty output
  EXPECT_NE(r.stderrText.find((dir / "lorn-merva").string()), std::string::npos) << r.stderrText;
}

TEST_F(LauncherBinary, OpenEventStreamDoesNotDelayTheExit) {
  // The stream stays open in a helper that outlives the window host's main process (and does not
  // hold its output pipe, which has a bound of its own).
  windowHost(
      "curl -sN \"${1}window-events\" > \"$(dirname \"$0\")/events\" 2>/dev/null &\n"
      "for i in $(seq 50); do [ -s \"$(dirname \"$0\")/events\" ] && break; sleep 0.05; done\n"
      "exit 0");
  auto r = launch();
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_LT(r.took, 1500ms);
  EXPECT_EQ(readFile(dir / "events"), ": launcher\n\n");
}

TEST_F(LauncherBinary, ArgumentsOtherThanTheCheckAreRefused) {
  windowHost("exit 0");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {""}, {"--FPS-CHECK"}, {"--fps-check "}, {"--fps-check", "x"}, {"play"}}) {
    auto r = launch(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stderrText, "unexpected launcher arguments\n");
  }
  // The one accepted argument plays at once: in a network of its own (the game ports are fixed)
  // with no game server, it gets as far as the server check.
  const std::string cmd = "cd " + dir.string() + " && HOME=" + dir.string() +
                          " unshare -rn sh -c 'ip link set lo up && ./launcher --fps-check' 2>" +
                          (dir / "stderr").string();
  int raw = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
  const std::string err = readFile(dir / "stderr");
  EXPECT_NE(err.find("game server: Get \"http://127.0.0.1:" + std::to_string(config::tunnelPortB) +
                     "/lan.swf\""),
            std::string::npos)
      << err;
}

// The lines of standard error that the logger wrote, each with its time stamp.
std::string loggedLines(const std::string& err) {
  static const std::regex logged(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
  std::string out;
  for (std::sregex_iterator it(err.begin(), err.end(), logged), end; it != end; ++it) {
    if (it->position() == 0 || err[it->position() - 1] == '\n') out += it->str();
  }
  return out;
}

// Both run modes keep their lines in the user's log file too; refused arguments leave none.
TEST_F(LauncherBinary, ModesThatLogKeepALogFile) {
  windowHost("exit 0");
  const fs::path log = dir / ".local/state/lorn-merva/launcher.log";
  auto refused = launch({"play"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(fs::exists(dir / ".local/state"));

  auto panel = launch();
  EXPECT_EQ(panel.status, 0) << panel.stderrText;
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(log.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(readFile(log), loggedLines(panel.stderrText));

  // Direct mode, with a state folder of its own: the game server cannot be reached, and the
  // launcher logs on its way to saying so.
  const fs::path state = dir / "state";
  const std::string cmd = "cd " + dir.string() + " && HOME=" + dir.string() +
                          " XDG_STATE_HOME=" + state.string() +
                          " unshare -rn sh -c 'ip link set lo up && ./launcher --fps-check' 2>" +
                          (dir / "stderr").string();
  [[maybe_unused]] int raw = std::system(cmd.c_str());
  const std::string err = readFile(dir / "stderr");
  const std::string lines = loggedLines(err);
  EXPECT_NE(lines, "") << err;
  EXPECT_EQ(readFile(state / "lorn-merva/launcher.log"), lines);
}

TEST_F(LauncherBinary, HomeIsNeededForPanelMode) {
  windowHost("exit 0");
  auto r = launch({}, "-u HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stderrText, "$HOME is not defined\n");
}

}  // namespace
}  // namespace lorn
