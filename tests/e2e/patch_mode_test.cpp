// The launcher built with patch mode on, against nginx as the game server: the update run
// assembles the game client from an earlier installation and byte ranges of an update archive
// that Info-ZIP wrote, the window closes, and the client's program is started in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "game_server.hpp"
#include "support/bytes.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;

// Describes an archive in "lorn-update.json" from what its local headers say, and publishes the
// archive under its digest. Arguments: the archive, the release folder, the manifest to write.
constexpr const char* kDescribe = R"PY(
import hashlib, json, shutil, struct, sys, zipfile
archive, release, manifest = sys.argv[1:4]
raw = open(archive, "rb").read()
digest = hashlib.sha256(raw).hexdigest()
files = []
with zipfile.ZipFile(archive) as z:
    for info in z.infolist():
        name_len, extra_len = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
        files.append({"Path": info.filename, "SHA256": hashlib.sha256(z.read(info)).hexdigest(),
                      "Size": info.file_size, "Offset": info.header_offset + 30 + name_len + extra_len,
                      "Packed": info.compress_size, "Method": info.compress_type})
shutil.copyfile(archive, release + "/" + digest + ".zip")
json.dump({"SHA256": digest, "Size": len(raw), "Files": files}, open(manifest, "w"))
)PY";

// The client's program: records how it was started, then exits with the status it is told.
constexpr const char* kProgram =
    "#!/bin/sh\n"
    "{ echo \"$0\"; echo \"$#\"; pwd -P; } > \"$PATCH_TEST_MARKER\"\n"
    "exit \"${PATCH_TEST_EXIT:-0}\"\n";

std::string repeated(std::string_view line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += std::string(line) + std::to_string(i) + "\n";
  return s;
}

class PatchMode : public testing::Test {
 protected:
  void SetUp() override {
    // The manifest is looked up beside the launcher as it was started, not where the link points.
    dir = e2e::launcherFolder(LORN_PATCH_MODE_LAUNCHER_BINARY);
    // A stand-in window host that records every state and closes the window when the run ends
    // in the panel, noting that it closed by itself; after an install only the update run may
    // close it.
    std::ofstream(dir / "lorn-merva")
        << "#!/bin/sh\n"
           "d=\"$(dirname \"$0\")\"\n"
           "end=$(($(date +%s) + 60))\n"
           "while [ $(date +%s) -lt $end ]; do\n"
           "  s=$(curl -s --max-time 2 \"${1}state\")\n"
           "  echo \"$s\" >> \"$d/states\"\n"
           "  echo \"$s\" | grep -Eq '\"phase\":\"(ready|failed)\"' && break\n"
           "  sleep 0.05\n"
           "done\n"
           "touch \"$d/window-closed-itself\"\n";
    fs::permissions(dir / "lorn-merva", fs::perms::owner_all);
    // Tests of one program share the server: only requests from here on are this test's.
    logStart = e2e::logLines("access.log", {}).size();
  }

