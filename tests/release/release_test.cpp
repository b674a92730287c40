#include "release/release.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <cstring>
#include <sstream>

#include "assets/asset_pack.hpp"
#include "assets/inflate.hpp"
#include "base/digest.hpp"
#include "base/file_handle.hpp"
#include "base/json.hpp"
#include "support/archives.hpp"
#include "update/extract.hpp"
#include "update/patch_manifest.hpp"
#include "update/release_signature.hpp"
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

// The permission bits of a path, links not followed.
fs::perms permissionsOf(const std::string& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// Whether the folder can be listed by this thread as it is now.
bool canList(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// Root lists a folder of mode 000 all the same, by its capabilities to override file permissions.
// For its lifetime this takes them out of the calling thread's effective set (they stay permitted,
// and come back at the end), so that a test running as root, as CI runs it, meets a folder's
// permissions as any other user does. Elsewhere than on Linux it changes nothing.
class PermissionsBindRoot {
 public:
  PermissionsBindRoot() {
#ifdef __linux__
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      ADD_FAILURE() << "capget: " << std::strerror(errno);
      return;
    }
    __user_cap_data_struct without[2] = {saved_[0], saved_[1]};
    without[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, without) != 0) {
      ADD_FAILURE() << "capset: " << std::strerror(errno);
      return;
    }
    dropped_ = true;
#endif
  }
  ~PermissionsBindRoot() {
#ifdef __linux__
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
#endif
  }
  PermissionsBindRoot(const PermissionsBindRoot&) = delete;
  PermissionsBindRoot& operator=(const PermissionsBindRoot&) = delete;

 private:
#ifdef __linux__
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
#endif
};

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
  // Beside the folder "share": by bytes "share.txt" comes before "share/" ('.' 0x2e, '/' 0x2f).
  makeFile(installed + "/Merva-Online/share.txt", "notes", 0644);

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
            "Merva-Online/share.txt 100644 3\n"
            "Merva-Online/share/ 40755 3\n"
            "Merva-Online/share/icons/ 40755 3\n"
            "Merva-Online/share/icons/a.png 100644 3\n");
  requireTool("unzip -v", "Info-ZIP unzip");
  run("unzip -tq '" + published->path + "' > /dev/null");

  const std::string unpacked = dir / "unpacked";
  fs::create_directory(unpacked);
  ASSERT_TRUE(extractClient(published->path, unpacked, kClientExecutable));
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

// Archives the launcher would refuse are never published, and the refusal is in its own words,
// naming the entry it refuses; the release folder keeps what it had, the old manifest included.
TEST_F(Release, ArchivesTheLauncherWouldRefuseAreNotPublished) {
  const std::string good =
      "z.writestr(info('Merva-Online/launcher-intel', 3, 0o100755 << 16), 'x')\n";
  struct Case {
    const char* what;
    std::string script;
    std::string error;  // the whole text, or a part of it for the system's own errors
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       good + "z.writestr(info('Merva-Online/link', 3, 0o120777 << 16), 'launcher-intel')",
       "invalid client archive entry: Merva-Online/link", ErrorKind::path},
      {"Finder's __MACOSX folder",
       good +
           "z.writestr(info('__MACOSX/Merva-Online/._launcher-intel', 3, 0o100644 << 16), 'fork')",
       "invalid client archive path: __MACOSX/Merva-Online/._launcher-intel", ErrorKind::path},
      {"a file outside Merva-Online/",
       good + "z.writestr(info('README.txt', 3, 0o100644 << 16), 'hi')",
       "invalid client archive path: README.txt", ErrorKind::path},
      {"no launcher-intel", "z.writestr(info('Merva-Online/launcher', 3, 0o100755 << 16), 'x')",
       "launcher-intel: No such file or directory", ErrorKind::system},
      {"launcher-intel without its execute bit",
       "z.writestr(info('Merva-Online/launcher-intel', 3, 0o100644 << 16), 'x')",
       "launcher executable is not executable", ErrorKind::path},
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
    EXPECT_EQ(published.error().kind(), cases[i].kind) << published.error().message();
    EXPECT_THAT(published.error().message(), HasSubstr(cases[i].error));
    EXPECT_EQ(snapshot(releases, ""), before);
  }

  // The same for a folder holding a link: it goes into the archive as one, and is refused.
  fs::create_symlink("launcher-intel", installed + "/Merva-Online/launcher");
  auto published = release::publishClient(installed, releases, "linux.json", 7);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), ErrorKind::path);
  EXPECT_EQ(published.error().message(), "invalid client archive entry: Merva-Online/launcher");
  EXPECT_EQ(snapshot(releases, ""), before);
}

