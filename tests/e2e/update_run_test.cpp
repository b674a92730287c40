// The update run of the built launcher against the game server: from "checking" to "ready" with a
// downloaded pack, the hand-over to a newer launcher, and a window closed during a download.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "game_server.hpp"
#include "support/bytes.hpp"
#include "support/cutting_relay.hpp"
#include "update/program_settings.hpp"
#include "update/resource_pack.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateRun : public testing::Test {
 protected:
  void SetUp() override { dir = e2e::launcherFolder(LORN_LAUNCHER_BINARY); }

  void windowHost(const std::string& closeWhen) { e2e::recordingWindowHost(dir, closeWhen); }

  // A pack big enough that its download is seen in progress.
  std::pair<std::string, std::int64_t> publishLargePack(std::string launcherOptions = "") {
    const fs::path assets = e2e::scratchDir() / "assets";
    fs::create_directories(assets / "sounds");
    e2e::writeFile(assets / "a.txt", "small file\n");
    const std::string big = (assets / "sounds" / "big.bin").string();
    EXPECT_EQ(std::system(("head -c 134217728 /dev/urandom > '" + big + "'").c_str()), 0);
    const fs::path out = e2e::scratchDir() / "release.out";
    const std::string cmd = "'" LORN_SOURCE_DIR "/tools/game-server/make-release' '" +
                            e2e::releaseDir().string() + "' --pack '" + assets.string() + "' " +
                            launcherOptions + " > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::istringstream line(e2e::readFile(out));
    std::string digest;
    std::int64_t size = 0;
    line >> digest >> size;
    return {digest, size};
  }

  struct Outcome {
    int status = -1;
    std::string stderrText;
    std::chrono::milliseconds took{};
    std::chrono::system_clock::time_point ended;
  };
  Outcome runLauncher() {
    const std::string cmd = "cd '" + dir.string() + "' && HOME='" + (dir / "home").string() +
                            "' timeout 90 ./launcher 2>'" + (dir / "stderr").string() + "'";
    auto t0 = std::chrono::steady_clock::now();
    const int raw = std::system(cmd.c_str());
    Outcome o;
    o.ended = std::chrono::system_clock::now();
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.stderrText = e2e::readFile(dir / "stderr");
    return o;
  }

  std::vector<std::string> states() {
    std::vector<std::string> lines;
    std::istringstream in(e2e::readFile(dir / "states"));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

  fs::path cacheDir() { return dir / "home" / ".cache" / "MervaVintro"; }

  fs::path dir;
};

TEST_F(UpdateRun, CheckingThenDownloadingThenReady) {
  auto [digest, size] = publishLargePack();
  ASSERT_EQ(digest.size(), 64u);
  windowHost("\"phase\":\"(ready|failed)\"");
  auto o = runLauncher();
  ASSERT_EQ(o.status, 0) << o.stderrText;
  auto seen = states();
  ASSERT_FALSE(seen.empty());
  // The phases only move forward: "checking" (which the page may open too late to see), then
  // "downloading" with the pack's size as the total, then "ready".
  const std::string total = "\"total\":" + std::to_string(size);
  const std::regex phase(R"re("phase":"([a-z]+)")re");
  const std::vector<std::string> order = {"checking", "downloading", "ready"};
  std::size_t at = 0;
  bool downloading = false;
  for (auto& s : seen) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, phase)) << s;
    auto step = std::find(order.begin(), order.end(), m[1].str()) - order.begin();
    ASSERT_LT(static_cast<std::size_t>(step), order.size()) << s;
    EXPECT_GE(static_cast<std::size_t>(step), at) << s;
    at = std::max(at, static_cast<std::size_t>(step));
    if (m[1] == "downloading") downloading = downloading || s.find(total) != std::string::npos;
  }
  EXPECT_TRUE(downloading) << "no state showed the download in progress";
  // The last report stays: done and total both the pack's size.
  EXPECT_NE(seen.back().find("\"phase\":\"ready\""), std::string::npos) << seen.back();
  EXPECT_NE(seen.back().find("\"done\":" + std::to_string(size) + "," + total), std::string::npos)
      << seen.back();
  const fs::path pack = cacheDir() / "resources" / (digest + ".pack");
  EXPECT_EQ(fs::file_size(pack), static_cast<std::uintmax_t>(size));
  EXPECT_FALSE(e2e::waitForLog("access.log", {"GET /launcher/linux.json"}).empty());
  EXPECT_FALSE(
      e2e::waitForLog("access.log", {"GET /launcher/" + digest + ".pack", " 200 "}).empty());
}

