// The patch install against a loopback server that answers range requests rightly and wrongly
// on purpose, with candidate folders that hold right, wrong and missing files; the folder search
// that finds those candidates.
#include "update/patch_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "http/server.hpp"
#include "support/bytes.hpp"
#include "support/runtime.hpp"
#include "update/patch_prepare.hpp"

namespace lorn {
namespace {

using test::rawDeflate;
using test::sha256;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string pattern(std::size_t n, int seed) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += std::to_string(i * seed) + (i % 7 ? "," : "\n");
  s.resize(n);
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view content) {
  ASSERT_TRUE(makeDirs(dirPath(path)));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    auto dir = makeTempDir(t && *t ? t : "/tmp", "patch-install-test-");
    if (!dir) throw std::runtime_error(dir.error().message());
    path = *dir;
  }
  ~TempDir() { (void)removeAll(path); }
  std::string path;
};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct Request {
  std::string path, range, encoding;
};

// An update archive made of some bytes ahead, then each member's stored bytes, served by a
// loopback server whose first path element picks how it answers a range request.
class PatchInstall : public testing::Test {
 protected:
  void SetUp() override {
    archive = "PK\x03\x04 bytes that no entry names " + pattern(300, 3);
    files = {
        add("Play.exe", pattern(5000, 7), 8),
        add("resources.pack", pattern(70000, 11), 0),  // more than one read of the copy
        add("data/empty.bin", "", 0),
        add("data/Фото/Über.txt", pattern(40000, 13), 8),
    };
    clients = joinPath(dir.path, "clients");
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    server = http::Server::create(
        lorn::test::io(),
        [this](http::Exchange& ex) -> http::asio::awaitable<void> { co_await answer(ex); }, {});
    server->serve(listener);
  }
  void TearDown() override { server->close(); }

  PatchFile add(std::string path, const std::string& content, int method) {
    std::string stored = method == 8 ? rawDeflate(content) : content;
    PatchFile f{.path = std::move(path),
                .sha256 = sha256(content),
                .size = static_cast<std::int64_t>(content.size()),
                .offset = static_cast<std::int64_t>(archive.size()),
                .packed = static_cast<std::int64_t>(stored.size()),
                .method = method};
    archive += stored;
    contents[f.path] = content;
    return f;
  }

  http::asio::awaitable<void> answer(http::Exchange& ex) {
    const std::string path = ex.path();
    const std::string mode = path.substr(1, path.find('/', 1) - 1);
    const std::string range(ex.requestHeader()["Range"]);
    {
      std::lock_guard lock(mu);
      requests.push_back({path, range, std::string(ex.requestHeader()["Accept-Encoding"])});
    }
    long long a = 0, b = 0;
    std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b);
    const std::string size = std::to_string(archive.size());
    std::string body =
        archive.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1));
    std::string contentRange = "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + size;
    if (mode == "full") {
      co_await ex.write(archive);
      co_return;
    }
    if (mode == "missing") {
      ex.writeHeader(404);
      co_return;
    }
    if (mode == "star")
      contentRange = "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/*";
    if (mode == "total") contentRange += "0";
    if (mode == "shifted") {
      contentRange = "bytes " + std::to_string(a + 1) + "-" + std::to_string(b + 1) + "/" + size;
    }
    if (mode == "short") body.pop_back();
    if (mode == "long") body += std::string(5000, 'X');  // beyond the range: never to be read
    ex.header().set("Content-Range", contentRange);
    ex.writeHeader(206);
    co_await ex.write(body);
  }

  std::string digest() const { return sha256(archive); }
  std::string target() const { return joinPath(clients, digest()); }
  std::string program() const { return joinPath(target(), "Merva-AIR", "Play.exe"); }
  std::string base(const std::string& mode) const {
    return "http://" + listener->address() + "/" + mode + "/";
  }

  Result<std::string> install(const std::string& mode, const std::vector<std::string>& candidates,
                              const Context& ctx = lorn::test::background()) {
    return installPatch(
        ctx, lorn::test::client(), digest(), static_cast<std::int64_t>(archive.size()), files,
        [this](std::int64_t d, std::int64_t t) {
          reports.emplace_back(d, t);
          if (onProgress) onProgress();
        },
        base(mode), clients, candidates);
  }

  // A candidate folder holding these files of the client.
  std::string folderWith(const std::string& name, const std::vector<std::string>& paths) {
    std::string folder = joinPath(dir.path, name);
    EXPECT_TRUE(makeDirs(folder));
    for (const auto& p : paths) writeFile(joinPath(folder, p), contents.at(p));
    return folder;
  }

  void expectInstalled() {
    for (const auto& f : files) {
      const std::string path = joinPath(target(), "Merva-AIR", f.path);
      EXPECT_EQ(readFile(path), contents.at(f.path)) << f.path;
      // Only the program may be run, and only by its owner; nothing comes from a candidate's
      // own mode.
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, f.path == "Play.exe" ? 0700u : 0600u) << path;
    }
    EXPECT_EQ(namesIn(clients), std::vector<std::string>{digest()});
  }

  // After a failure: neither a client nor a staging folder is left.
  void expectNothingLeft() { EXPECT_EQ(namesIn(clients), std::vector<std::string>{}); }

  std::vector<Request> requestsMade() {
    std::lock_guard lock(mu);
    return requests;
  }

  TempDir dir;
  std::string clients;
  std::string archive;
  std::vector<PatchFile> files;
  std::map<std::string, std::string> contents;
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  std::mutex mu;
  std::vector<Request> requests;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  std::function<void()> onProgress;
};

