// The patch install over real HTTPS against nginx as the game server: real range requests into an
// update archive that Python's zipfile wrote, with stored and deflated members, some of them
// already held by an earlier client.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "e2e/game_server.hpp"
#include "support/runtime.hpp"
#include "update/patch_manifest.hpp"
#include "update/patch_prepare.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;

// Writes the archive into the release folder as <its digest>.zip, the manifest that describes it
// (offsets read back from each member's local header) and every member's content for comparison.
constexpr const char* kMakeArchive = R"PY(
import hashlib, json, os, random, struct, sys, zipfile
release, app, expected = sys.argv[1:4]
rnd = random.Random(7)
members = [
    ("Play.exe", bytes(rnd.getrandbits(8) for _ in range(3000)) * 20, zipfile.ZIP_DEFLATED),
    ("resources.pack", bytes(rnd.getrandbits(8) for _ in range(200000)), zipfile.ZIP_STORED),
    ("lib/Adobe AIR.dll", b"".join(b"line %d of the runtime\n" % i for i in range(60000)),
     zipfile.ZIP_DEFLATED),
    ("META-INF/AIR/application.xml", b"<application/>\n", zipfile.ZIP_STORED),
    ("empty.txt", b"", zipfile.ZIP_STORED),
    ("data/\u00fcber/\u0444\u0430\u0439\u043b.txt", "d\u00e9j\u00e0 vu\n".encode() * 999,
     zipfile.ZIP_DEFLATED),
]
tmp = os.path.join(release, "building.zip")
with zipfile.ZipFile(tmp, "w") as z:
    for name, data, method in members:
        z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
raw = open(tmp, "rb").read()
digest = hashlib.sha256(raw).hexdigest()
os.rename(tmp, os.path.join(release, digest + ".zip"))
files = []
with zipfile.ZipFile(os.path.join(release, digest + ".zip")) as z:
    for info, (name, data, method) in zip(z.infolist(), members):
        name_len, extra_len = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
        files.append({"Path": name, "SHA256": hashlib.sha256(data).hexdigest(),
                      "Size": info.file_size, "Offset": info.header_offset + 30 + name_len + extra_len,
                      "Packed": info.compress_size, "Method": info.compress_type})
        out = os.path.join(expected, name)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        open(out, "wb").write(data)
os.makedirs(app, exist_ok=True)
json.dump({"SHA256": digest, "Size": len(raw), "Files": files}, open(os.path.join(app, "lorn-update.json"), "w"))
)PY";

std::string readFile(const fs::path& path) { return e2e::readFile(path); }

TEST(PatchOverNginx, ClientFromLocalFilesAndRangesOfARealZip) {
  const fs::path scratch = e2e::scratchDir();
  const fs::path release = e2e::releaseDir();
  ASSERT_FALSE(scratch.empty());
  ASSERT_FALSE(release.empty());
  const fs::path app = scratch / "app", expected = scratch / "expected";
  const fs::path script = scratch / "make_archive.py";
  e2e::writeFile(script, kMakeArchive);
  const std::string command = "python3 '" + script.string() + "' '" + release.string() + "' '" +
                              app.string() + "' '" + expected.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "python3 could not write the archive: " << command;

  auto patch = readPatch((app / "lorn-update.json").string());
  ASSERT_TRUE(patch) << patch.error().message();
  ASSERT_EQ(patch->files.size(), 6u);
  EXPECT_EQ(patch->files[0].method, 8);
  EXPECT_EQ(patch->files[1].method, 0);

  // An earlier client of ours already holds the resource pack and the empty file.
  const fs::path clients = scratch / "cache" / "clients";
  const fs::path old = clients / std::string(64, '0') / "Merva-AIR";
  e2e::writeFile(old / "Game.exe", "an older client");
  e2e::writeFile(old / "resources.pack", readFile(expected / "resources.pack"));

  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  auto r =
      preparePatch(lorn::test::background(), lorn::test::client(), app.string(), clients.string(),
                   [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  ASSERT_TRUE(r) << r.error().message();
  const fs::path target = clients / patch->sha256 / "Merva-AIR";
  EXPECT_EQ(*r, (target / "Play.exe").string());
  for (const auto& f : patch->files) {
    EXPECT_TRUE(readFile(target / f.path) == readFile(expected / f.path)) << f.path;
  }

  // One range request per file that was not found locally and has stored bytes, each answered
  // 206; progress counted exactly their stored bytes.
  std::int64_t total = 0;
  int fetched = 0;
  for (const auto& f : patch->files) {
    if (f.path == "resources.pack" || f.packed == 0) continue;
    total += f.packed;
    ++fetched;
    const std::string range =
        "bytes=" + std::to_string(f.offset) + "-" + std::to_string(f.offset + f.packed - 1);
    auto lines = e2e::waitForLog("access.log", {patch->sha256 + ".zip", " 206 ", range});
    EXPECT_EQ(lines.size(), 1u) << f.path << " " << range;
  }
  EXPECT_EQ(e2e::logLines("access.log", {patch->sha256 + ".zip"}).size(),
            static_cast<std::size_t>(fetched));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, total));
  EXPECT_EQ(reports.back(), std::make_pair(total, total));

  // A second run finds the client installed and asks nothing.
  reports.clear();
  auto again =
      preparePatch(lorn::test::background(), lorn::test::client(), app.string(), clients.string(),
                   [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *r);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(e2e::logLines("access.log", {patch->sha256 + ".zip"}).size(),
            static_cast<std::size_t>(fetched));
}

}  // namespace
}  // namespace lorn