// With the last pack still in the cache, the next one is built from it plus ranges that nginx
// serves as one multipart answer: its access log counts far fewer bytes than the pack holds, and
// no full download of it.
// The statuses nginx logged for the requests of one release file, in order, and the body bytes
// they carried.
struct Fetches {
  std::vector<int> statuses;
  std::int64_t bytes = 0;
};
Fetches fetchesOf(const std::string& file) {
  // "GET /launcher/<file> HTTP/x" status bytes ...
  const std::string request = "GET /launcher/" + file;
  Fetches f;
  for (const std::string& line : e2e::logLines("access.log", {request})) {
    std::istringstream rest(line.substr(line.find("\" ", line.find(request)) + 2));
    int status = 0;
    std::int64_t bytes = 0;
    rest >> status >> bytes;
    f.statuses.push_back(status);
    f.bytes += bytes;
  }
  return f;
}

class PackDelta : public UpdateRun {
 protected:
  // Publishes a pack of 400 movies and lets the launcher cache it, then publishes the next one,
  // in which four movies have changed and grown, so that everything after them moves. Returns
  // the next pack's digest and size; the launcher has not run against it yet.
  std::pair<std::string, std::int64_t> cachedThenChanged() {
    const fs::path assets = e2e::scratchDir() / "delta-assets";
    fs::create_directories(assets / "swf");
    const auto fill = [&](int i, int seed) {
      const std::string path = (assets / "swf" / ("movie-" + std::to_string(i) + ".swf")).string();
      EXPECT_EQ(std::system(("head -c " + std::to_string(96 * 1024 + seed) + " /dev/urandom > '" +
                             path + "'")
                                .c_str()),
                0);
    };
    for (int i = 0; i < 400; ++i) fill(i, 0);
    auto publish = [&] {
      std::istringstream line(e2e::publishRelease(assets));
      std::pair<std::string, std::int64_t> release;
      line >> release.first >> release.second;
      return release;
    };
    const auto first = publish();
    EXPECT_EQ(first.first.size(), 64u);
    windowHost("\"phase\":\"(ready|failed)\"");
    auto o = runLauncher();
    EXPECT_EQ(o.status, 0) << o.stderrText;
    EXPECT_TRUE(fs::exists(cacheDir() / "resources" / (first.first + ".pack")));
    for (int i : {3, 150, 151, 399}) fill(i, 1000 + i);
    const auto second = publish();
    EXPECT_NE(second.first, first.first);
    fs::remove(dir / "states");
    return second;
  }

  // Runs the launcher against the next pack: it must end "ready" with that pack in the cache.
  void updatesTo(const std::pair<std::string, std::int64_t>& next) {
    auto o = runLauncher();
    ASSERT_EQ(o.status, 0) << o.stderrText;
    const fs::path pack = cacheDir() / "resources" / (next.first + ".pack");
    ASSERT_TRUE(fs::exists(pack));
    EXPECT_EQ(fs::file_size(pack), static_cast<std::uintmax_t>(next.second));
    EXPECT_EQ(test::sha256(e2e::readFile(pack)), next.first) << "the cached pack's bytes";
    EXPECT_NE(states().back().find("\"phase\":\"ready\""), std::string::npos) << states().back();
  }
};

TEST_F(PackDelta, AnOlderCachedPackMakesTheNextFetchOnlyWhatChanged) {
  const auto next = cachedThenChanged();
  updatesTo(next);
  e2e::waitForLog("access.log", {"GET /launcher/" + next.first + ".pack", " 206 "});
  const Fetches f = fetchesOf(next.first + ".pack");
  for (int status : f.statuses) EXPECT_EQ(status, 206);
  EXPECT_GE(f.statuses.size(), 2u);
  const std::int64_t changed = 4 * (96 * 1024 + 1200);
  EXPECT_GE(f.bytes, 4 * 96 * 1024);
  EXPECT_LT(f.bytes, changed + 200 * 1024) << "of " << next.second;
}

