// The pieces of a verified file: the size cap, the hash, the staged file and its commit, the
// no-replace rename where the volume lacks the flag, the digest text rule and the raw DEFLATE
// reader they share with the zip reader.
#include "update/verified_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "assets/inflate.hpp"
#include "base/files.hpp"
#include "support/bytes.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;
using test::sha256;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text in pieces of at most step bytes, counting every byte it hands out.
struct Pieces {
  std::string text;
  std::size_t step = 7;
  std::size_t at = 0;
  ByteSource source() {
    return [this](std::span<char> out) -> Result<std::size_t> {
      const std::size_t n = std::min({out.size(), step, text.size() - at});
      std::copy_n(text.data() + at, n, out.data());
      at += n;
      return n;
    };
  }
};

class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = makeTempDir("/tmp", "verified-file-test-");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override { (void)removeAll(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// ---- size cap and hash

TEST(CopyVerified, SizeCapAndDigest) {
  const std::string body = "the pack's bytes, neither more nor fewer";
  const auto size = static_cast<std::int64_t>(body.size());
  struct Case {
    const char* what;
    std::string sent;
    std::string digest;
    bool verdict;
    std::size_t mostRead;  // bytes the copy may take from the source
  };
  const std::string surplus = body + std::string(100000, '!');
  const Case cases[] = {
      {"exact", body, sha256(body), true, body.size()},
      {"one byte short", body.substr(1), sha256(body), false, body.size() - 1},
      {"empty", "", sha256(body), false, 0},
      {"one byte over", body + "!", sha256(body), false, body.size() + 1},
      // The cap stops the read at the first surplus byte, whatever else the source holds.
      {"far over", surplus, sha256(body), false, body.size() + 1},
      {"same length, other bytes", std::string(body.size(), 'x'), sha256(body), false, body.size()},
      {"digest of a longer text", body + "!", sha256(body + "!"), false, body.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pieces source{c.sent};
    std::string written;
    std::array<char, 16> buf;
    auto r = copyVerified(
        source.source(),
        [&written](std::span<const char> chunk) -> Result<void> {
          written.append(chunk.data(), chunk.size());
          return {};
        },
        size, c.digest, buf);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.verdict);
    EXPECT_EQ(source.at, c.mostRead);
    EXPECT_EQ(written, c.sent.substr(0, c.mostRead));
  }
}

TEST(CopyVerified, ErrorsOfSourceAndSinkComeBackAsTheyAre) {
  const std::string body(100, 'b');
  std::array<char, 16> buf;
  int sinkCalls = 0;
  auto refusing = [&sinkCalls](std::span<const char>) -> Result<void> {
    ++sinkCalls;
    if (sinkCalls == 2) return fail(ErrorKind::system, "disk full");
    return {};
  };
  Pieces source{body};
  auto r = copyVerified(source.source(), refusing, 100, sha256(body), buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::system);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(sinkCalls, 2);  // nothing is offered after the refusal

  auto broken = [](std::span<char>) -> Result<std::size_t> {
    return fail(ErrorKind::closed, "connection reset");
  };
  r = copyVerified(
      broken, [](std::span<const char>) -> Result<void> { return {}; }, 1, sha256(""), buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  EXPECT_EQ(r.error().message(), "connection reset");
}

// What the sink refused is not part of the verdict: after a refused chunk the writer has hashed
// and counted only what was taken.
TEST(HashingWriter, CountsAndHashesOnlyWhatTheSinkTook) {
  bool refuse = false;
  HashingWriter w([&refuse](std::span<const char>) -> Result<void> {
    if (refuse) return fail(ErrorKind::other, "refused");
    return {};
  });
  ASSERT_TRUE(w.write(std::span<const char>("abc", 3)));
  refuse = true;
  EXPECT_FALSE(w.write(std::span<const char>("def", 3)));
  EXPECT_EQ(w.written(), 3);
  EXPECT_TRUE(w.verify(3, sha256("abc")));
}

TEST(DigestText, OneRule) {
  const std::string lower = sha256("x");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  mixed[0] = 'A', mixed[1] = 'b', mixed[63] = 'F';
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {lower, lower},
      {upper, lower},
      {mixed, "ab" + lower.substr(2, 61) + "f"},
      {lower.substr(1), std::nullopt},
      {lower + "0", std::nullopt},
      {"", std::nullopt},
      {lower.substr(0, 63) + "g", std::nullopt},
      {lower.substr(0, 63) + " ", std::nullopt},
      {std::string(62, 'a') + "0x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(digestText(c.text), c.want);
  }
}

// ---- staged files and folders

using StagedFile = Scratch;

TEST_F(StagedFile, RemovedUnlessCommittedOrKept) {
  std::string path;
  {
    auto staged = StagedPath::tempFile(dir_, ".download-*");
    ASSERT_TRUE(staged) << staged.error().message();
    path = staged->path();
    ASSERT_TRUE(staged->sink()(std::span<const char>("abc", 3)));
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(names().empty());

  // Closed but neither committed nor kept: still removed.
  {
    auto staged = StagedPath::newFile(dir_ + "/fixed", 0600);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->seal());
  }
  EXPECT_TRUE(names().empty());

  {
    auto staged = StagedPath::newFile(dir_ + "/kept", 0600);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->sink()(std::span<const char>("abc", 3)));
    ASSERT_TRUE(staged->seal());
    staged->keep();
  }
  EXPECT_EQ(readFile(dir_ + "/kept"), "abc");

  // An existing name is refused and left as it was.
  {
    auto staged = StagedPath::newFile(dir_ + "/kept", 0600);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), "open " + dir_ + "/kept: File exists");
  }
  EXPECT_EQ(readFile(dir_ + "/kept"), "abc");

