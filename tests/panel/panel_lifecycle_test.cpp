// Panel mode from start to end, in process, with the window and the collaborators replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "panel/panel.hpp"
#include "panel/window.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PageAddress {
  unsigned short port;
  std::string host, prefix, origin;
};

PageAddress parse(const std::string& address) {
  // http://127.0.0.1:PORT/<48 hex>/
  PageAddress a;
  auto hostStart = address.find("//") + 2;
  auto slash = address.find('/', hostStart);
  a.host = address.substr(hostStart, slash - hostStart);
  a.port = static_cast<unsigned short>(std::stoi(a.host.substr(a.host.find(':') + 1)));
  a.prefix = address.substr(slash);
  a.origin = address.substr(0, slash);
  return a;
}

class PanelLifecycle : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorn-panel-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  fs::path dir;
};

TEST_F(PanelLifecycle, UpgradeStopsTheWindowAndHandsOver) {
  struct Case {
    std::string exit;
    std::string error;  // empty: success
  } cases[] = {{"exit 0", ""}, {"exit 5", "exit status 5"}};
  for (const auto& c : cases) {
    const std::string marker = (dir / "upgraded").string();
    fs::remove(marker);
    // The new launcher gets no arguments and the null device for its streams.
    const std::string upgraded =
        script("new-launcher", "echo \"$#:$(readlink /proc/$$/fd/1)\" > " + marker + "\n" + c.exit);
    const std::string window = script("window", "exec sleep 30");
    PanelServices s;
    s.prepare = [&](const Context&, const UpdatePaths&, const ProgressFn&) {
      return UpdateOutcome{.upgrade = upgraded};
    };
    s.window = [&](const Context& ctx, const std::string& address, WindowSession&) {
      return runMacPanel(ctx, window, address);
    };
    auto t0 = std::chrono::steady_clock::now();
    auto r = runPanel(lorn::test::runtime(), s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the window was not stopped";
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::exit);
      EXPECT_EQ(r.error().message(), c.error);
    }
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "0:/dev/null");
  }
}

TEST_F(PanelLifecycle, WindowErrorComesAfterAnOrderlyShutdown) {
  std::atomic<bool> runSawCancel{false};
  PanelServices s;
  s.prepare = [&](const Context& ctx, const UpdatePaths&, const ProgressFn&) {
    // A download in progress ends with the root context.
    ctx.wait();
    runSawCancel = true;
    return UpdateOutcome{.pack = fail(ctx.err())};
  };
  s.window = [](const Context&, const std::string&, WindowSession&) -> Result<void> {
    return fail(ErrorKind::exit, "launcher window: exit status 3: no display\n");
  };
  auto r = runPanel(lorn::test::runtime(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::exit);
  EXPECT_EQ(r.error().message(), "launcher window: exit status 3: no display\n");
  EXPECT_TRUE(runSawCancel);
}

// A window host that writes without end must not grow the launcher, nor flood its error: the
// error keeps the first and the last 32 KiB of what it wrote.
TEST_F(PanelLifecycle, WindowErrorKeepsTheEndsOfALongOutput) {
  const std::string window = script("window", "seq 1 100000\nexit 3");
  auto r = runMacPanel(lorn::test::background(), window, "http://127.0.0.1:1/page/");
  ASSERT_FALSE(r);
  std::string all;
  for (int n = 1; n <= 100000; ++n) all += std::to_string(n) + "\n";
  constexpr std::size_t kKept = 32 * 1024;
  EXPECT_EQ(r.error().kind(), ErrorKind::exit);
  const std::string said = r.error().message();
  EXPECT_TRUE(said == "launcher window: exit status 3: " + all.substr(0, kKept) + "\n[... " +
                          std::to_string(all.size() - 2 * kKept) + " bytes left out ...]\n" +
                          all.substr(all.size() - kKept))
      << said.size() << " bytes: " << said.substr(0, 100);
}

TEST_F(PanelLifecycle, ClosingTheWindowDoesNotStopARunningGame) {
  std::atomic<bool> gameOver{false};
  std::atomic<bool> probeEnded{false};
  PanelServices s;
  s.prepare = [](const Context&, const UpdatePaths&, const ProgressFn&) {
    return UpdateOutcome{.pack = std::string("/packs/x.pack")};
  };
  s.probe = [&](Panel& p) {
    p.setConnection(ConnectionState::online);
    p.context().wait();
    probeEnded = true;
  };
  s.play = [&](const std::string& pack, RunningFn running) -> Result<void> {
    EXPECT_EQ(pack, "/packs/x.pack");
    running();
    std::this_thread::sleep_for(600ms);
    gameOver = true;
    return {};
  };
  s.window = [&](const Context&, const std::string& address, WindowSession&) -> Result<void> {
    auto a = parse(address);
    for (int i = 0; i < 200; ++i) {
      auto st = test::request(a.port, "GET", a.prefix + "state", a.host);
      if (st.body.find("\"ready\",\"connection\":\"online\"") != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    auto r = test::request(a.port, "POST", a.prefix + "play", a.host,
                           "Origin: " + a.origin + "\r\nX-Merva-Launcher: 1\r\n");
    EXPECT_EQ(r.status, 202);
    auto st = test::request(a.port, "GET", a.prefix + "state", a.host);
    EXPECT_TRUE(st.body.find("\"phase\":\"starting\"") != std::string::npos ||
                st.body.find("\"phase\":\"running\"") != std::string::npos)
        << st.body;
    return {};  // the user closed the window
  };
  auto r = runPanel(lorn::test::runtime(), s);
  EXPECT_TRUE(r);
  EXPECT_TRUE(gameOver) << "runPanel returned while the game was still running";
  for (int i = 0; i < 100 && !probeEnded; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(probeEnded);
}

}  // namespace
}  // namespace lorn