// A server that answers ranges with the whole file, or that hands out other bytes for ranges than
// it announced: the pack is fetched whole, once, and verified as any download is.
TEST_F(PackDelta, ServerThatRefusesOrTampersWithRangesGetsTheFullDownload) {
  for (const bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "a tampered range" : "ranges refused");
    const auto next = cachedThenChanged();
    const fs::path pack = e2e::releaseDir() / (next.first + ".pack");
    const fs::path switchFile =
        tampered ? fs::path(pack.string() + ".ranged") : e2e::releaseDir() / ".no-ranges";
    if (tampered) {
      // Every byte before the directory turned over, the directory and end records intact: the
      // delta goes ahead and builds a file of the changed movies' wrong bytes.
      std::string bytes = e2e::readFile(pack);
      ASSERT_GE(bytes.size(), 22u);
      const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
      };
      const std::size_t end = bytes.size() - 22;
      ASSERT_EQ(u32(end), 0x06054b50u) << "a pack without a comment ends with its end record";
      const std::size_t directory = u32(end + 16);
      for (std::size_t i = 0; i < directory; ++i) bytes[i] = static_cast<char>(~bytes[i]);
      e2e::writeFile(switchFile, bytes);
    } else {
      e2e::writeFile(switchFile, "");
    }
    updatesTo(next);
    fs::remove(switchFile);
    e2e::waitForLog("access.log", {"GET /launcher/" + next.first + ".pack", " 200 "});
    const Fetches f = fetchesOf(next.first + ".pack");
    ASSERT_FALSE(f.statuses.empty());
    // The last request is the full download; before it only what the delta asked for.
    EXPECT_EQ(f.statuses.back(), 200);
    EXPECT_EQ(std::count(f.statuses.begin(), f.statuses.end(), 200), tampered ? 1 : 2);
    if (tampered) {
      EXPECT_GE(std::count(f.statuses.begin(), f.statuses.end(), 206), 2);
    }
  }
}

TEST_F(UpdateRun, WindowClosedDuringTheDownloadEndsItPromptly) {
  const auto [digest, size] = publishLargePack();
  windowHost("\"phase\":\"downloading\"");
  auto o = runLauncher();
  EXPECT_EQ(o.status, 0) << o.stderrText;
  EXPECT_LT(o.took, 10s);
  // Every thread of the launcher (download, probe, loops, client) is stopped and joined on the way
  // out, and that takes well under a second.
  const double closedAt = std::stod(e2e::readFile(dir / "closed-at"));
  const auto closed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(closedAt)));
  EXPECT_LT(o.ended - closed, 1s)
      << "the launcher outlived its window by "
      << std::chrono::duration_cast<std::chrono::milliseconds>(o.ended - closed).count() << " ms";
  // Nothing half-written under a final name, and no temporary file left behind. On a loaded
  // machine the window host may see "downloading" so late that the download ends first; then the
  // folder holds the whole pack under its name, which the launcher verified before placing it.
  if (fs::exists(cacheDir() / "resources")) {
    for (auto& e : fs::directory_iterator(cacheDir() / "resources")) {
      EXPECT_EQ(e.path().filename().string(), digest + ".pack");
      EXPECT_EQ(e.file_size(), static_cast<std::uintmax_t>(size)) << e.path();
    }
  }
}

// A launcher release whose executable records that it ran (with how many arguments) and exits
// with the given status, or (negative) dies by that signal.
std::string launcherArchive(const fs::path& where, int exitStatus) {
  const fs::path zip = where / ("launcher-" + std::to_string(exitStatus) + ".zip");
  const std::string script =
      "import sys, zipfile\n"
      "info = zipfile.ZipInfo('Merva-Online/launcher-intel')\n"
      "info.external_attr = 0o100755 << 16\n"
      "info.create_system = 3\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr(zipfile.ZipInfo('Merva-Online/'), '')\n"
      "    z.writestr(info, '#!/bin/sh\\necho \"ran with $# arguments\" > new-launcher-ran\\n" +
      (exitStatus < 0 ? "kill -" + std::to_string(-exitStatus) + " $$"
                      : "exit " + std::to_string(exitStatus)) +
      "\\n')\n";
  const fs::path maker = where / "make-launcher.py";
  e2e::writeFile(maker, script);
  EXPECT_EQ(std::system(("python3 '" + maker.string() + "' '" + zip.string() + "'").c_str()), 0);
  return zip.string();
}