// A name the launcher would refuse in its release is refused from a stage and from an asset folder
// alike, in the launcher's words, naming the file in a form that keeps the message one line; no
// pack marks a name that is not UTF-8 as UTF-8. A UTF-8 name goes through both.
TEST_F(Release, NamesTheLauncherWouldRefuseAreNamedAndNotPublished) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "bad\xff.png", "bad\\xff.png"},
      {"an overlong form", "slash\xc0\xaf.png", "slash\\xc0\\xaf.png"},
      {"a newline", "two\nlines.png", "two\\x0alines.png"},
      {"a backslash", "back\\slash.png", "back\\slash.png"},
      {"a colon", "C:drive.png", "C:drive.png"},
  };
  fs::create_directories(releases);
  const auto before = snapshot(releases, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string staged = installed + "/Merva-Online/share/" + c.name;
    makeFile(staged, "x", 0644);
    auto client = release::publishClient(installed, releases, "linux.json", 7);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), ErrorKind::path);
    EXPECT_EQ(client.error().message(),
              "invalid client archive path: Merva-Online/share/" + c.shown);
    fs::remove(staged);

    const std::string assets = dir / "assets";
    fs::remove_all(assets);
    makeFile(assets + "/a.txt", "alpha", 0644);
    makeFile(assets + "/img/" + c.name, "x", 0644);
    auto pack = release::publishPack(assets, releases);
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().kind(), ErrorKind::path);
    EXPECT_EQ(pack.error().message(), "invalid client archive path: img/" + c.shown);
    EXPECT_EQ(snapshot(releases, ""), before);
  }

  const std::string utf8 = "caf\xc3\xa9.png";
  makeFile(installed + "/Merva-Online/share/" + utf8, "coffee", 0644);
  auto client = release::publishClient(installed, releases, "linux.json", 7);
  ASSERT_TRUE(client) << client.error().message();
  const std::string unpacked = dir / "unpacked";
  fs::create_directory(unpacked);
  ASSERT_TRUE(extractClient(client->path, unpacked, kClientExecutable));
  EXPECT_EQ(readFile(unpacked + "/Merva-Online/share/" + utf8), "coffee");
  const std::string assets = dir / "assets-utf8";
  makeFile(assets + "/img/" + utf8, "coffee", 0644);
  auto published = release::publishPack(assets, releases);
  ASSERT_TRUE(published) << published.error().message();
  auto pack = openAssetPack(published->path);
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_NE(pack->index.find("img/" + utf8), nullptr);
}

// A folder that cannot be listed is named, not the folder the walk began at; root included, as CI
// runs the tests.
TEST_F(Release, AnUnreadableFolderIsNamed) {
  const std::string locked = installed + "/Merva-Online/share/icons";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const PermissionsBindRoot asAnyUser;
  if (canList(locked)) {
#ifdef __linux__
    FAIL() << locked << " is still readable with its permissions at 000";
#else
    GTEST_SKIP() << "running as root: a folder of mode 000 stays readable";
#endif
  }
  auto published = release::publishClient(installed, releases, "linux.json", 7);
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().is(std::errc::permission_denied));
  EXPECT_EQ(published.error().message(), "read " + locked + ": Permission denied");
}

