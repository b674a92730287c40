// The log file beside standard error: its place on disk, its rotation, and what it refuses.
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The lines of a log without their time stamps, which must each be there.
std::string withoutStamps(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )", std::regex::multiline);
  std::string out = std::regex_replace(log, stamp, "");
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) * 20,
            log.size() - out.size())
      << log;
  return out;
}

// Whatever this process writes on standard error between construction and take().
class StderrCapture {
 public:
  StderrCapture() {
    if (::pipe(pipe_) != 0) ADD_FAILURE() << "pipe";
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
    ::close(pipe_[1]);
  }
  ~StderrCapture() { take(); }
  std::string take() {
    if (saved_ < 0) return {};
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(pipe_[0]);
    return out;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// While it lives, this process can open no further descriptor (EMFILE): the limit is lowered to
// just above the highest one held and every free number below it is taken. Gives them all back
// when it goes.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorShortage() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

class LogFile : public testing::Test {
 protected:
  // Before the folder goes.
  void TearDown() override { stopLogFile(); }

  // A line that takes exactly 50 bytes of the file, stamp and newline included.
  static std::string line50(int n) {
    std::string text = "line " + std::to_string(n);
    return text + std::string(50 - 20 - 1 - text.size(), '.');
  }
  static std::string lines50(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n) out += line50(n) + "\n";
    return out;
  }

  test::ScratchDir scratch;
  fs::path dir{scratch.path()};
  std::string path{(dir / "launcher.log").string()};
};

// The standard-error line is what it was without a file, and the file gets the same bytes.
TEST_F(LogFile, StandardErrorLinesUnchangedAndCopiedToTheFile) {
  StderrCapture off;
  logLine("before the file");
  const std::string before = off.take();
  EXPECT_EQ(withoutStamps(before), "before the file\n");

  ASSERT_TRUE(logToFile(path));
  StderrCapture on;
  logLine("first");
  logLine("second\n");
  logLine("");
  const std::string err = on.take();
  EXPECT_EQ(withoutStamps(err), "first\nsecond\n\n");
  EXPECT_EQ(readFile(path), err);
}

TEST_F(LogFile, PrivateAndNotInheritedUnderAPermissiveUmask) {
  const mode_t saved = ::umask(0);
  const std::string nested = (dir / "state/lorn-merva/launcher.log").string();
  auto on = logToFile(nested);
  ::umask(saved);
  ASSERT_TRUE(on) << on.error().message();
  StderrCapture quiet;
  logLine("x");
  for (const char* folder : {"state", "state/lorn-merva"}) {
    EXPECT_EQ(fs::status(dir / folder).permissions(), fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != nested) continue;
    const int fd = std::stoi(e.path().filename().string());
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_APPEND);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(LogFile, RotatesOnceWhenALineWouldPassTheLimit) {
  StderrCapture quiet;
  ASSERT_TRUE(logToFile(path, 200));
  for (int n = 1; n <= 4; ++n) logLine(line50(n));
  EXPECT_EQ(withoutStamps(readFile(path)), lines50(1, 4));  // exactly at the limit
  EXPECT_FALSE(fs::exists(path + ".1"));

  logLine(line50(5));
  EXPECT_EQ(withoutStamps(readFile(path + ".1")), lines50(1, 4));
  EXPECT_EQ(withoutStamps(readFile(path)), lines50(5, 5));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The next rotation replaces the older ".1"; nothing else is kept.
  for (int n = 6; n <= 9; ++n) logLine(line50(n));
  EXPECT_EQ(withoutStamps(readFile(path + ".1")), lines50(5, 8));
  EXPECT_EQ(withoutStamps(readFile(path)), lines50(9, 9));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2);

  // A line longer than the limit still goes whole into a file of its own.
  const std::string longLine(300, 'L');
  logLine(longLine);
  EXPECT_EQ(withoutStamps(readFile(path)), longLine + "\n");
  logLine("after");
  EXPECT_EQ(withoutStamps(readFile(path + ".1")), longLine + "\n");
  EXPECT_EQ(withoutStamps(readFile(path)), "after\n");
  EXPECT_EQ(withoutStamps(quiet.take()), lines50(1, 9) + longLine + "\nafter\n");
}

// Another launcher appends to the same file and may rotate it before we do.
TEST_F(LogFile, SizeIsTheFilesNotOursAlone) {
  StderrCapture quiet;
  ASSERT_TRUE(logToFile(path, 200));
  logLine(line50(1));
  {
    std::ofstream other(path, std::ios::app);
    other << std::string(119, 'o') << "\n";
  }
  logLine(line50(2));  // 50 + 120 + 50 > 200
  EXPECT_EQ(withoutStamps(readFile(path)), lines50(2, 2));
  EXPECT_EQ(readFile(path + ".1").substr(50), std::string(119, 'o') + "\n");

  // The other launcher rotates first: our full file is now its ".1", and the path a fresh file.
  for (int n = 3; n <= 5; ++n) logLine(line50(n));
  fs::rename(path, path + ".1");
  std::ofstream(path) << "other launcher\n";
  logLine(line50(6));
  EXPECT_EQ(withoutStamps(readFile(path + ".1")), lines50(2, 5));
  EXPECT_EQ(withoutStamps(readFile(path).substr(15)), lines50(6, 6));
  EXPECT_EQ(readFile(path).substr(0, 15), "other launcher\n");
}

TEST_F(LogFile, SomethingPlantedAtThePathIsRefused) {
  const fs::path elsewhere = dir / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(elsewhere, path); }},
      {"dangling link", [&] { fs::create_symlink(dir / "missing", path); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(elsewhere) << "keep\n";
    c.plant();
    StderrCapture err;
    EXPECT_FALSE(logToFile(path));
    logLine("one");
    logLine("two");
    const std::string said = err.take();
    const std::string told = "log file: open " + path + ": ";
    ASSERT_EQ(said.find(told), 20u) << said;
    const std::string rest = said.substr(said.find('\n') + 1);
    EXPECT_TRUE(said.substr(0, said.find('\n')).ends_with("; logging to standard error only"));
    EXPECT_EQ(withoutStamps(rest), "one\ntwo\n");
    EXPECT_EQ(readFile(elsewhere), "keep\n");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::remove_all(path);
  }
}