TEST_F(PatchInstall, InstalledClientIsReturnedAtOnce) {
  writeFile(program(), "an earlier install");
  auto r = install("good", {joinPath(dir.path, "nowhere")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, program());
  EXPECT_TRUE(requestsMade().empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(namesIn(clients), std::vector<std::string>{digest()});
}

TEST_F(PatchInstall, EverythingFoundLocallyMeansNoRequestAndNoProgress) {
  auto folder = folderWith("old", {"Play.exe", "resources.pack", "data/Фото/Über.txt"});
  auto r = install("good", {folder});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, program());
  expectInstalled();
  // The empty entry (Packed 0) came from no folder and needed no request either.
  EXPECT_TRUE(requestsMade().empty());
  EXPECT_TRUE(reports.empty());
  struct stat st {};
  ASSERT_EQ(::stat(joinPath(target(), "Merva-AIR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PatchInstall, TheProgramIsTheEntryTheManifestNamesAndItsOwnerCanRunIt) {
  // The manifest spells the program in a letter case of its own; it is a script that tells it ran.
  files[0] = add("pLAY.eXe", "#!/bin/sh\necho \"$0 ran\"\nexit 3\n", 8);
  const std::string named = joinPath(target(), "Merva-AIR", "pLAY.eXe");
  auto fromFolder = folderWith("old", {"pLAY.eXe", "resources.pack", "data/Фото/Über.txt"});
  ASSERT_EQ(::chmod(joinPath(fromFolder, "pLAY.eXe").c_str(), 0600), 0);
  for (const auto& candidates : {std::vector<std::string>{}, std::vector{fromFolder}}) {
    SCOPED_TRACE(candidates.empty() ? "downloaded" : "copied");
    ASSERT_TRUE(removeAll(clients));
    auto r = install("good", candidates);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, named);
    EXPECT_FALSE(fs::exists(program()));
    struct stat st {};
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string output;
    auto ran = runProcess(lorn::test::background(),
                          ProcessOptions{.program = named, .captureOutput = true}, &output);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), ErrorKind::exit);
    EXPECT_EQ(ran.error().message(), "exit status 3");
    EXPECT_EQ(output, named + " ran\n");

    // Installed under the manifest's spelling, so the next run finds it.
    const auto before = requestsMade().size();
    auto again = install("good", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, named);
    EXPECT_EQ(requestsMade().size(), before);
  }
}

TEST_F(PatchInstall, WrongCandidateFilesFallThroughToTheNextFolder) {
  const std::string first = joinPath(dir.path, "first");
  // Right size, wrong content; right content, one byte more; a FIFO where a file should be.
  std::string wrong = contents["Play.exe"];
  wrong[100] ^= 1;
  writeFile(joinPath(first, "Play.exe"), wrong);
  writeFile(joinPath(first, "resources.pack"), contents["resources.pack"] + "!");
  ASSERT_TRUE(makeDirs(joinPath(first, "data/Фото")));
  ASSERT_EQ(::mkfifo(joinPath(first, "data/Фото/Über.txt").c_str(), 0600), 0);
  auto second = folderWith("second", {"Play.exe", "resources.pack", "data/Фото/Über.txt"});

  auto r = install("good", {joinPath(dir.path, "missing"), first, second});
  ASSERT_TRUE(r) << r.error().message();
  expectInstalled();
  EXPECT_TRUE(requestsMade().empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(PatchInstall, MissingFilesComeAsOneRangeEachWithProgress) {
  auto folder = folderWith("old", {"resources.pack"});
  auto r = install("good", {folder});
  ASSERT_TRUE(r) << r.error().message();
  expectInstalled();

  const PatchFile& play = files[0];
  const PatchFile& text = files[3];
  auto made = requestsMade();
  ASSERT_EQ(made.size(), 2u);
  auto range = [](const PatchFile& f) {
    return "bytes=" + std::to_string(f.offset) + "-" + std::to_string(f.offset + f.packed - 1);
  };
  EXPECT_EQ(made[0].path, "/good/" + digest() + ".zip");
  EXPECT_EQ(made[0].range, range(play));
  EXPECT_EQ(made[1].range, range(text));
  for (const auto& m : made) EXPECT_EQ(m.encoding, "identity");

  // Progress counts stored bytes of the queued files: (0, total) once, then up to (total, total).
  const std::int64_t total = play.packed + text.packed;
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, total));
  EXPECT_EQ(reports.back(), std::make_pair(total, total));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports[i].second, total);
  }
}