// The tool as a publisher runs it, under a strict umask: the folders it makes and the files it
// publishes are readable by a web server running as another user, a folder that was there keeps
// its mode, and a failure is said once after the tool's name.
TEST_F(Release, TheToolPublishesForAWebServerAndSaysWhyOnce) {
  const std::string assets = dir / "assets";
  makeFile(assets + "/a.txt", "alpha", 0644);
  const std::string existing = dir / "existing";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms::owner_all);
  const std::string target = existing + "/releases/resources";
  const std::string err = dir / "stderr";
  const auto tool = [&](const std::string& arguments) {
    const std::string command =
        "umask 077 && '" LORN_RELEASE_BINARY "' " + arguments + " > /dev/null 2> '" + err + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  ASSERT_EQ(tool("pack '" + assets + "' '" + target + "'"), 0) << readFile(err);
  EXPECT_EQ(permissionsOf(existing), fs::perms::owner_all);
  const fs::perms folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  EXPECT_EQ(permissionsOf(existing + "/releases"), folder);
  EXPECT_EQ(permissionsOf(target), folder);
  for (const auto& e : fs::directory_iterator(target)) {
    EXPECT_EQ(permissionsOf(e.path()), fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read)
        << e.path();
  }

  const std::string empty = dir / "empty";
  fs::create_directory(empty);
  EXPECT_EQ(tool("pack '" + empty + "' '" + target + "'"), 1);
  EXPECT_EQ(readFile(err), "lorn-release: " + empty + " holds no files\n");
  fs::create_symlink("launcher-intel", installed + "/Merva-Online/link");
  EXPECT_EQ(tool("client '" + installed + "' '" + target + "'"), 1);
  EXPECT_EQ(readFile(err), "lorn-release: invalid client archive entry: Merva-Online/link\n");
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
  EXPECT_EQ(none.error().message(), empty + " holds no files");

  // A link would be stored as the bytes it points at today; a pack holds files alone.
  fs::create_symlink("a.txt", assets + "/alias.txt");
  const auto before = snapshot(releases, "");
  auto linked = release::publishPack(assets, releases);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::path);
  EXPECT_EQ(linked.error().message(), assets + "/alias.txt is not a regular file");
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
  EXPECT_EQ(refused.error().kind(), ErrorKind::format);
  EXPECT_EQ(refused.error().message(), "incomplete update package");
  EXPECT_EQ(snapshot(releases, ""), before);
  EXPECT_FALSE(fs::exists(dir / "other.json"));
}

