// Signed releases against the game server: a launcher built with the release key takes only what
// that key signed and installs nothing else; one built without a key takes signed and unsigned
// releases alike. The releases are published with lorn-release, as a publisher does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "game_server.hpp"
#include "update/program_settings.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;

// The signing key: none, the one launcher-signed was built with, or another made for the test
// (a forger's).
enum class Key { none, built, other };

struct Case {
  const char* name;
  const char* program;
  Key client;  // signs the launcher manifest, which announces the next build's release
  Key pack;    // signs the resource manifest
  bool newerLauncher;
  // "" when the run goes through: to the new launcher when there is one, else to "ready".
  const char* error;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SignedRelease : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir = e2e::launcherFolder(GetParam().program);
    // The new launcher starts where the old one was started, and leaves its mark there.
    // The window closes when the run ends in the panel; a new launcher taking over closes it first.
    e2e::recordingWindowHost(dir, "\"phase\":\"(ready|failed)\"");
    otherKey = (e2e::scratchDir() / "other-key.pem").string();
    if (!fs::exists(otherKey)) tool("keygen '" + otherKey + "' > /dev/null");
  }

  void tool(const std::string& arguments) {
    const std::string cmd = "'" LORN_RELEASE_BINARY "' " + arguments;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::string sign(Key key) {
    switch (key) {
      case Key::none:
        return "";
      case Key::built:
        return " --sign '" LORN_TEST_RELEASE_KEY "'";
      case Key::other:
        return " --sign '" + otherKey + "'";
    }
    return "";
  }

  // Publishes the demo pack, and a launcher manifest announcing either this build (no update) or
  // the next one: a release whose executable records that it ran.
  std::string publish(const Case& c) {
    const std::string base = " '" + e2e::releaseDir().string() + "'";
    tool("pack '" LORN_SOURCE_DIR "/tools/game-server/demo-assets'" + base + sign(c.pack) +
         " > /dev/null");
    const fs::path stage = e2e::scratchDir() / "stage" / c.name;
    e2e::writeFile(stage / "Merva-Online" / "launcher-intel",
                   "#!/bin/sh\necho ran > new-launcher-ran\n");
    fs::permissions(stage / "Merva-Online" / "launcher-intel", fs::perms::owner_all);
    const int build = config::buildNumber + (c.newerLauncher ? 1 : 0);
    const fs::path out = e2e::scratchDir() / "client.out";
    tool("client '" + stage.string() + "'" + base + " --build " + std::to_string(build) +
         sign(c.client) + " > '" + out.string() + "'");
    std::string digest;
    std::istringstream(e2e::readFile(out)) >> digest;
    return digest;
  }

  int runLauncher() {
    const std::string cmd = "cd '" + dir.string() + "' && HOME='" + (dir / "home").string() +
                            "' timeout 90 ./launcher 2>'" + (dir / "stderr").string() + "'";
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  fs::path cacheDir() { return dir / "home" / ".cache" / "MervaVintro"; }

  fs::path dir;
  std::string otherKey;
};

TEST_P(SignedRelease, TakesWhatTheBuiltInKeySigned) {
  const Case& c = GetParam();
  // launcher has the build's key, as this program does.
  if (std::string_view(c.program) == LORN_LAUNCHER_BINARY) {
    ASSERT_EQ(config::releasePublicKey, "")
        << "the key-less cases need a build without LORN_RELEASE_PUBLIC_KEY";
  }
  const std::string digest = publish(c);
  ASSERT_EQ(digest.size(), 64u);
  const std::size_t logStart = e2e::logLines("access.log", {}).size();
  const int status = runLauncher();
  const std::string stderrText = e2e::readFile(dir / "stderr");
  const std::string states = e2e::readFile(dir / "states");
  EXPECT_EQ(status, 0) << stderrText;
  EXPECT_EQ(stderrText, "");

  // What the launcher fetched beyond the two manifests, from this test's requests on.
  const auto all = e2e::logLines("access.log", {});
  std::vector<std::string> fetched;
  for (std::size_t i = logStart; i < all.size(); ++i) {
    if (all[i].find(".zip ") != std::string::npos || all[i].find(".pack ") != std::string::npos) {
      fetched.push_back(all[i]);
    }
  }

  if (*c.error != '\0') {
    EXPECT_NE(states.find("\"phase\":\"failed\""), std::string::npos) << states;
    EXPECT_NE(states.find("\"error\":\"" + std::string(c.error) + "\""), std::string::npos)
        << states;
    // Nothing was downloaded, unpacked or started.
    EXPECT_EQ(fetched, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "new-launcher-ran"));
    EXPECT_FALSE(fs::exists(cacheDir() / "clients") && !fs::is_empty(cacheDir() / "clients"));
    EXPECT_FALSE(fs::exists(cacheDir() / "resources") && !fs::is_empty(cacheDir() / "resources"));
  } else if (c.newerLauncher) {
    EXPECT_EQ(e2e::readFile(dir / "new-launcher-ran"), "ran\n");
    EXPECT_TRUE(fs::exists(cacheDir() / "clients" / digest / "Merva-Online" / "launcher-intel"));
  } else {
    EXPECT_NE(states.find("\"phase\":\"ready\""), std::string::npos) << states;
    EXPECT_FALSE(fs::exists(dir / "new-launcher-ran"));
  }
}

constexpr const char* kSigned = LORN_SIGNED_LAUNCHER_BINARY;
constexpr const char* kKeyless = LORN_LAUNCHER_BINARY;
constexpr const char* kInvalid = "release signature invalid";

INSTANTIATE_TEST_SUITE_P(
    Launchers, SignedRelease,
    testing::Values(
        Case{"KeyBuiltTakesASignedLauncher", kSigned, Key::built, Key::built, true, ""},
        Case{"KeyBuiltTakesASignedPack", kSigned, Key::built, Key::built, false, ""},
        Case{"KeyBuiltRefusesAForgedLauncher", kSigned, Key::other, Key::built, true, kInvalid},
        Case{"KeyBuiltRefusesAnUnsignedLauncher", kSigned, Key::none, Key::built, true, kInvalid},
        Case{"KeyBuiltRefusesAForgedPack", kSigned, Key::built, Key::other, false, kInvalid},
        Case{"KeyBuiltRefusesAnUnsignedPack", kSigned, Key::built, Key::none, false, kInvalid},
        // A manifest announcing no newer launcher starts nothing, so it is not asked for a
        // signature; the pack still is.
        Case{"KeyBuiltIgnoresAnUnsignedCurrentLauncher", kSigned, Key::none, Key::built, false, ""},
        // As the first launcher built with a new key finds the manifest that announced it,
        // signed with the key before.
        Case{"KeyBuiltIgnoresACurrentLauncherOfAnotherKey", kSigned, Key::other, Key::built, false,
             ""},
        Case{"KeylessTakesASignedLauncher", kKeyless, Key::built, Key::built, true, ""},
        Case{"KeylessTakesAnUnsignedLauncher", kKeyless, Key::none, Key::none, true, ""},
        Case{"KeylessTakesASignedPack", kKeyless, Key::other, Key::other, false, ""},
        Case{"KeylessTakesAnUnsignedPack", kKeyless, Key::none, Key::none, false, ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorn
