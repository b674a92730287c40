#include "release/release.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "assets/asset_pack.hpp"
#include "assets/inflate.hpp"
#include "base/digest.hpp"
#include "base/file_handle.hpp"
#include "support/archives.hpp"
#include "update/extract.hpp"
#include "update/patch_manifest.hpp"
#include "update/self_update.hpp"

namespace lorn {
namespace {

using namespace testing_archives;
using ::testing::HasSubstr;

void makeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The names of the entries, in archive order, with their Unix modes, as Python's zipfile reads
// them (and after its own CRC check of every entry).
std::string pythonListing(const std::string& archive) {
  const std::string out = archive + ".listing";
  run("python3 -c \"import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print('\\n'.join('%s %o %d' % (i.filename, i.external_attr >> 16, i.create_system) "
      "for i in z.infolist()))\" '" +
      archive + "' > '" + out + "'");
  return readFile(out);
}

class Release : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string installed = dir / "installed";
  std::string releases = dir / "releases";

  void SetUp() override {
    makeFile(installed + "/Merva-Online/launcher-intel", "#!/bin/sh\necho build 7\n", 0755);
    makeFile(installed + "/Merva-Online/lorn-merva", "window host", 0755);
    makeFile(installed + "/Merva-Online/resources.pack", "not really a pack", 0644);
    makeFile(installed + "/Merva-Online/share/icons/a.png", "png", 0644);
  }
};

// A folder becomes an archive the launcher unpacks: every file with its execute bits, Finder's
// litter left out, and the same bytes on every run; the archive lies under its digest and the
// manifest, written last, announces it.
TEST_F(Release, InstalledFolderIsPublishedAsTheLauncherWantsIt) {
  makeFile(installed + "/Merva-Online/.DS_Store", "view settings", 0644);
  makeFile(installed + "/Merva-Online/__MACOSX/Merva-Online/._launcher-intel", "fork", 0644);
  makeFile(installed + "/Merva-Online/._lorn-merva", "fork", 0644);

  auto published = release::publishClient(installed, releases, "linux.json", 7);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->path, releases + "/" + published->sha256 + ".zip");
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(published->path)), published->size);
  EXPECT_EQ(readFile(releases + "/linux.json"),
            "{\"sha256\":\"" + published->sha256 +
                "\",\"size\":" + std::to_string(published->size) + ",\"build\":7}\n");
  // The release folder holds the archive and the manifest, readable by a web server, and no
  // temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(releases)) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read)
        << e.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{published->sha256 + ".zip", "linux.json"}));

  EXPECT_EQ(pythonListing(published->path),
            "Merva-Online/ 40755 3\n"
            "Merva-Online/launcher-intel 100755 3\n"
            "Merva-Online/lorn-merva 100755 3\n"
            "Merva-Online/resources.pack 100644 3\n"
            "Merva-Online/share/ 40755 3\n"
            "Merva-Online/share/icons/ 40755 3\n"
            "Merva-Online/share/icons/a.png 100644 3\n");
  requireTool("unzip -v", "Info-ZIP unzip");
  run("unzip -tq '" + published->path + "' > /dev/null");

  const std::string unpacked = dir / "unpacked";
  fs::create_directory(unpacked);
  ASSERT_TRUE(extractClient(published->path, unpacked, clientExecutable));
  EXPECT_EQ(readFile(unpacked + "/Merva-Online/launcher-intel"), "#!/bin/sh\necho build 7\n");
  EXPECT_NE(fs::status(unpacked + "/Merva-Online/lorn-merva").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  // Again from the same folder, at another time: the same archive.
  run("touch '" + installed + "/Merva-Online/lorn-merva'");
  auto again = release::publishClient(installed, dir / "releases-again", "linux.json", 7);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->sha256, published->sha256);

  // A Linux installation's "launcher" is the release's "launcher-intel".
  fs::rename(installed + "/Merva-Online/launcher-intel", installed + "/Merva-Online/launcher");
  auto linux = release::publishClient(installed, dir / "releases-linux", "linux.json", 7);
  ASSERT_TRUE(linux) << linux.error().message();
  EXPECT_EQ(linux->sha256, published->sha256);
}

// Archives the launcher would refuse are never published, and the refusal is in its own words;
// the release folder keeps what it had, the old manifest included.
TEST_F(Release, ArchivesTheLauncherWouldRefuseAreNotPublished) {
  const std::string good =
      "z.writestr(info('Merva-Online/launcher-intel', 3, 0o100755 << 16), 'x')\n";
  struct Case {
    const char* what;
    std::string script;
    std::string error;  // the whole text, or a part of it for the system's own errors
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       good + "z.writestr(info('Merva-Online/link', 3, 0o120777 << 16), 'launcher-intel')",
       "invalid client archive entry"},
      {"Finder's __MACOSX folder",
       good +
           "z.writestr(info('__MACOSX/Merva-Online/._launcher-intel', 3, 0o100644 << 16), 'fork')",
       "invalid client archive path"},
      {"a file outside Merva-Online/",
       good + "z.writestr(info('README.txt', 3, 0o100644 << 16), 'hi')",
       "invalid client archive path"},
      {"no launcher-intel", "z.writestr(info('Merva-Online/launcher', 3, 0o100755 << 16), 'x')",
       "launcher-intel: No such file or directory"},
      {"launcher-intel without its execute bit",
       "z.writestr(info('Merva-Online/launcher-intel', 3, 0o100644 << 16), 'x')",
       "launcher executable is not executable"},
  };
  PythonZips zips;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    zips.add(dir / ("case" + std::to_string(i) + ".zip"), cases[i].script);
  }
  zips.run(dir.path());

  fs::create_directories(releases);
  writeFile(releases + "/linux.json", "{\"sha256\": \"old\", \"size\": 1, \"build\": 6}\n");
  const auto before = snapshot(releases, "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto published = release::publishClientArchive(dir / ("case" + std::to_string(i) + ".zip"),
                                                   releases, "linux.json", 7);
    ASSERT_FALSE(published);
    EXPECT_THAT(published.error().message(), HasSubstr(cases[i].error));
    EXPECT_EQ(snapshot(releases, ""), before);
  }

  // The same for a folder holding a link: it goes into the archive as one, and is refused.
  fs::create_symlink("launcher-intel", installed + "/Merva-Online/launcher");
  auto published = release::publishClient(installed, releases, "linux.json", 7);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "invalid client archive entry");
  EXPECT_EQ(snapshot(releases, ""), before);
}