TEST_F(PatchInstall, WrongAnswersFailAndLeaveNothing) {
  struct Case {
    std::string mode;
    std::string error;  // empty: installs
    ErrorKind kind;
  } cases[] = {
      {"full", "incorrect update response for resources.pack", ErrorKind::protocol},
      {"star", "incorrect update response for resources.pack", ErrorKind::protocol},
      {"total", "incorrect update response for resources.pack", ErrorKind::protocol},
      {"shifted", "incorrect update response for resources.pack", ErrorKind::protocol},
      {"missing", "incorrect update response for resources.pack", ErrorKind::protocol},
      {"short", "incorrect contents of resources.pack", ErrorKind::digest},
      {"long", "", {}},
  };
  // The deflated Play.exe is local, so the stored resources.pack is the first file fetched.
  auto folder = folderWith("old", {"Play.exe"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(removeAll(clients));
    auto r = install(c.mode, {folder});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      expectInstalled();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
      EXPECT_EQ(r.error().message(), c.error);
      expectNothingLeft();
    }
  }
}

TEST_F(PatchInstall, DeflateFaults) {
  auto folder = folderWith("old", {"Play.exe", "resources.pack"});
  const std::vector<PatchFile> required(files.begin(), files.begin() + 2);
  const std::string text = pattern(20000, 17);
  const std::string packed = rawDeflate(text);
  struct Case {
    std::string name;
    std::string stored;
    std::int64_t size;
    std::string content;  // what the digest is made of
    std::string error;    // a prefix
  } cases[] = {
      // Block type 3 does not exist.
      {"corrupt", std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), 5, "12345", "inflate: "},
      {"truncated", packed.substr(0, packed.size() / 2), static_cast<std::int64_t>(text.size()),
       text, "inflate: unexpected end"},
      {"longer than its size", packed, static_cast<std::int64_t>(text.size()) - 1,
       text.substr(0, text.size() - 1), "incorrect contents of longer than its size"},
      {"shorter than its size", packed, static_cast<std::int64_t>(text.size()) + 1, text + "x",
       "incorrect contents of shorter than its size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(removeAll(clients));
    PatchFile f{.path = c.name,
                .sha256 = sha256(c.content),
                .size = c.size,
                .offset = static_cast<std::int64_t>(archive.size()),
                .packed = static_cast<std::int64_t>(c.stored.size()),
                .method = 8};
    archive += c.stored;
    files = required;
    files.push_back(f);
    auto r = install("good", {folder});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    expectNothingLeft();
  }
}

