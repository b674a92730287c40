// The built launcher in panel mode against the game server, as the demo runs it: a stand-in window
// host beside it polls the page's "state" until the probe has judged the server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "game_server.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;

class LauncherPanel : public testing::Test {
 protected:
  void SetUp() override {
    dir = e2e::launcherFolder(LORN_LAUNCHER_BINARY);
    // Polls for up to 20 s until the connection is known, keeps the last answer, closes.
    std::ofstream(dir / "lorn-merva")
        << "#!/bin/sh\n"
           "for i in $(seq 100); do\n"
           "  curl -sf \"${1}state\" > \"$(dirname \"$0\")/state\" || exit 8\n"
           "  grep -Eq '\"connection\":\"(online|offline)\"' \"$(dirname \"$0\")/state\" && exit "
           "0\n"
           "  sleep 0.2\n"
           "done\n"
           "exit 7\n";
    fs::permissions(dir / "lorn-merva", fs::perms::owner_all);
  }

  // The launcher's exit status; its standard error goes to dir/stderr.
  int runLauncher() {
    const std::string cmd = "cd '" + dir.string() + "' && HOME='" + (dir / "home").string() +
                            "' timeout 60 ./launcher 2>'" + (dir / "stderr").string() + "'";
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  fs::path dir;
};

TEST_F(LauncherPanel, ServerReportingNormalIsOnline) {
  e2e::publishRelease();
  EXPECT_EQ(runLauncher(), 0) << e2e::readFile(dir / "stderr");
  const std::string state = e2e::readFile(dir / "state");
  EXPECT_NE(state.find("\"connection\":\"online\""), std::string::npos) << state;
  EXPECT_FALSE(e2e::waitForLog("access.log", {"\"GET /s/status.js", " 200 "}).empty());
}

TEST_F(LauncherPanel, ServerInMaintenanceIsOffline) {
  e2e::publishRelease();
  e2e::setServerStatus("MAINTENANCE");
  EXPECT_EQ(runLauncher(), 0) << e2e::readFile(dir / "stderr");
  const std::string state = e2e::readFile(dir / "state");
  EXPECT_NE(state.find("\"connection\":\"offline\""), std::string::npos) << state;
}

}  // namespace
}  // namespace lorn