  {
    auto staged = StagedPath::tempFolder(dir_, ".unpack-*");
    ASSERT_TRUE(staged) << staged.error().message();
    fs::create_directories(staged->path() + "/a/b");
    std::ofstream(staged->path() + "/a/b/c") << "c";
  }
  EXPECT_EQ(names(), std::vector<std::string>{"kept"});
}

TEST_F(StagedFile, CommitPlacesTheWholeFile) {
  auto staged = StagedPath::tempFile(dir_, ".download-*");
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(staged->sink()(std::span<const char>("whole", 5)));
  auto r = staged->commit(dir_, "final.pack");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(staged->failedStep(), StagedPath::Step::none);
  EXPECT_EQ(staged->fd(), -1);  // sealed: flushed and closed
  EXPECT_EQ(names(), std::vector<std::string>{"final.pack"});
  EXPECT_EQ(readFile(dir_ + "/final.pack"), "whole");
}

// Whatever lies at the target stays there: a file, an empty folder (which plain rename(2) would
// replace), a dangling link. The staged path goes; with replacement allowed a file is replaced.
TEST_F(StagedFile, CommitNeverReplacesAnExistingTarget) {
  struct Case {
    const char* what;
    bool folder;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"file", false, [](const std::string& t) { std::ofstream(t) << "theirs"; }},
      {"empty folder", false, [](const std::string& t) { fs::create_directory(t); }},
      {"dangling link", false,
       [](const std::string& t) { fs::create_symlink("/nonexistent/lorn", t); }},
      {"folder onto a file", true, [](const std::string& t) { std::ofstream(t) << "theirs"; }},
      {"folder onto an empty folder", true, [](const std::string& t) { fs::create_directory(t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir_ + "/target";
    c.plant(target);
    const auto before = fs::symlink_status(target).type();
    {
      auto staged = c.folder ? StagedPath::tempFolder(dir_, ".unpack-*")
                             : StagedPath::tempFile(dir_, ".download-*");
      ASSERT_TRUE(staged) << staged.error().message();
      auto r = staged->commit(dir_, "target");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "rename " + staged->path() + " " + target + ": File exists");
      EXPECT_TRUE(r.error().is(std::errc::file_exists));
      EXPECT_EQ(staged->failedStep(), StagedPath::Step::rename);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
    EXPECT_EQ(fs::symlink_status(target).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(readFile(target), "theirs");
    }
    fs::remove(target);
  }

  std::ofstream(dir_ + "/target") << "damaged";
  auto staged = StagedPath::tempFile(dir_, ".download-*");
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(staged->sink()(std::span<const char>("good", 4)));
  auto r = staged->commit(dir_, "target", StagedPath::Placement::replace);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dir_ + "/target"), "good");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// ---- the no-replace rename on volumes without the flag

// A volume as the fakes play it: the no-replace rename answers `refusal`; link and unlink answer
// as told, or do the real thing when told 0. Links asked for are counted.
struct Volume {
  static inline int refusal = 0;
  static inline int linkAnswer = 0;
  static inline int unlinkAnswer = 0;
  static inline int links = 0;
  static RenameCalls calls(std::span<const int> unsupported) {
    links = 0;
    return {
        .noReplace = [](const char*, const char*) { return refusal; },
        .unsupported = unsupported,
        .link =
            [](const char* from, const char* to) {
              ++links;
              return linkAnswer != 0 ? linkAnswer : systemRenameCalls().link(from, to);
            },
        .unlink =
            [](const char* path) {
              return unlinkAnswer != 0 ? unlinkAnswer : systemRenameCalls().unlink(path);
            },
    };
  }
};

using RenameWithoutFlag = Scratch;

// Wherever the flag is missing, a file goes by link and a folder by the checked rename; an
// existing target is refused either way and stays as it was; an error that does not mean a missing
// flag is reported with nothing moved.
TEST_F(RenameWithoutFlag, PlacesOrRefusesButNeverReplaces) {
  enum class Target { none, file, emptyFolder };
  struct Case {
    const char* what;
    int refusal;
    std::span<const int> unsupported;
    int linkAnswer;  // 0: a real link
    bool folder;
    Target target;
    int want;  // 0: placed, or the error
    int links;
  };
  const std::span<const int> onDarwin = kDarwinNoReplaceUnsupported;
  const std::span<const int> onLinux = kLinuxNoReplaceUnsupported;
  const Case cases[] = {
      {"file, ENOTSUP", ENOTSUP, onDarwin, 0, false, Target::none, 0, 1},
      {"file, EINVAL", EINVAL, onLinux, 0, false, Target::none, 0, 1},
      {"file onto a file", ENOTSUP, onDarwin, 0, false, Target::file, EEXIST, 1},
      {"file onto an empty folder", EINVAL, onLinux, 0, false, Target::emptyFolder, EEXIST, 1},
      {"file, no hard links", ENOTSUP, onDarwin, EPERM, false, Target::none, 0, 1},
      {"file onto a file, no hard links", ENOTSUP, onDarwin, ENOTSUP, false, Target::file, EEXIST,
       1},
      {"file, link fails otherwise", ENOTSUP, onDarwin, EIO, false, Target::none, EIO, 1},
      {"folder", ENOTSUP, onDarwin, 0, true, Target::none, 0, 0},
      {"folder onto an empty folder", EINVAL, onDarwin, 0, true, Target::emptyFolder, EEXIST, 0},
      {"folder onto a file", ENOSYS, onLinux, 0, true, Target::file, EEXIST, 0},
      {"not a missing flag", EACCES, onDarwin, 0, false, Target::none, EACCES, 0},
      {"ENOTSUP is no missing flag on Linux", ENOTSUP, onLinux, 0, false, Target::none, ENOTSUP, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = dir_ + "/.staged";
    const std::string to = dir_ + "/final";
    if (c.folder) {
      fs::create_directory(from);
      std::ofstream(from + "/inside") << "ours";
    } else {
      std::ofstream(from) << "ours";
    }
    if (c.target == Target::file) std::ofstream(to) << "theirs";
    if (c.target == Target::emptyFolder) fs::create_directory(to);
    Volume::refusal = c.refusal;
    Volume::linkAnswer = c.linkAnswer;
    Volume::unlinkAnswer = 0;

    auto r = renameNoReplace(from, to, Volume::calls(c.unsupported));
    EXPECT_EQ(Volume::links, c.links);
    const std::string placed = c.folder ? to + "/inside" : to;
    if (c.want == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, SourceName::gone);
      EXPECT_EQ(readFile(placed), "ours");
      EXPECT_EQ(names(), std::vector<std::string>{"final"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "rename " + from + " " + to + ": " + std::system_category().message(c.want));
      EXPECT_EQ(r.error().code().value(), c.want);
      EXPECT_TRUE(fs::exists(from));
      switch (c.target) {
        case Target::none:
          EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
          break;
        case Target::file:
          EXPECT_EQ(readFile(to), "theirs");
          break;
        case Target::emptyFolder:
          EXPECT_TRUE(fs::is_empty(to));
          break;
      }
    }
    (void)removeAll(from);
    (void)removeAll(to);
  }
}

// The link placed the file but its old name would not go: the target is complete, and the old
// name is a second name of the same file for the caller to remove.
TEST_F(RenameWithoutFlag, AnOldNameThatWillNotGoIsLeftToTheCaller) {
  const std::string from = dir_ + "/.staged";
  const std::string to = dir_ + "/final";
  std::ofstream(from) << "ours";
  Volume::refusal = ENOTSUP;
  Volume::linkAnswer = 0;
  Volume::unlinkAnswer = EIO;
  auto r = renameNoReplace(from, to, Volume::calls(kDarwinNoReplaceUnsupported));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, SourceName::left);
  EXPECT_EQ(readFile(to), "ours");
  EXPECT_TRUE(fs::equivalent(from, to));
}

// A folder into itself is impossible, not a missing flag: the fallback's rename refuses it too.
TEST_F(RenameWithoutFlag, AFolderIntoItselfStaysWhereItIs) {
  const std::string from = dir_ + "/folder";
  fs::create_directories(from + "/sub");
  for (auto unsupported : {std::span<const int>(kLinuxNoReplaceUnsupported),
                           std::span<const int>(kDarwinNoReplaceUnsupported)}) {
    auto calls = systemRenameCalls();
    calls.unsupported = unsupported;
    auto r = renameNoReplace(from, from + "/sub/moved", calls);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::invalid_argument)) << r.error().message();
    EXPECT_TRUE(fs::is_directory(from + "/sub"));
    EXPECT_FALSE(fs::exists(from + "/sub/moved"));
  }
}