TEST_F(PatchInstall, MoveNeverReplacesAFolderAtTheTarget) {
  auto folder = folderWith("old", {"Play.exe", "resources.pack", "data/Фото/Über.txt"});
  // An empty folder: a plain rename would quietly take its place.
  ASSERT_TRUE(makeDirs(target()));
  auto r = install("good", {folder});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::file_exists)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
  EXPECT_EQ(namesIn(clients), std::vector<std::string>{digest()});
  EXPECT_TRUE(namesIn(target()).empty());

  // A stale, incomplete client.
  writeFile(joinPath(target(), "Merva-AIR", "resources.pack"), "half");
  r = install("good", {folder});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::file_exists)) << r.error().message();
  EXPECT_EQ(namesIn(clients), std::vector<std::string>{digest()});
  EXPECT_EQ(readFile(joinPath(target(), "Merva-AIR", "resources.pack")), "half");
}

TEST_F(PatchInstall, AClientFinishedMeanwhileByAnotherProcessCounts) {
  // While this run downloads, another one puts a complete client in place.
  onProgress = [this] {
    if (!isRegularFile(program())) writeFile(program(), "the other process's client");
  };
  auto r = install("good", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, program());
  EXPECT_EQ(readFile(program()), "the other process's client");
  EXPECT_EQ(namesIn(clients), std::vector<std::string>{digest()});
}