// A rotation that fails gives the file up, says so once, and standard error goes on alone.
TEST_F(LogFile, FailureIsSaidOnceAndStandardErrorGoesOn) {
  fs::create_directories(path + ".1/in the way");  // rename cannot replace a full folder
  ASSERT_TRUE(logToFile(path, 100));
  StderrCapture err;
  for (int n = 1; n <= 5; ++n) logLine(line50(n));
  const std::string said = err.take();
  EXPECT_EQ(withoutStamps(readFile(path)), lines50(1, 2));
  const auto reasonAt = said.find("log file: rename " + path + ": ");
  ASSERT_NE(reasonAt, std::string::npos) << said;
  // Standard error had the line first; the reason follows it.
  std::string rest = withoutStamps(said);
  const auto reasonLine = rest.find("log file: ");
  EXPECT_EQ(reasonLine, lines50(1, 3).size()) << said;
  rest.erase(reasonLine, rest.find('\n', reasonLine) + 1 - reasonLine);
  EXPECT_EQ(rest, lines50(1, 5));
  EXPECT_EQ(said.find("log file: ", reasonAt + 1), std::string::npos) << said;
}

// A rotation whose fresh file cannot be opened (no descriptor to spare) keeps the lines in the
// old file, now ".1", says so once, and starts the fresh file once descriptors are back.
TEST_F(LogFile, ShortageOfDescriptorsAtARotationLosesNoLine) {
  StderrCapture err;
  ASSERT_TRUE(logToFile(path, 200));
  for (int n = 1; n <= 4; ++n) logLine(line50(n));
  int next = 5;
  {
    DescriptorShortage shortage;
    // Long enough for retries to fail as well.
    for (const int end = next + 3 * static_cast<int>(kLogReopenEvery); next < end;) {
      logLine(line50(next++));
    }
  }
  const int stranded = next;
  // Within one retry period of descriptors coming back the fresh file is there.
  while (!fs::exists(path) && next < stranded + static_cast<int>(kLogReopenEvery)) {
    logLine(line50(next++));
  }
  ASSERT_TRUE(fs::exists(path)) << "no fresh file after " << next - stranded << " lines";
  const int fresh = next - 1;  // the line that found the fresh file went into it
  logLine(line50(next));
  EXPECT_EQ(withoutStamps(readFile(path + ".1")), lines50(1, fresh - 1));
  EXPECT_EQ(withoutStamps(readFile(path)), lines50(fresh, next));

  const std::string said = err.take();
  const auto told = said.find("log file: open " + path + ": Too many open files; ");
  ASSERT_NE(told, std::string::npos) << said;
  EXPECT_EQ(said.find("log file: ", told + 1), std::string::npos) << said;  // once
  std::string rest = withoutStamps(said);
  const auto reasonLine = rest.find("log file: ");
  EXPECT_EQ(reasonLine, lines50(1, 5).size()) << said;
  rest.erase(reasonLine, rest.find('\n', reasonLine) + 1 - reasonLine);
  EXPECT_EQ(rest, lines50(1, next));
}

}  // namespace
}  // namespace lorn
