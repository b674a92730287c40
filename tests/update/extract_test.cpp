// Unpacking launcher release archives: names, entry kinds, permissions, sizes and damaged data,
// with archives from Info-ZIP zip and Python's zipfile where they can say it and hand-built bytes
// where they cannot. Whatever an archive holds, nothing may appear outside the unpack folder.
#include "update/extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

#include "assets/zip.hpp"
#include "base/context.hpp"
#include "base/file_handle.hpp"
#include "support/archives.hpp"

namespace lorn {
namespace {

using namespace testing_archives;

const std::string kWanted = "Merva-Online/launcher-intel";
const std::string kLauncher = "#!/bin/sh\necho the new launcher\n";
const std::string kNotZip = "zip: not a valid zip file";
const std::string kChecksum = "zip: checksum error";

// Enough varied bytes that inflating them takes several reads.
std::string payload(std::size_t size) {
  std::string s;
  std::uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245 + 12345;
    s += "line " + std::to_string(x % 1000) + " of the payload\n";
  }
  s.resize(size);
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The layout of a release as a user's zip tool would see it on disk.
void stageRelease(const std::string& stage) {
  fs::create_directories(stage + "/Merva-Online/data");
  writeFile(stage + "/Merva-Online/launcher-intel", kLauncher);
  ::chmod((stage + "/Merva-Online/launcher-intel").c_str(), 0755);
  writeFile(stage + "/Merva-Online/data/readme.txt", payload(5000));
  ::chmod((stage + "/Merva-Online/data/readme.txt").c_str(), 0644);
}

// What the case expects: success, an exact text, or a system condition.
struct Expect {
  std::string text;
  std::optional<std::errc> condition;
  std::optional<ErrorKind> kind;
  bool any = false;  // some error, whatever its text
  static Expect ok() { return {}; }
  static Expect message(ErrorKind k, std::string t) { return {std::move(t), std::nullopt, k}; }
  static Expect system(std::errc c) { return {"", c, ErrorKind::system}; }
  static Expect someError() { return {"", std::nullopt, std::nullopt, true}; }
  bool success() const { return text.empty() && !condition && !any; }
};

struct Paths {
  std::string sandbox, archive, stage, unpack, outside;
};

struct Case {
  std::string name;
  std::function<void(const Paths&)> make;  // writes paths.archive (and may plant things)
  Expect expect;
  std::function<void(const Paths&)> check;  // after success
};

RawEntry launcherEntry() {
  return {.name = kWanted, .data = kLauncher, .attributes = 0100755u << 16};
}

std::function<void(const Paths&)> raw(std::vector<RawEntry> entries) {
  return [entries](const Paths& p) { writeFile(p.archive, buildRawZip(entries)); };
}

// Python's archives are written together once every case has been made.
PythonZips& pythonZips() {
  static PythonZips zips;
  return zips;
}

std::function<void(const Paths&)> python(std::string script) {
  return [script](const Paths& p) { pythonZips().add(p.archive, script); };
}

// A good launcher entry first, so that only the entry under test can fail the archive.
std::function<void(const Paths&)> pythonAfterLauncher(const std::string& line) {
  return python("z.writestr(info('" + kWanted + "', 3, 0o100755 << 16), 'x')\n" + line);
}

std::function<void(const Paths&)> infoZipRelease(std::function<void(const Paths&)> extra = {}) {
  return [extra](const Paths& p) {
    stageRelease(p.stage);
    if (extra) extra(p);
    infoZip(p.stage, p.archive);
  };
}

std::vector<Case> cases() {
  std::vector<Case> c;

  // ---- releases that unpack
  c.push_back({"info-zip release with folders and modes", infoZipRelease(), Expect::ok(),
               [](const Paths& p) {
                 EXPECT_EQ(readFile(p.unpack + "/" + kWanted), kLauncher);
                 EXPECT_EQ(modeOf(p.unpack + "/" + kWanted) & 07777, 0711u);  // from 0755
                 EXPECT_EQ(readFile(p.unpack + "/Merva-Online/data/readme.txt"), payload(5000));
                 EXPECT_EQ(modeOf(p.unpack + "/Merva-Online/data/readme.txt") & 07777, 0600u);
                 EXPECT_EQ(modeOf(p.unpack + "/Merva-Online/data") & 07777, 0700u);
               }});
  c.push_back({"python deflated entry of several reads",
               [](const Paths& p) {
                 writeFile(p.sandbox + "/big", payload(300000));
                 ::chmod((p.sandbox + "/big").c_str(), 0750);
                 pythonZips().add(p.archive, "z.write('" + p.sandbox + "/big', '" + kWanted +
                                                 "', compress_type=zipfile.ZIP_DEFLATED)");
               },
               Expect::ok(),
               [](const Paths& p) {
                 EXPECT_TRUE(readFile(p.unpack + "/" + kWanted) == payload(300000));
                 EXPECT_EQ(modeOf(p.unpack + "/" + kWanted) & 07777, 0710u);
               }});
  // How each host system's attributes become permissions, on a file beside a good launcher.
  auto modeCase = [&c](std::string name, int system, std::string attributes, mode_t want) {
    c.push_back({std::move(name),
                 pythonAfterLauncher("z.writestr(info('Merva-Online/file', " +
                                     std::to_string(system) + ", " + attributes + "), 'x')"),
                 Expect::ok(), [want](const Paths& p) {
                   EXPECT_EQ(modeOf(p.unpack + "/Merva-Online/file") & 07777, want);
                 }});
  };
  modeCase("MS-DOS host archive attribute", 0, "0x20", 0600);
  modeCase("NTFS host read-only attribute", 11, "0x01", 0600);
  modeCase("macOS host 0755", 19, "0o100755 << 16", 0711);
  modeCase("other host ignores Unix bits", 7, "0o100755 << 16", 0600);
  // The launcher itself must come out executable by its owner, who is the one to start it.
  auto launcherMode = [&c](std::string name, int system, std::string attributes, Expect expect,
                           mode_t want = 0) {
    c.push_back({std::move(name),
                 python("z.writestr(info('" + kWanted + "', " + std::to_string(system) + ", " +
                        attributes + "), 'x')"),
                 std::move(expect), [want](const Paths& p) {
                   EXPECT_EQ(modeOf(p.unpack + "/" + kWanted) & 07777, want);
                 }});
  };
  const Expect notExecutable =
      Expect::message(ErrorKind::path, "launcher executable is not executable");
  launcherMode("launcher 0644", 3, "0o100644 << 16", notExecutable);
  launcherMode("launcher executable by group and others only", 3, "0o100655 << 16", notExecutable);
  launcherMode("launcher of an MS-DOS host", 0, "0x20", notExecutable);
  launcherMode("launcher of another host, Unix bits ignored", 7, "0o100755 << 16", notExecutable);
  launcherMode("launcher executable by its owner only", 3, "0o100700 << 16", Expect::ok(), 0700);
  c.push_back(
      {"VFAT folder attribute without a slash makes a folder",
       pythonAfterLauncher("z.writestr(info('Merva-Online/sub', 14, 0x10), '')"), Expect::ok(),
       [](const Paths& p) { EXPECT_TRUE(S_ISDIR(modeOf(p.unpack + "/Merva-Online/sub"))); }});
  c.push_back({"recorded CRC-32 of 0 is not tested",
               raw({[] {
                 auto e = launcherEntry();
                 e.crc = 0;
                 return e;
               }()}),
               Expect::ok(),
               {}});

  // ---- names
  for (std::string name :
       {"Merva-Online/../evil", "Merva-Online/x/../../evil", "Merva-Online//x", "Merva-Online/./x",
        "Merva-Online/x/.", "/Merva-Online/x", "Merva-Online/a\\\\b", "Merva-Online/C:x", "Other/x",
        "Merva-Online", "merva-online/x", "Merva-Online/x//"}) {
    c.push_back({"name " + name,
                 pythonAfterLauncher("z.writestr(info('" + name + "', 3, 0), 'x')"),
                 Expect::message(ErrorKind::path, "invalid client archive path"),
                 {}});
  }
  for (std::string name : {std::string("Merva-Online/\xc0\xaf"), std::string("Merva-Online/\xff"),
                           std::string("Merva-Online/a\0b", 17)}) {
    c.push_back({"raw name",
                 raw({launcherEntry(), {.name = name, .data = "x"}}),
                 Expect::message(ErrorKind::path, "invalid client archive path"),
                 {}});
  }

  // ---- kinds
  c.push_back({"info-zip symbolic link, never needed",
               infoZipRelease([](const Paths& p) {
                 fs::create_symlink("../../outside/keep", p.stage + "/Merva-Online/link");
               }),
               Expect::message(ErrorKind::path, "invalid client archive entry"),
               {}});
  for (std::string mode : {"0o010644", "0o020644", "0o060644", "0o140755", "0o120777"}) {
    c.push_back(
        {"special file " + mode,
         pythonAfterLauncher("z.writestr(info('Merva-Online/s', 3, " + mode + " << 16), '')"),
         Expect::message(ErrorKind::path, "invalid client archive entry"),
         {}});
  }

  // ---- sizes, declared in the directory only
  c.push_back({"file over 2 GiB",
               raw({launcherEntry(),
                    {.name = "Merva-Online/big", .data = "x", .declaredSize = (1u << 31) + 1}}),
               Expect::message(ErrorKind::size, "invalid client archive entry"),
               {}});
  c.push_back(
      {"file of exactly 2 GiB passes the size rule",
       raw({launcherEntry(), {.name = "Merva-Online/big", .data = "x", .declaredSize = 1u << 31}}),
       Expect::message(ErrorKind::format, kNotZip),
       {}});
  c.push_back({"files adding up to over 4 GiB",
               raw({launcherEntry(),
                    {.name = "Merva-Online/a", .data = "x", .declaredSize = 1u << 31},
                    {.name = "Merva-Online/b", .data = "x", .declaredSize = (1u << 31) - 64},
                    {.name = "Merva-Online/c", .data = "x", .declaredSize = 64}}),
               Expect::message(ErrorKind::size, "client archive too large"),
               {}});
  c.push_back({"files adding up to exactly 4 GiB pass the total rule",
               raw({{.name = "Merva-Online/a", .data = "x", .declaredSize = 1u << 31},
                    {.name = "Merva-Online/b", .data = "x", .declaredSize = 1u << 31}}),
               Expect::message(ErrorKind::format, kNotZip),
               {}});

  // ---- contents
  c.push_back({"duplicate name",
               pythonAfterLauncher("z.writestr(info('" + kWanted + "', 3, 0o100755 << 16), 'y')"),
               Expect::system(std::errc::file_exists),
               {}});
  c.push_back({"executable missing",
               python("z.writestr(info('Merva-Online/other', 3, 0), 'x')"),
               Expect::system(std::errc::no_such_file_or_directory),
               {}});
  c.push_back({"executable is a folder",
               python("z.writestr(info('" + kWanted +
                      "/', 3, 0o40755 << 16), '')\n"
                      "z.writestr(info('" +
                      kWanted + "/inside', 3, 0), 'x')"),
               Expect::message(ErrorKind::format, "missing launcher executable"),
               {}});
  c.push_back({"bad CRC-32",
               raw({[] {
                 auto e = launcherEntry();
                 e.crc = crcOf(kLauncher) ^ 1;
                 return e;
               }()}),
               Expect::message(ErrorKind::digest, kChecksum),
               {}});
  const std::string long_ = payload(20000);
  c.push_back({"truncated deflate data",
               raw({{.name = kWanted,
                     .data = long_,
                     .method = 8,
                     .keepCompressed = rawDeflate(long_).size() / 2}}),
               Expect::message(ErrorKind::format, kNotZip),
               {}});
  c.push_back({"deflate data longer than declared",
               raw({{.name = kWanted,
                     .data = long_,
                     .method = 8,
                     .declaredSize = static_cast<std::uint32_t>(long_.size() - 1)}}),
               Expect::message(ErrorKind::format, kNotZip),
               {}});
  c.push_back({"stored data shorter than declared",
               raw({{.name = kWanted,
                     .data = long_,
                     .declaredSize = static_cast<std::uint32_t>(long_.size() + 1)}}),
               Expect::message(ErrorKind::format, kNotZip),
               {}});
  c.push_back({"unknown compression method",
               raw({{.name = kWanted, .data = "x", .method = 12}}),
               Expect::message(ErrorKind::format, "zip: unsupported compression algorithm"),
               {}});
  c.push_back({"not a zip archive",
               [](const Paths& p) { writeFile(p.archive, "PK\x03\x04 but nothing else"); },
               Expect::message(ErrorKind::format, kNotZip),
               {}});

  // ---- links planted in the unpack folder by someone else are never followed
  c.push_back({"planted link in place of the top folder",
               [](const Paths& p) {
                 stageRelease(p.stage);
                 infoZip(p.stage, p.archive);
                 fs::create_symlink(p.outside, p.unpack + "/Merva-Online");
               },
               Expect::someError(),
               {}});
  c.push_back({"planted link in place of the executable",
               [](const Paths& p) {
                 stageRelease(p.stage);
                 infoZip(p.stage, p.archive);
                 fs::create_directory(p.unpack + "/Merva-Online");
                 fs::create_symlink(p.outside + "/keep", p.unpack + "/" + kWanted);
               },
               Expect::system(std::errc::file_exists),
               {}});
  return c;
}

bool judgedBeforeWriting(const Expect& e) {
  return e.text == "invalid client archive path" || e.text == "invalid client archive entry" ||
         e.text == "client archive too large";
}

TEST(ExtractClient, Cases) {
  ::umask(022);
  const std::vector<Case> all = cases();
  // Every case gets its own sandbox: the release archive, a folder outside that nothing may
  // touch, and the unpack folder.
  ScratchDir root;
  ASSERT_FALSE(root.path().empty());
  std::vector<Paths> paths;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string box = root / std::to_string(i);
    const Paths p{.sandbox = box,
                  .archive = box + "/release.zip",
                  .stage = box + "/stage",
                  .unpack = box + "/clients/.unpack-1",
                  .outside = box + "/outside"};
    fs::create_directories(p.stage);
    fs::create_directories(p.outside);
    fs::create_directories(p.unpack);
    writeFile(p.outside + "/keep", "keep");
    all[i].make(p);
    paths.push_back(p);
  }
  pythonZips().run(root.path());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const Paths& p = paths[i];
    SCOPED_TRACE(c.name);
    const auto before = snapshot(p.sandbox, p.unpack);
    const auto unpackBefore = snapshot(p.unpack);