TEST_F(PatchInstall, EndedContextStopsBeforeTheFirstFile) {
  auto [ctx, cancel] = lorn::test::background().withCancel();
  cancel();
  auto r = install("good", {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(r.error().message(), "context canceled");
  expectNothingLeft();
  EXPECT_TRUE(requestsMade().empty());
}

TEST_F(PatchInstall, PreparePatchReadsTheManifestBesideThePack) {
  const std::string packFolder = joinPath(dir.path, "app");
  auto missing = preparePatch(lorn::test::background(), lorn::test::client(), packFolder, clients,
                              nullptr, base("good"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

  nlohmann::json m = {
      {"SHA256", digest()}, {"Size", archive.size()}, {"Files", nlohmann::json::array()}};
  for (const auto& f : files) {
    m["Files"].push_back({{"Path", f.path},
                          {"SHA256", f.sha256},
                          {"Size", f.size},
                          {"Offset", f.offset},
                          {"Packed", f.packed},
                          {"Method", f.method}});
  }
  writeFile(joinPath(packFolder, "lorn-update.json"), m.dump());
  auto r = preparePatch(
      lorn::test::background(), lorn::test::client(), packFolder, clients,
      [this](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); }, base("good"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, program());
  expectInstalled();
  EXPECT_FALSE(reports.empty());
}

TEST(PatchWriteVerified, KeepsWhatItDidNotCreateAndRemovesWhatFailed) {
  TempDir dir;
  const std::string content = "content";
  PatchFile f{.path = "f", .sha256 = sha256(content), .size = 7, .packed = 7};
  auto from = [](std::string s) {
    return [s, at = std::size_t{0}](std::span<char> out) mutable -> Result<std::size_t> {
      std::size_t n = std::min(out.size(), s.size() - at);
      std::copy_n(s.data() + at, n, out.data());
      at += n;
      return n;
    };
  };
  const std::string dest = joinPath(dir.path, "f");
  writeFile(dest, "already here");
  auto exists = writeVerified(dest, from(content), f);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().is(std::errc::file_exists));
  EXPECT_EQ(readFile(dest), "already here");
  ASSERT_EQ(::unlink(dest.c_str()), 0);

  struct Case {
    std::string name;
    PatchReader reader;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"right", from(content), "", {}},
      {"wrong digest", from("CONTENT"), "incorrect contents of f", ErrorKind::digest},
      {"short", from("conten"), "incorrect contents of f", ErrorKind::digest},
      {"long", from("content!"), "incorrect contents of f", ErrorKind::digest},
      {"read error",
       [](std::span<char>) -> Result<std::size_t> {
         return fail(ErrorKind::closed, "broken pipe");
       },
       "broken pipe", ErrorKind::closed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = writeVerified(dest, c.reader, f);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readFile(dest), content);
      ASSERT_EQ(::unlink(dest.c_str()), 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

void setModified(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(PatchGameFolders, NewestFirstDotNamesIncluded) {
  TempDir dir;
  const std::string root = joinPath(dir.path, "releases");
  writeFile(joinPath(root, "old/Game.exe"), "x");
  writeFile(joinPath(root, ".hidden/Game.exe"), "x");
  writeFile(joinPath(root, "linked/keep"), "x");
  ASSERT_EQ(
      ::symlink(joinPath(root, "old/Game.exe").c_str(), joinPath(root, "linked/Game.exe").c_str()),
      0);
  writeFile(joinPath(root, "empty/readme"), "x");
  ASSERT_TRUE(makeDirs(joinPath(root, "folder-named-so/Game.exe")));
  ASSERT_EQ(::mkfifo(joinPath(root, "fifo-named-so").c_str(), 0600), 0);
  // Neither the folder itself nor its parent may come back through "." or "..".
  writeFile(joinPath(root, "Game.exe"), "x");
  writeFile(joinPath(dir.path, "Game.exe"), "x");
  setModified(joinPath(root, "old"), 1'000'000);
  setModified(joinPath(root, "linked"), 2'000'000);
  setModified(joinPath(root, ".hidden"), 3'000'000);

  EXPECT_EQ(gameFolders(root, "*"),
            (std::vector<std::string>{joinPath(root, ".hidden"), joinPath(root, "linked"),
                                      joinPath(root, "old")}));
  EXPECT_TRUE(gameFolders(joinPath(dir.path, "absent"), "*").empty());

  // The folder's own characters are a pattern too: "r[1]" names r1.
  writeFile(joinPath(dir.path, "r1/s/Game.exe"), "x");
  EXPECT_EQ(gameFolders(joinPath(dir.path, "r[1]"), "*"),
            std::vector<std::string>{joinPath(dir.path, "r1/s")});
}

TEST(PatchGameFolders, CandidatesFromAllThreeSourcesInOrder) {
  TempDir dir;
  const std::string clients = joinPath(dir.path, "cache/clients");
  writeFile(joinPath(clients, "c1/Merva-AIR/Game.exe"), "x");
  writeFile(joinPath(clients, ".patch-9/Merva-AIR/Game.exe"), "x");
  writeFile(joinPath(clients, "c2/Merva-AIR/Play.exe"), "x");  // no Game.exe: not a game folder
  setModified(joinPath(clients, "c1/Merva-AIR"), 2'000'000);
  setModified(joinPath(clients, ".patch-9/Merva-AIR"), 1'000'000);
  const std::string appData = joinPath(dir.path, "appdata");
  const std::string releases = joinPath(appData, "Programs/MervaVintro/releases");
  writeFile(joinPath(releases, "v1/Game.exe"), "x");
  writeFile(joinPath(releases, "v2/Game.exe"), "x");
  setModified(joinPath(releases, "v1"), 1'000'000);
  setModified(joinPath(releases, "v2"), 2'000'000);
  const std::string work = joinPath(dir.path, "work");
  writeFile(joinPath(work, "Game.exe"), "x");

  const std::string savedCwd = fs::current_path();
  const char* saved = std::getenv("LOCALAPPDATA");
  const std::string savedValue = saved ? saved : "";
  struct Restore {
    std::string cwd, value;
    bool had;
    ~Restore() {
      if (::chdir(cwd.c_str()) != 0) std::abort();
      had ? ::setenv("LOCALAPPDATA", value.c_str(), 1) : ::unsetenv("LOCALAPPDATA");
    }
  } restore{savedCwd, savedValue, saved != nullptr};

  ASSERT_EQ(::chdir(work.c_str()), 0);
  ::setenv("LOCALAPPDATA", appData.c_str(), 1);
  EXPECT_EQ(patchCandidates(clients),
            (std::vector<std::string>{joinPath(clients, "c1/Merva-AIR"),
                                      joinPath(clients, ".patch-9/Merva-AIR"),
                                      joinPath(releases, "v2"), joinPath(releases, "v1"), work}));

  // Unset (or empty): the three names are taken against the working directory, which here
  // holds no Game.exe of its own.
  ASSERT_EQ(::chdir(appData.c_str()), 0);
  for (bool empty : {false, true}) {
    empty ? ::setenv("LOCALAPPDATA", "", 1) : ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(patchCandidates(clients),
              (std::vector<std::string>{
                  joinPath(clients, "c1/Merva-AIR"), joinPath(clients, ".patch-9/Merva-AIR"),
                  "Programs/MervaVintro/releases/v2", "Programs/MervaVintro/releases/v1"}));
  }
}

}  // namespace
}  // namespace lorn