TEST_F(UpdateRun, NewerLauncherIsUnpackedAndTakesOver) {
  struct Case {
    int newStatus;
    int oldStatus;
    std::string error;
  } cases[] = {{0, 0, ""}, {2, 1, "exit status 2"}, {-9, 1, "signal: killed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newStatus);
    fs::remove_all(dir / "home");
    fs::remove(dir / "new-launcher-ran");
    fs::remove(dir / "states");
    const std::string zip = launcherArchive(e2e::scratchDir(), c.newStatus);
    const fs::path out = e2e::scratchDir() / "release.out";
    const std::string cmd = "'" LORN_SOURCE_DIR "/tools/game-server/make-release' '" +
                            e2e::releaseDir().string() +
                            "' --pack '" LORN_SOURCE_DIR
                            "/tools/game-server/demo-assets' --launcher-build 7 "
                            "--launcher-archive '" +
                            zip + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    windowHost("");  // stays open: only the update run can close it
    auto o = runLauncher();
    EXPECT_EQ(o.status, c.oldStatus) << o.stderrText;
    if (c.error.empty()) {
      EXPECT_EQ(o.stderrText, "");
    } else {
      EXPECT_NE(o.stderrText.find(c.error), std::string::npos) << o.stderrText;
    }
    EXPECT_EQ(e2e::readFile(dir / "new-launcher-ran"), "ran with 0 arguments\n");
    // The run never got to the pack: the phase never left "checking" or "downloading".
    for (auto& s : states()) EXPECT_EQ(s.find("\"phase\":\"ready\""), std::string::npos) << s;
    // The release folder holds the executable, unpacked with its execute bits.
    bool found = false;
    for (auto& e : fs::directory_iterator(cacheDir() / "clients")) {
      auto exe = e.path() / "Merva-Online" / "launcher-intel";
      if (fs::exists(exe)) {
        found = true;
        EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
      }
    }
    EXPECT_TRUE(found);
  }
}

// The publisher's way end to end: the next build's launcher, laid out as an installation, published
// with lorn-release into the server's release base. The running launcher downloads, verifies and
// unpacks it, closes its window and starts it; the new launcher, the next build's own binary from
// the release folder, runs its own update run, which finds nothing newer and ends "ready".
TEST_F(UpdateRun, NextBuildPublishedByLornReleaseTakesOver) {
  // Two builds of one library that differ in their build number alone.
  ASSERT_NE(e2e::readFile(LORN_NEXT_LAUNCHER_BINARY), e2e::readFile(LORN_LAUNCHER_BINARY));
  const fs::path stage = e2e::scratchDir() / "stage";
  const fs::path top = stage / "Merva-Online";
  fs::create_directories(top);
  fs::copy_file(LORN_NEXT_LAUNCHER_BINARY, top / "launcher");
  // The next build's window host: records its page's states beside itself and closes at the end
  // of its update run.
  e2e::writeFile(top / "lorn-merva",
                 "#!/bin/sh\n"
                 "states=\"$(dirname \"$0\")/states\"\n"
                 "end=$(($(date +%s) + 60))\n"
                 "while [ $(date +%s) -lt $end ]; do\n"
                 "  s=$(curl -s --max-time 2 \"${1}state\")\n"
                 "  echo \"$s\" >> \"$states\"\n"
                 "  if echo \"$s\" | grep -Eq '\"phase\":\"(ready|failed)\"'; then exit 0; fi\n"
                 "done\n"
                 "exit 7\n");
  fs::permissions(top / "lorn-merva",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path out = e2e::scratchDir() / "lorn-release.out";
  const std::string release = "'" LORN_RELEASE_BINARY "' ";
  const std::string base = "'" + e2e::releaseDir().string() + "'";
  ASSERT_EQ(std::system((release + "pack '" LORN_SOURCE_DIR "/tools/game-server/demo-assets' " +
                         base + " > /dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(std::system((release + "client '" + stage.string() + "' " + base + " --build " +
                         std::to_string(config::buildNumber + 1) + " > '" + out.string() + "'")
                            .c_str()),
            0);
  std::string digest;
  std::istringstream(e2e::readFile(out)) >> digest;
  ASSERT_EQ(digest.size(), 64u);

  windowHost("");  // the running launcher's: only its update run closes it
  auto o = runLauncher();
  EXPECT_EQ(o.status, 0) << o.stderrText;
  EXPECT_EQ(o.stderrText, "");

  // Nothing in the clients folder but the release, and in it the next build's own launcher.
  std::vector<std::string> clients;
  for (const auto& e : fs::directory_iterator(cacheDir() / "clients")) {
    clients.push_back(e.path().filename().string());
  }
  EXPECT_EQ(clients, std::vector<std::string>{digest});
  const fs::path unpacked = cacheDir() / "clients" / digest / "Merva-Online";
  EXPECT_EQ(e2e::readFile(unpacked / "launcher-intel"), e2e::readFile(LORN_NEXT_LAUNCHER_BINARY));
  const std::string states = e2e::readFile(unpacked / "states");
  EXPECT_NE(states.find("\"phase\":\"ready\""), std::string::npos) << states;
  EXPECT_FALSE(
      e2e::waitForLog("access.log", {"GET /launcher/" + digest + ".zip", " 200 "}).empty());
}

// Points the game host at another address in the run's own hosts file (bind-mounted in its
// namespace) while it lives.
class HostMovedTo {
 public:
  explicit HostMovedTo(std::string_view address) : saved_(e2e::readFile("/etc/hosts")) {
    const std::string line = std::string(kServer) + " " + std::getenv("LORN_GAME_HOST_NAME");
    std::string moved = saved_;
    const auto at = moved.find(line);
    EXPECT_NE(at, std::string::npos) << "no line \"" << line << "\" in /etc/hosts";
    if (at != std::string::npos) moved.replace(at, kServer.size(), address);
    e2e::writeFile("/etc/hosts", moved);
  }
  ~HostMovedTo() { e2e::writeFile("/etc/hosts", saved_); }

 private:
  static constexpr std::string_view kServer = "127.0.0.2";
  std::string saved_;
};

// The connection to the game server is reset half-way through the pack: the run goes on from the
// bytes it has, without the player, and places the whole pack.
TEST_F(UpdateRun, PackDownloadCutHalfWayIsResumed) {
  const auto [digest, size] = publishLargePack();
  test::CuttingRelay relay("127.0.0.3", 443, "127.0.0.2", 443, size / 2);
  HostMovedTo moved("127.0.0.3");
  windowHost("\"phase\":\"(ready|failed)\"");
  auto o = runLauncher();
  ASSERT_EQ(o.status, 0) << o.stderrText;
  EXPECT_TRUE(relay.cut());
  EXPECT_GE(relay.connections(), 2);
  auto seen = states();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("\"phase\":\"ready\""), std::string::npos) << seen.back();
  // The progress shown never went back: the second request continued the count.
  const std::regex done(R"re("done":([0-9]+))re");
  std::int64_t last = 0;
  for (auto& s : seen) {
    std::smatch m;
    if (!std::regex_search(s, m, done)) continue;
    const std::int64_t d = std::stoll(m[1]);
    EXPECT_GE(d, last) << s;
    last = std::max(last, d);
  }
  EXPECT_EQ(last, size);
  const fs::path pack = cacheDir() / "resources" / (digest + ".pack");
  EXPECT_TRUE(matches(pack.string(), digest, size)) << pack;
  // One range request for the rest, answered 206, and about one pack's worth of bytes in all.
  auto ranged = e2e::waitForLog("access.log", {"GET /launcher/" + digest + ".pack", " 206 "});
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_NE(ranged[0].find("\"bytes="), std::string::npos) << ranged[0];
  EXPECT_LT(relay.towardsClients(), size + size / 20);
}

}  // namespace
}  // namespace lorn