    auto r = extractClient(p.archive, p.unpack, kWanted);

    EXPECT_EQ(snapshot(p.sandbox, p.unpack), before) << "something changed outside the folder";
    if (c.expect.success()) {
      EXPECT_TRUE(r) << r.error().message();
      if (r && c.check) c.check(p);
      continue;
    }
    if (r) {
      ADD_FAILURE() << "unpacked without error";
      continue;
    }
    if (c.expect.kind) {
      EXPECT_EQ(r.error().kind(), *c.expect.kind) << r.error().message();
    }
    if (!c.expect.text.empty()) {
      EXPECT_EQ(r.error().message(), c.expect.text);
    }
    if (c.expect.condition) {
      EXPECT_TRUE(r.error().is(*c.expect.condition)) << r.error().message();
    }
    if (judgedBeforeWriting(c.expect)) {
      EXPECT_EQ(snapshot(p.unpack), unpackBefore) << "a refused archive wrote files";
    }
  }
}

TEST(ExtractClient, MissingArchiveIsTheSystemError) {
  ScratchDir dir;
  auto r = extractClient(dir / "none.zip", dir.path(), kWanted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory)) << r.error().message();
}

// The content of the file name below root, or "(folder)" for a name ending in "/", reached one
// folder at a time: a deep name is longer than a path the system takes whole.
std::string readBelow(const std::string& root, const std::string& name) {
  FileHandle at(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  std::size_t start = 0;
  for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string element = name.substr(start, slash - start);
    FileHandle next(::openat(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!next) return "(no folder " + element + ")";
    at = std::move(next);
  }
  if (start == name.size()) return "(folder)";
  FileHandle file(::openat(at.get(), name.substr(start).c_str(), O_RDONLY | O_NOFOLLOW));
  if (!file) return "(no file)";
  std::string content;
  char buf[4096];
  for (ssize_t n; (n = ::read(file.get(), buf, sizeof buf)) > 0;) content.append(buf, n);
  return content;
}

// Folders far deeper than a release needs, in archive order and out of it: every file lands
// where its name says, while at most a few descriptors are open, however deep the tree. An
// implementation that walks from the unpack folder for every folder on the way takes minutes
// over the 3 000-deep name (and holding the whole chain open runs out of descriptors here).
TEST(ExtractClient, DeepTreesWithFewDescriptors) {
  auto repeat = [](const std::string& element, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += element + "/";
    return s;
  };
  const std::string trunk = "Merva-Online/" + repeat("t", 80);
  const std::string left = trunk + repeat("l", 90), right = trunk + repeat("r", 90);
  struct DeepCase {
    std::string name;
    std::vector<RawEntry> entries;  // besides the launcher
  };
  const std::vector<DeepCase> deepCases = {
      {"one file 3000 folders deep",
       {{.name = "Merva-Online/" + repeat("a", 3000) + "f", .data = "deep"}}},
      // Back and forth between two branches below a long trunk: each return climbs past the
      // folders that keep a descriptor.
      {"two deep branches interleaved, with folder entries",
       {{.name = left + "f1", .data = "left 1"},
        {.name = right, .data = "", .attributes = 040755u << 16},
        {.name = right + "g1", .data = "right 1"},
        {.name = left + "f2", .data = "left 2"},
        {.name = trunk + "mid", .data = "trunk"},
        {.name = right + "deeper/g2", .data = "right 2"}}},
  };
  for (const DeepCase& c : deepCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<RawEntry> entries = c.entries;
    entries.insert(entries.begin(), launcherEntry());
    writeFile(dir / "release.zip", buildRawZip(entries));
    fs::create_directory(dir / "unpack");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto r = extractClient(dir / "release.zip", dir / "unpack", kWanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(r) << r.error().message();
    for (const RawEntry& e : r ? entries : std::vector<RawEntry>{}) {
      EXPECT_EQ(readBelow(dir / "unpack", e.name), e.name.ends_with('/') ? "(folder)" : e.data)
          << e.name.size();
    }
    run("rm -rf " + dir / "unpack");  // deeper than the scratch folder's own cleanup can go
  }
}

// A run that ends stops the unpacking with the context's own error, before anything is written
// when it ended first.
TEST(ExtractClient, EndedContextStopsWithItsError) {
  Timers timers;
  auto [cancelled, cancel] = timers.background().withCancel();
  cancel();
  auto [expired, cancelExpired] = timers.background().withTimeout(std::chrono::milliseconds(0));
  expired.wait();
  for (const Context* ctx : {&cancelled, &expired}) {
    SCOPED_TRACE(ctx->err().message());
    ScratchDir dir;
    writeFile(dir / "release.zip", buildRawZip({launcherEntry()}));
    fs::create_directory(dir / "unpack");
    auto r = extractClient(dir / "release.zip", dir / "unpack", kWanted, *ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ctx->err().kind());
    EXPECT_EQ(r.error().message(), ctx->err().message());
    EXPECT_TRUE(snapshot(dir / "unpack").empty());
  }
}

// The reader hands out exactly the entry's bytes whatever the caller's buffer, and refuses a
// stream that would give one byte more than declared without ever handing that byte out.
TEST(EntryReader, ExactBytesForAnyBufferSize) {
  ScratchDir dir;
  const std::string data = payload(70000);
  for (std::uint32_t declared : {70000u, 69999u}) {
    const std::string bytes =
        buildRawZip({{.name = "a", .data = data, .method = 8, .declaredSize = declared}});
    writeFile(dir / "a.zip", bytes);
    FileHandle fd(::open((dir / "a.zip").c_str(), O_RDONLY));
    auto entries = zip::readDirectory(fd.get(), bytes.size());
    ASSERT_TRUE(entries);
    for (std::size_t bufferSize : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(std::to_string(declared) + " read by " + std::to_string(bufferSize));
      auto reader = zip::EntryReader::open(fd.get(), bytes.size(), entries->front());
      ASSERT_TRUE(reader);
      std::string got;
      std::vector<char> buf(bufferSize);
      Result<std::size_t> n = 0;
      while ((n = reader->read(buf)) && *n > 0) got.append(buf.data(), *n);
      EXPECT_LE(got.size(), declared);
      if (declared == data.size()) {
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_TRUE(got == data);
      } else {
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().kind(), ErrorKind::format) << n.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace lorn
