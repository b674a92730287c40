// One game through the real tunnels to nginx: the local ports, the "lan.swf" check and the
// projector (a stand-in script that records how it was started), in process and through the built
// launcher in direct mode and in panel mode.
#include "game/play.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "base/file_handle.hpp"
#include "game_server.hpp"
#include "lorn/config.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;

// Every local port that a game opens. The tests walk this list both to take each port in turn and
// to check that none is left listening afterwards.
constexpr unsigned short kPorts[] = {config::tunnelPortA, config::tunnelPortB, config::assetPort};

// A listening socket on 127.0.0.1:port, or an invalid handle when the port is taken.
FileHandle listenOn(unsigned short port) {
  FileHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = e2e::loopback(port);
  // SO_REUSEADDR is not set, so success means that no other socket holds the port; a listener on
  // the wildcard address would make bind fail as well.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.get(), 1) != 0) {
    return FileHandle();
  }
  return s;
}

// Taking each port in turn covers a failure at the first, middle and last port to be opened, so
// ports that play had already opened must be released again in whatever order it goes.
TEST(PlayInProcess, EachTakenPortFailsWithItsNumberAndFreesTheOthers) {
  for (unsigned short taken : kPorts) {
    SCOPED_TRACE(taken);
    // Holds the port until the end of this round. It has to be free again by the next round, which
    // expects to be able to bind it.
    FileHandle other = listenOn(taken);
    ASSERT_TRUE(other);
    bool ran = false;
    auto r = play(lorn::test::runtime(), "/nonexistent/resources.pack", [&] { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("local port " + std::to_string(taken) + ": "))
        << r.error().message();
    EXPECT_TRUE(r.error().is(std::errc::address_in_use));
    EXPECT_FALSE(ran);
    for (unsigned short p : kPorts) {
      // The taken port is skipped because "other" still listens there, so listenOn would fail
      // whatever play did. Each handle made here is a temporary and gives its port back at once.
      if (p != taken) {
        EXPECT_TRUE(listenOn(p)) << p << " still held";
      }
    }
  }
}

TEST(PlayInProcess, MissingProjectorIsTheErrorAndNothingStaysOpen) {
  // This test program's folder has no projector; the check of the game server passes first.
  bool ran = false;
  auto r = play(lorn::test::runtime(), "/nonexistent/resources.pack", [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory)) << r.error().message();
  // The pack's path does not exist either, so the error code alone would not tell which file was
  // missed; the message has to name the projector.
  EXPECT_NE(r.error().message().find("flashplayerdebugger"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(e2e::waitForLog("access.log", {"GET /lan.swf", " 200 "}).empty());
  // Probed by connecting, not with listenOn: the check has sent traffic through these ports, and
  // closed connections in TIME_WAIT can make a plain bind fail although nothing listens.
  for (unsigned short p : kPorts) EXPECT_FALSE(e2e::accepting(p)) << p;
}

// Each test works in its own folder, where the launcher link, the projector script and the
// recorded results lie side by side. A test calls projector() before launch(), since the launcher
// looks for its neighbours there.
class PlayBinary : public testing::Test {
 protected:
  void SetUp() override { dir = e2e::launcherFolder(LORN_LAUNCHER_BINARY); }
  // The projector stand-in: records its arguments, then exits with the status.
  void projector(int status, int seconds = 0) {
    // "projector-args" is written before the sleep and "projector-ended" after it, so the first
    // shows that the script started and the second that it ran to its end. A second call
    // overwrites the script, which lets one test change the status between launches.
    std::ofstream(dir / "flashplayerdebugger")
        << "#!/bin/sh\n"
           "d=\"$(dirname \"$0\")\"\n"
           "printf '%s\\n' \"$#\" \"$@\" > \"$d/projector-args\"\n"
           "sleep "
        << seconds
        << "\n"
           "touch \"$d/projector-ended\"\n"
           "exit "
        << status << "\n";
    fs::permissions(dir / "flashplayerdebugger", fs::perms::owner_all);
  }
  struct Outcome {
    int status = -1;
    std::string stderrText;
  };
  Outcome launch(const std::string& args) {
    // The arguments go into the shell command unquoted, so an empty string passes none and a space
    // separates two. A launcher that hangs is ended after 90 s and shows up as status 124, the
    // exit status of timeout.
    const std::string cmd = "cd '" + dir.string() + "' && HOME='" + (dir / "home").string() +
                            "' timeout 90 ./launcher " + args + " 2>'" + (dir / "stderr").string() +
                            "'";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, e2e::readFile(dir / "stderr")};
  }
  fs::path dir;
};

// "CWS" and "FWS" are the signatures of compressed and uncompressed SWF files. "FW" is cut off
// before the signature is complete, and the HTML page shows that a 200 answer alone is not enough.
TEST_F(PlayBinary, DirectModeChecksTheServerThenRunsTheProjector) {
  struct Case {
    std::string name;
    std::optional<std::string> lanSwf;  // none: the server answers 404
    int projectorStatus;
    int launcherStatus;
    // Empty means that standard error must stay empty; otherwise this text has to occur somewhere
    // in it.
    std::string error;
    bool projectorStarted;
  } cases[] = {
      {"compressed movie, clean exit", "CWS\x0a rest of a movie", 0, 0, "", true},
      {"projector fails", "FWS\x0a", 1, 1, "exit status 1", true},
      {"HTML page", "<html>maintenance</html>", 0, 1,
       "server did not return the game launcher (200 OK)", false},
      {"two bytes", "FW", 0, 1, "server did not return the game launcher (200 OK)", false},
      {"missing", std::nullopt, 0, 1, "server did not return the game launcher (404 Not Found)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder: without this, the "HTML page" case would find the arguments left
    // by "projector fails" and seem to have started the projector.
    fs::remove(dir / "projector-args");
    if (c.lanSwf) {
      e2e::writeFile(e2e::wwwDir() / "lan.swf", *c.lanSwf);
    } else {
      // The served folder outlives the test, and the last case leaves it without this file, so a
      // later test that needs the movie has to write its own.
      fs::remove(e2e::wwwDir() / "lan.swf");
    }
    projector(c.projectorStatus);
    auto o = launch("--fps-check");
    EXPECT_EQ(o.status, c.launcherStatus) << o.stderrText;
    if (c.error.empty()) {
      EXPECT_EQ(o.stderrText, "");
    } else {
      EXPECT_NE(o.stderrText.find(c.error), std::string::npos) << o.stderrText;
    }
    EXPECT_EQ(fs::exists(dir / "projector-args"), c.projectorStarted);
    if (c.projectorStarted) {
      std::istringstream args(e2e::readFile(dir / "projector-args"));
      std::string count, address;
      std::getline(args, count);
      std::getline(args, address);
      EXPECT_EQ(count, "1");
      std::smatch m;
      // The file reads "1", then the address. The port and the refresh rate may be any number, but
      // the whole address must match, and "fpsCheck=1" must be there because of "--fps-check".
      EXPECT_TRUE(std::regex_match(
          address, m,
          std::regex(
              R"(http://127\.0\.0\.1:[0-9]+/boot\.swf\?nativeDisplay=1&hz=[0-9]+&fpsCheck=1)")))
          << address;
    }
    for (unsigned short p : kPorts) EXPECT_FALSE(e2e::accepting(p)) << p;
  }
}

TEST_F(PlayBinary, PanelPlaysAndStaysUntilTheProjectorEndsAfterTheWindowCloses) {
  e2e::publishRelease();
  e2e::writeFile(e2e::wwwDir() / "lan.swf", "CWS\x0a a movie");
  // Three seconds are long against the page's 0.05 s between polls, so the window closes while the
  // projector is still asleep.
  projector(0, 3);
  // The page presses Play once the panel is ready and the server online, watches the game start,
  // and closes the window while it runs.
  std::ofstream(dir / "lorn-merva")
      << "#!/bin/sh\n"
         "d=\"$(dirname \"$0\")\"\n"
         "pressed=\n"
         "origin=$(echo \"$1\" | sed -E 's#^(http://[^/]+)/.*#\\1#')\n"
         "for i in $(seq 600); do\n"
         "  s=$(curl -s --max-time 2 \"${1}state\")\n"
         "  echo \"$s\" >> \"$d/states\"\n"
         "  case \"$s\" in\n"
         "    *'\"phase\":\"running\"'*) exit 0;;\n"
         "    *'\"phase\":\"launchError\"'*|*'\"phase\":\"portsBusy\"'*) exit 6;;\n"
         "    *'\"phase\":\"ready\"'*'\"connection\":\"online\"'*)\n"
         "      [ -z \"$pressed\" ] && curl -s -o /dev/null -w '%{http_code}\\n' -X POST \\\n"
         "        -H 'X-Merva-Launcher: 1' -H \"Origin: $origin\" \"${1}play\" >> \"$d/press\" \\\n"
         "        && pressed=1;;\n"
         "  esac\n"
         "  sleep 0.05\n"
         "done\n"
         "exit 7\n";
  fs::permissions(dir / "lorn-merva", fs::perms::owner_all);
  auto o = launch("");
  EXPECT_EQ(o.status, 0) << o.stderrText;
  // One line means one press: a second POST would have appended another status.
  EXPECT_EQ(e2e::readFile(dir / "press"), "202\n");
  // The launcher waited for the game although the window had gone.
  EXPECT_TRUE(fs::exists(dir / "projector-ended"));
  const std::string states = e2e::readFile(dir / "states");
  // The page stores each answer before acting on it, so the "running" that made it close is on
  // record.
  EXPECT_NE(states.find("\"phase\":\"running\""), std::string::npos) << states;
  for (unsigned short p : kPorts) EXPECT_FALSE(e2e::accepting(p)) << p;
}

}  // namespace
}  // namespace lorn
