#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/paths.hpp"
#include "base/random.hpp"

namespace lorn {

namespace {

// A decimal random number, as wide as a 32-bit one, for the "*" of a pattern.
Result<std::string> randomPart() {
  unsigned char bytes[4];
  if (auto r = cryptoRandom(bytes); !r) return fail(r.error());
  std::uint32_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return std::to_string(n);
}

Result<std::string> candidate(const std::string& dir, std::string_view pattern) {
  auto part = randomPart();
  if (!part) return fail(part.error());
  std::string name(pattern);
  if (auto star = name.rfind('*'); star != std::string::npos) {
    name.replace(star, 1, *part);
  } else {
    name += *part;
  }
  return joinPath(dir, name);
}

constexpr int kAttempts = 10000;

}  // namespace

Result<TempFile> createTemp(const std::string& dir, std::string_view pattern, mode_t mode) {
  for (int i = 0; i < kAttempts; ++i) {
    auto path = candidate(dir, pattern);
    if (!path) return fail(path.error());
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{FileHandle(fd), *path};
    if (errno != EEXIST) return fail(Error::fromErrno("open " + *path));
  }
  return fail(Error::fromSystem(std::make_error_code(std::errc::file_exists),
                                "createtemp " + joinPath(dir, std::string(pattern))));
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view pattern) {
  for (int i = 0; i < kAttempts; ++i) {
    auto path = candidate(dir, pattern);
    if (!path) return fail(path.error());
    if (::mkdir(path->c_str(), 0700) == 0) return *path;
    if (errno != EEXIST) return fail(Error::fromErrno("mkdir " + *path));
  }
  return fail(Error::fromSystem(std::make_error_code(std::errc::file_exists),
                                "mkdirtemp " + joinPath(dir, std::string(pattern))));
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(
        Error::fromSystem(std::make_error_code(std::errc::not_a_directory), "mkdir " + path));
  }
  std::string parent = dirPath(path);
  if (parent != path && !parent.empty()) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // Another process may have made it in between; that is what was wanted.
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(Error::fromErrno("mkdir " + path));
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error::fromSystem(ec, "remove " + path));
  }
  return {};
}

Result<void> writeAll(int fd, std::span<const char> bytes, std::string_view what) {
  // Named on failure only: downloads write through here chunk by chunk.
  auto where = [what] {
    return what.empty() ? std::string("write") : "write " + std::string(what);
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(where()));
    // A write that takes nothing would loop for ever.
    if (n == 0) return fail(Error::fromSystem(std::make_error_code(std::errc::io_error), where()));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

SyncCalls systemSyncCalls() {
  return {
      .fullFlush =
          [](int fd) {
#ifdef F_FULLFSYNC
            return ::fcntl(fd, F_FULLFSYNC) == -1 ? errno : 0;
#else
            (void)fd;
            return ENOTSUP;
#endif
          },
      .flush = [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; },
  };
}

Result<void> syncFile(int fd, std::string_view what, SyncPlan plan, const SyncCalls& calls) {
  auto failed = [what](int err) {
    return fail(Error::fromSystem(std::error_code(err, std::system_category()),
                                  "sync " + std::string(what)));
  };
  if (plan.fullFlushFirst) {
    const int err = calls.fullFlush(fd);
    if (err == 0) return {};
    // What a volume without the request answers (ENOTTY for a descriptor that is no file on a
    // disk). Anything else, an I/O error above all, is the flush failing, and fsync's success
    // afterwards would only hide that.
    if (err != ENOTSUP && err != EOPNOTSUPP && err != EINVAL && err != ENOTTY) return failed(err);
  }
  if (const int err = calls.flush(fd); err != 0) return failed(err);
  return {};
}

Result<void> syncDir(const std::string& path) {
  FileHandle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::fromErrno("open " + path));
  return syncFile(dir.get(), path);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace lorn