// A pack of stored entries that the launcher indexes, with "resources.json" naming it.
TEST_F(Release, AssetFolderIsPublishedAsAPack) {
  const std::string assets = dir / "assets";
  makeFile(assets + "/img/b.png", std::string(5000, 'b'), 0600);
  makeFile(assets + "/a.txt", "alpha", 0600);
  makeFile(assets + "/.DS_Store", "view settings", 0644);

  auto published = release::publishPack(assets, releases);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(readFile(releases + "/resources.json"),
            "{\"sha256\":\"" + published->sha256 +
                "\",\"size\":" + std::to_string(published->size) + "}\n");
  EXPECT_EQ(pythonListing(published->path), "a.txt 100644 3\nimg/b.png 100644 3\n");
  auto pack = openAssetPack(published->path);
  ASSERT_TRUE(pack) << pack.error().message();
  ASSERT_EQ(pack->index.size(), 2u);
  const AssetSlice* slice = pack->index.find("img/b.png");
  ASSERT_NE(slice, nullptr);
  std::string bytes(static_cast<std::size_t>(slice->size), '\0');
  ASSERT_EQ(::pread(pack->file.get(), bytes.data(), bytes.size(), slice->offset), slice->size);
  EXPECT_EQ(bytes, std::string(5000, 'b'));

  const std::string empty = dir / "empty";
  fs::create_directories(empty + "/only-a-folder");
  auto none = release::publishPack(empty, dir / "releases-empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lorn-release: " + empty + " holds no files");

  // A link would be stored as the bytes it points at today; a pack holds files alone.
  fs::create_symlink("a.txt", assets + "/alias.txt");
  const auto before = snapshot(releases, "");
  auto linked = release::publishPack(assets, releases);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "lorn-release: " + assets + "/alias.txt is not a regular file");
  EXPECT_EQ(snapshot(releases, ""), before);
}

// Patch mode: the update archive and the manifest that the launcher's own reader takes, every
// file's stored bytes where the manifest says, inflating to content of the digest it gives; a
// client without the files patch mode needs is refused in the reader's words, and nothing is
// placed.
TEST_F(Release, ClientFolderIsPublishedAsAPatch) {
  const std::string client = dir / "client";
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919 % 1000003);
  makeFile(client + "/play.exe", "the game", 0755);
  makeFile(client + "/resources.pack", "a pack", 0644);
  makeFile(client + "/data/numbers.txt", data, 0644);
  const std::string manifest = dir / "lorn-update.json";

  auto published = release::publishPatch(client, releases, manifest);
  ASSERT_TRUE(published) << published.error().message();
  auto patch = readPatch(manifest);
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_EQ(patch->sha256, published->sha256);
  EXPECT_EQ(patch->size, published->size);
  ASSERT_EQ(patch->files.size(), 3u);
  const std::string archive = readFile(published->path);
  const std::map<std::string, std::string> contents = {
      {"play.exe", "the game"}, {"resources.pack", "a pack"}, {"data/numbers.txt", data}};
  for (const PatchFile& f : patch->files) {
    SCOPED_TRACE(f.path);
    ASSERT_EQ(f.method, 8);
    std::string stored =
        archive.substr(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.packed));
    RawInflater inflater([&stored](std::span<char> out) -> Result<std::size_t> {
      const std::size_t n = std::min(out.size(), stored.size());
      std::copy_n(stored.begin(), n, out.begin());
      stored.erase(0, n);
      return n;
    });
    std::string content;
    char buffer[4096];
    for (;;) {
      auto n = inflater.read(buffer);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      content.append(buffer, *n);
    }
    EXPECT_EQ(content, contents.at(f.path));
    Sha256 sha;
    sha.update(content);
    EXPECT_EQ(f.sha256, sha.hexDigest());
    EXPECT_EQ(f.size, static_cast<std::int64_t>(content.size()));
  }

  fs::remove(client + "/play.exe");
  const auto before = snapshot(releases, "");
  auto refused = release::publishPatch(client, releases, dir / "other.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "incomplete update package");
  EXPECT_EQ(snapshot(releases, ""), before);
  EXPECT_FALSE(fs::exists(dir / "other.json"));
}

}  // namespace
}  // namespace lorn