// ---- raw DEFLATE

TEST(RawInflater, WholeCutAndBrokenStreams) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string packed = test::rawDeflate(text);
  struct Case {
    const char* what;
    std::string input;
    std::size_t inputChunk;
    std::string error;  // empty: the whole text comes out
    bool fault;
  };
  const Case cases[] = {
      {"whole, one byte at a time", packed, 1, "", false},
      {"whole, large chunks", packed, 64 * 1024, "", false},
      {"cut short", packed.substr(0, packed.size() / 2), 4096,
       "inflate: unexpected end of compressed data", true},
      {"not deflate", std::string(64, '\xff'), 4096, "inflate: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pieces source{c.input, c.inputChunk};
    RawInflater inflater(source.source(), c.inputChunk);
    ASSERT_TRUE(inflater.ready());
    std::string out;
    std::array<char, 1000> buf;
    Result<std::size_t> n;
    while ((n = inflater.read(buf)) && *n > 0) out.append(buf.data(), *n);
    if (c.error.empty()) {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(out, text);
      EXPECT_EQ(inflater.read(buf).value_or(1), 0u);  // the end stays the end
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::format) << n.error().message();
    EXPECT_TRUE(n.error().message().starts_with(c.error)) << n.error().message();
    EXPECT_EQ(inflater.fault(), c.fault);
  }

  // The source's own error is not the inflater's.
  RawInflater failing(
      [](std::span<char>) -> Result<std::size_t> { return fail(ErrorKind::system, "read: EIO"); });
  std::array<char, 16> buf;
  auto n = failing.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::system);
  EXPECT_EQ(n.error().message(), "read: EIO");
  EXPECT_FALSE(failing.fault());
}

}  // namespace
}  // namespace lorn