// The tool's exit status, its standard output and its standard error, run under the umask.
struct ToolRun {
  int status = -1;
  std::string out, err;
};
ToolRun runTool(const ScratchDir& dir, const std::string& arguments, const char* umask = "022") {
  const std::string out = dir / "tool.out", err = dir / "tool.err";
  const std::string command = std::string("umask ") + umask + " && '" LORN_RELEASE_BINARY "' " +
                              arguments + " > '" + out + "' 2> '" + err + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

// A key made by the tool signs every manifest it publishes with --sign, in the form the launcher
// verifies, and the printed public key is the private key's own: OpenSSL's command reads the key
// file, derives the same public key and verifies a signature over the documented bytes.
TEST_F(Release, KeygenMakesTheKeyThatSignsEachManifest) {
  requireTool("openssl version", "the openssl command");
  const std::string keyFile = dir / "release-key.pem";
  // Even under a umask that keeps nothing back, the private key is the owner's alone.
  const ToolRun made = runTool(dir, "keygen '" + keyFile + "'", "000");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 45u) << made.out;
  const std::string publicKey = made.out.substr(0, 44);
  EXPECT_EQ(readFile(keyFile + ".pub"), made.out);
  EXPECT_EQ(permissionsOf(keyFile), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(permissionsOf(keyFile + ".pub"), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
  run("openssl pkey -in '" + keyFile + "' -pubout -outform DER | tail -c 32 | base64 > '" +
      (dir / "derived") + "'");
  EXPECT_EQ(readFile(dir / "derived"), made.out);

  // Never over an existing key, whose only copy it might be.
  const std::string before = readFile(keyFile);
  const ToolRun again = runTool(dir, "keygen '" + keyFile + "'");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "lorn-release: open " + keyFile + ": File exists\n");
  EXPECT_EQ(readFile(keyFile), before);
  EXPECT_EQ(readFile(keyFile + ".pub"), made.out);

  const std::string assets = dir / "assets";
  makeFile(assets + "/a.txt", "alpha", 0644);
  const std::string archive = dir / "archive.zip";
  {
    FileHandle out(::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    ASSERT_TRUE(release::writeClientArchive(installed, out.get()));
  }
  const std::string sign = " --sign '" + keyFile + "'";
  const struct {
    std::string arguments;
    std::string manifest;
    std::int64_t build;
  } cases[] = {
      {"pack '" + assets + "' '" + releases + "'" + sign, "resources.json", 0},
      {"client '" + installed + "' '" + releases + "' --build 8" + sign, "linux.json", 8},
      {"client '" + installed + "' '" + releases + "'" + sign + " --manifest darwin.json --build 9",
       "darwin.json", 9},
      {"client-archive '" + archive + "' '" + releases + "'" + sign +
           " --build 10 --manifest other.json",
       "other.json", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun published = runTool(dir, c.arguments);
    ASSERT_EQ(published.status, 0) << published.err;
    std::string sha256;
    std::int64_t size = 0;
    std::istringstream(published.out) >> sha256 >> size;
    const json::Value manifest = json::Value::parse(readFile(releases + "/" + c.manifest));
    // The signature comes after what it covers, as the one member a launcher without a key
    // ignores.
    std::vector<std::string> members;
    for (const auto& [name, value] : manifest.items()) members.push_back(name);
    EXPECT_EQ(members.back(), "signature");
    EXPECT_EQ(manifest["sha256"], sha256);
    EXPECT_EQ(manifest["size"], size);
    const std::string signature = manifest["signature"];
    const std::string bytes = signedReleaseBytes(c.manifest, sha256, size, c.build);
    EXPECT_TRUE(verifyReleaseSignature(publicKey, bytes, signature));
    EXPECT_FALSE(verifyReleaseSignature(
        publicKey, signedReleaseBytes("x.json", sha256, size, c.build), signature));
    writeFile(dir / "bytes", bytes);
    auto raw = base64Decode(signature);
    ASSERT_TRUE(raw);
    writeFile(dir / "signature", *raw);
    run("openssl pkey -in '" + keyFile + "' -pubout -out '" + (dir / "public.pem") +
        "' && openssl pkeyutl -verify -pubin -inkey '" + (dir / "public.pem") + "' -rawin -in '" +
        (dir / "bytes") + "' -sigfile '" + (dir / "signature") + "' > /dev/null");
  }
}

// A key that cannot sign stops the tool before it publishes anything; the commands that write no
// launcher or resource manifest take no key.
TEST_F(Release, NoKeyNoRelease) {
  requireTool("openssl version", "the openssl command");
  const std::string assets = dir / "assets";
  makeFile(assets + "/a.txt", "alpha", 0644);
  const std::string notKey = dir / "not-a-key.pem";
  makeFile(notKey, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600);
  const std::string x25519 = dir / "x25519.pem";
  run("openssl genpkey -algorithm X25519 -out '" + x25519 + "' 2> /dev/null");
  const struct {
    std::string key;
    std::string error;
  } cases[] = {
      {dir / "missing.pem", "lorn-release: open " + (dir / "missing.pem") + ": "},
      {notKey, "lorn-release: " + notKey + " is not a PEM private key: "},
      {x25519, "lorn-release: " + x25519 + " is not an Ed25519 key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const ToolRun r =
        runTool(dir, "pack '" + assets + "' '" + releases + "' --sign '" + c.key + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith(c.error));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(releases));
  }
  const ToolRun key = runTool(dir, "keygen '" + (dir / "key.pem") + "'");
  ASSERT_EQ(key.status, 0) << key.err;
  for (const std::string& arguments :
       {"pack-file '" + assets + "' '" + (dir / "file.pack") + "' --sign '" + (dir / "key.pem") +
            "'",
        "patch '" + assets + "' '" + releases + "' '" + (dir / "u.json") + "' --sign '" +
            (dir / "key.pem") + "'",
        "pack '" + assets + "' '" + releases + "' --sign", std::string("keygen")}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(runTool(dir, arguments).status, 2);
    EXPECT_FALSE(fs::exists(releases));
  }
}

}  // namespace
}  // namespace lorn
