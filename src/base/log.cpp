#include "base/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/file_handle.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"

namespace lorn {

namespace {

struct Logger {
  std::mutex mu;
  std::string path;
  std::uint64_t limit = 0;
  FileHandle file;  // empty while logging to standard error alone
  // Set when a rotation moved the file aside and no fresh one could be opened: file still holds
  // the old one, and lines since then count towards the next try.
  bool stranded = false;
  unsigned linesStranded = 0;
};

// Never destroyed: threads and exit-time destructors may still log after main has returned.
Logger& logger() {
  static Logger* const instance = new Logger;
  return *instance;
}

// O_NOFOLLOW: a link planted at the log's path must not carry our lines to another file.
// O_CLOEXEC: the game and the window host are our children and must not hold the log open.
// O_NONBLOCK: a fifo planted there must not hang the open; it is refused as not a regular file.
Result<FileHandle> openLogFile(const std::string& path) {
  if (auto made = makeDirs(dirPath(path), 0700); !made) return fail(made.error());
  FileHandle file(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file) return fail(Error::fromErrno("open " + path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::fromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::path, "open " + path + ": not a regular file");
  return file;
}

// Moves our full file (held, locked) aside to ".1". When another launcher has rotated already,
// the path names a newer file than ours; we leave it alone and follow it there rather than rotate
// again, which would put its fresh file in place of the lines it had just kept as ".1".
Result<void> moveAside(const Logger& l, const struct stat& held) {
  struct stat named {};
  const bool ours = ::lstat(l.path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                    named.st_ino == held.st_ino;
  if (ours && ::rename(l.path.c_str(), (l.path + ".1").c_str()) != 0) {
    return fail(Error::fromErrno("rename " + l.path));
  }
  return {};
}

// The fresh file could not be opened after the old one was moved aside (descriptors run out, say):
// the lines go on into the old one, so none is lost, until a later try succeeds.
void strand(Logger& l, const Error& why) {
  l.stranded = true;
  l.linesStranded = 0;
  (void)writeAll(STDERR_FILENO, logStamp(std::time(nullptr)) + "log file: " + why.message() +
                                    "; keeping the old file until a new one can be opened\n");
}

// A shortage may last: a try every kLogReopenEvery lines, not one per line.
void retryFresh(Logger& l) {
  if (++l.linesStranded < kLogReopenEvery) return;
  l.linesStranded = 0;
  auto fresh = openLogFile(l.path);
  if (!fresh) return;
  l.file = std::move(*fresh);
  l.stranded = false;
}

// Before each line: rotates the file when the line would take it past the limit. The size is the
// open file's, from fstat, not a count of our own writes: several launchers may append to the same
// file (the launcher restarts itself after an update).
Result<void> makeRoom(Logger& l, std::size_t lineSize) {
  if (l.stranded) retryFresh(l);
  if (l.stranded) return {};
  for (int round = 0; round < 3; ++round) {
    struct stat held {};
    if (::fstat(l.file.get(), &held) != 0) return fail(Error::fromErrno("stat " + l.path));
    const auto size = static_cast<std::uint64_t>(held.st_size);
    if (size == 0 || size + lineSize <= l.limit) return {};
    // Of several launchers whose files are full, one renames at a time; one that finds the lock
    // taken writes this line a little past the limit and looks again at the next.
    if (::flock(l.file.get(), LOCK_EX | LOCK_NB) != 0) return {};
    auto moved = moveAside(l, held);
    Result<FileHandle> fresh = moved ? openLogFile(l.path) : fail(moved.error());
    ::flock(l.file.get(), LOCK_UN);
    if (!moved) return fail(moved.error());
    if (!fresh) {
      strand(l, fresh.error());
      return {};
    }
    l.file = std::move(*fresh);
  }
  return {};
}

// Called with the lock held.
void giveUpFile(Logger& l, const Error& why) {
  l.file.reset();
  l.stranded = false;
  // Standard error is the last place left to say anything; its own failure has nowhere to go.
  (void)writeAll(STDERR_FILENO, logStamp(std::time(nullptr)) + "log file: " + why.message() +
                                    "; logging to standard error only\n");
}

}  // namespace

std::string logStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void logLine(std::string_view line) {
  std::string text = logStamp(std::time(nullptr));
  text += line;
  if (text.back() != '\n') text += '\n';
  Logger& l = logger();
  // One write per line, so lines of several threads (or processes) never interleave. Standard
  // error comes first, so that nothing the file does can hold a line back from it.
  std::lock_guard lock(l.mu);
  (void)writeAll(STDERR_FILENO, text);
  if (!l.file) return;
  auto room = makeRoom(l, text.size());
  if (!room) return giveUpFile(l, room.error());
  if (auto written = writeAll(l.file.get(), text, l.path); !written) {
    giveUpFile(l, written.error());
  }
}

Result<void> logToFile(const std::string& path, std::uint64_t limit) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.file.reset();
  l.stranded = false;
  l.path = path;
  l.limit = limit;
  auto opened = openLogFile(path);
  if (!opened) {
    giveUpFile(l, opened.error());
    return fail(opened.error());
  }
  l.file = std::move(*opened);
  return {};
}

void stopLogFile() {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.file.reset();
  l.stranded = false;
}

}  // namespace lorn