  // The access log's lines of this test that contain every one of the parts.
  std::vector<std::string> requests(std::initializer_list<std::string_view> parts) {
    auto all = e2e::logLines("access.log", {});
    std::vector<std::string> mine;
    for (std::size_t i = logStart; i < all.size(); ++i) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view p) { return all[i].find(p) != std::string::npos; })) {
        mine.push_back(all[i]);
      }
    }
    return mine;
  }

  // The client's files by path, split by how Info-ZIP is to store them.
  struct Client {
    std::map<std::string, std::string> stored, deflated;
    std::string content(const std::string& path) const {
      return stored.contains(path) ? stored.at(path) : deflated.at(path);
    }
  };

  Client client(const std::string& programName) {
    Client c;
    c.stored[programName] = kProgram;
    c.stored["resources.pack"] = test::pattern(300000, 7);
    c.stored["META-INF/AIR/application.xml"] = "<application id=\"merva\"/>\n";
    c.stored["empty.txt"] = "";
    c.deflated["lib/Adobe AIR.dll"] = repeated("the runtime's line ", 60000);
    c.deflated["Game.exe"] = repeated("the game's line ", 5000);
    return c;
  }

  // Zips the client with Info-ZIP, publishes the archive and writes "lorn-update.json" beside the
  // launcher. Returns the manifest.
  nlohmann::json publish(const Client& c, const std::string& name) {
    const fs::path files = dir / ("client-" + name), archive = dir / (name + ".zip");
    auto quoted = [](const std::map<std::string, std::string>& m) {
      std::string s;
      for (const auto& [path, content] : m) s += " '" + path + "'";
      return s;
    };
    for (const auto* m : {&c.stored, &c.deflated}) {
      for (const auto& [path, content] : *m) e2e::writeFile(files / path, content);
    }
    const std::string zip = "cd '" + files.string() + "' && zip -q -X -D -0 '" + archive.string() +
                            "'" + quoted(c.stored) + " && zip -q -X -D -9 '" + archive.string() +
                            "'" + quoted(c.deflated);
    EXPECT_EQ(std::system(zip.c_str()), 0) << "Info-ZIP zip failed: " << zip;
    e2e::writeFile(dir / "describe.py", kDescribe);
    const std::string describe = "python3 '" + (dir / "describe.py").string() + "' '" +
                                 archive.string() + "' '" + e2e::releaseDir().string() + "' '" +
                                 (dir / "lorn-update.json").string() + "'";
    EXPECT_EQ(std::system(describe.c_str()), 0) << describe;
    auto m = nlohmann::json::parse(e2e::readFile(dir / "lorn-update.json"));
    // The archive is what the test means it to be: stored and deflated members, one of them
    // without any stored bytes.
    for (const auto& f : m["Files"]) {
      const std::string path = f["Path"];
      EXPECT_EQ(f["Method"], c.stored.contains(path) ? 0 : 8) << path;
      if (path == "empty.txt") {
        EXPECT_EQ(f["Packed"], 0);
      }
    }
    return m;
  }

  struct Outcome {
    int status = -1;
    std::string stderrText;
  };
  Outcome runLauncher(const std::string& marker, int programExit) {
    const std::string cmd =
        "cd '" + dir.string() + "' && env -u XDG_CACHE_HOME HOME='" + (dir / "home").string() +
        "' LOCALAPPDATA='" + (dir / "appdata").string() + "' PATCH_TEST_MARKER='" +
        (dir / marker).string() + "' PATCH_TEST_EXIT=" + std::to_string(programExit) +
        " timeout 90 ./launcher 2>'" + (dir / "stderr").string() + "'";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, e2e::readFile(dir / "stderr")};
  }

  fs::path clientsDir() { return dir / "home" / ".cache" / "MervaVintro" / "clients"; }

  // The ranges that nginx answered for an archive, as "bytes=a-b", after checking that every
  // request was a 206 for the stored bytes as they are.
  std::multiset<std::string> rangesServed(const std::string& digest, std::size_t expected) {
    // nginx writes a line once it has finished the request, which may be just after the client
    // read the last byte.
    const std::string archive = "/launcher/" + digest + ".zip";
    for (int i = 0; i < 250 && requests({archive}).size() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::multiset<std::string> ranges;
    const std::regex range(R"re("(bytes=[0-9]+-[0-9]+)"\s+[0-9.]+$)re");
    for (const auto& line : requests({archive})) {
      EXPECT_NE(line.find(" 206 "), std::string::npos) << line;
      EXPECT_NE(line.find("\"identity\""), std::string::npos) << line;
      std::smatch m;
      EXPECT_TRUE(std::regex_search(line, m, range)) << line;
      if (!m.empty()) ranges.insert(m[1]);
    }
    return ranges;
  }

  std::multiset<std::string> rangesOf(const nlohmann::json& manifest,
                                      const std::set<std::string>& paths) {
    std::multiset<std::string> ranges;
    for (const auto& f : manifest["Files"]) {
      if (!paths.contains(f["Path"])) continue;
      const std::int64_t offset = f["Offset"], packed = f["Packed"];
      ranges.insert("bytes=" + std::to_string(offset) + "-" + std::to_string(offset + packed - 1));
    }
    return ranges;
  }

  // Every file of the manifest in the client folder with its content and digest; only the
  // program may be run, by its owner alone.
  void expectClient(const nlohmann::json& manifest, const Client& c, const std::string& program) {
    const fs::path root = clientsDir() / std::string(manifest["SHA256"]) / "Merva-AIR";
    for (const auto& f : manifest["Files"]) {
      const std::string path = f["Path"];
      const std::string content = e2e::readFile(root / path);
      EXPECT_TRUE(content == c.content(path)) << path;
      EXPECT_EQ(test::sha256(content), f["SHA256"]) << path;
      struct stat st {};
      ASSERT_EQ(::stat((root / path).c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, path == program ? 0700u : 0600u) << path;
    }
  }

  // The update run closed the window, and no state ever showed the end of a run: the install
  // hands over without "ready" or "failed".
  void expectRunNeverEnded() {
    EXPECT_FALSE(fs::exists(dir / "window-closed-itself"));
    std::istringstream states(e2e::readFile(dir / "states"));
    for (std::string s; std::getline(states, s);) {
      EXPECT_EQ(s.find("\"phase\":\"ready\""), std::string::npos) << s;
      EXPECT_EQ(s.find("\"phase\":\"failed\""), std::string::npos) << s;
    }
  }

  fs::path dir;
  std::size_t logStart = 0;
};

TEST_F(PatchMode, ClientAssembledFromAnInstallationAndRangesThenItsProgramTakesOver) {
  // An installation of the other installer: two right files, a runtime of the right size with
  // one byte wrong, and a different game.
  Client first = client("Play.exe");
  const fs::path installed = dir / "appdata" / "Programs" / "MervaVintro" / "releases" / "1.0";
  e2e::writeFile(installed / "Game.exe", "an older game\n");
  e2e::writeFile(installed / "resources.pack", first.stored["resources.pack"]);
  e2e::writeFile(installed / "META-INF/AIR/application.xml",
                 first.stored["META-INF/AIR/application.xml"]);
  std::string runtime = first.deflated["lib/Adobe AIR.dll"];
  runtime[runtime.size() / 2] ^= 1;
  e2e::writeFile(installed / "lib/Adobe AIR.dll", runtime);

  const nlohmann::json manifest = publish(first, "first");
  const std::string digest = manifest["SHA256"];
  auto o = runLauncher("first-ran", 0);
  EXPECT_EQ(o.status, 0) << o.stderrText;
  EXPECT_EQ(o.stderrText, "");

  const fs::path program = clientsDir() / digest / "Merva-AIR" / "Play.exe";
  EXPECT_EQ(e2e::readFile(dir / "first-ran"),
            program.string() + "\n0\n" + fs::canonical(dir).string() + "\n");
  expectClient(manifest, first, "Play.exe");
  expectRunNeverEnded();
  // One range for each file that no installation held rightly; the empty file needs none.
  EXPECT_EQ(rangesServed(digest, 3),
            rangesOf(manifest, {"Play.exe", "lib/Adobe AIR.dll", "Game.exe"}));
  // Patch mode takes the place of the self-update, and the pack is not looked at.
  EXPECT_TRUE(requests({"linux.json"}).empty());
  EXPECT_TRUE(requests({".pack"}).empty());

  // A newer client spells its program in other letters. Our own client from the first run comes
  // before the other installer's folder and holds everything but the program, which is started
  // under the manifest's spelling; its failure is the launcher's.
  Client second = client("play.EXE");
  const nlohmann::json next = publish(second, "second");
  const std::string nextDigest = next["SHA256"];
  fs::remove(dir / "states");
  o = runLauncher("second-ran", 3);
  EXPECT_EQ(o.status, 1) << o.stderrText;
  EXPECT_EQ(o.stderrText, "exit status 3\n");
  const fs::path nextProgram = clientsDir() / nextDigest / "Merva-AIR" / "play.EXE";
  EXPECT_EQ(e2e::readFile(dir / "second-ran"),
            nextProgram.string() + "\n0\n" + fs::canonical(dir).string() + "\n");
  expectClient(next, second, "play.EXE");
  expectRunNeverEnded();
  EXPECT_EQ(rangesServed(nextDigest, 1), rangesOf(next, {"play.EXE"}));

  // Two finished clients and nothing half-made beside them.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(clientsDir())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{digest, nextDigest}));
}

TEST_F(PatchMode, MissingOrInvalidManifestFailsTheRunWithoutAnyDownload) {
  struct Case {
    std::string manifest;  // empty: none
    std::string error;
  } cases[] = {
      {"", "lorn-update.json: No such file or directory"},
      {R"({"SHA256":")" + std::string(64, 'a') + R"(","Size":1,"Files":[]})",
       "\"error\":\"invalid update package\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(dir / "states");
    fs::remove(dir / "window-closed-itself");
    fs::remove(dir / "lorn-update.json");
    if (!c.manifest.empty()) e2e::writeFile(dir / "lorn-update.json", c.manifest);
    auto o = runLauncher("never", 0);
    EXPECT_EQ(o.status, 0) << o.stderrText;
    const std::string states = e2e::readFile(dir / "states");
    EXPECT_NE(states.find("\"phase\":\"failed\""), std::string::npos) << states;
    EXPECT_NE(states.find(c.error), std::string::npos) << states;
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_TRUE(fs::exists(dir / "window-closed-itself"));
  }
  // Neither the self-update, nor an archive, nor the pack was asked for.
  EXPECT_TRUE(requests({"/launcher/"}).empty());
}

}  // namespace
}  // namespace lorn
