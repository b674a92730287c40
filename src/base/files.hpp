// File system steps that downloads and unpacking share: fresh exclusive temporary names, flushing
// to disk, removal of whole trees, and the regular-file test.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace lorn {

struct TempFile {
  FileHandle file;
  std::string path;
};

// Creates a new file in dir from a pattern whose last "*" is replaced by a random number
// (".download-*", ".client-*.zip"), exclusively and with the given permission. The name never
// names an existing file: O_EXCL refuses it, and another name is tried.
Result<TempFile> createTemp(const std::string& dir, std::string_view pattern, mode_t mode = 0600);

// Creates a new folder in dir from such a pattern, with permission 0700.
Result<std::string> makeTempDir(const std::string& dir, std::string_view pattern);

// Creates the folder and its missing parents with this permission (before the umask).
Result<void> makeDirs(const std::string& path, mode_t mode = 0700);

// Removes a file, or a folder with everything in it, never following symbolic links inside it.
// A missing path is not an error.
Result<void> removeAll(const std::string& path);

// Writes every byte or fails with "write <what>" ("write" alone when what is empty).
Result<void> writeAll(int fd, std::span<const char> bytes, std::string_view what = {});

// ---- flushing to the disk

// The system calls behind syncFile, each answering 0 or an errno; tests put fakes in their place.
struct SyncCalls {
  // fcntl F_FULLFSYNC: the data through the drive's own cache to the medium. ENOTSUP where the
  // system has no such request.
  int (*fullFlush)(int fd);
  int (*flush)(int fd);  // fsync
};
SyncCalls systemSyncCalls();

// The steps syncFile takes. On macOS fsync returns once the drive has the data, which may still
// sit in the drive's own cache and be lost in a power cut; only F_FULLFSYNC waits for the medium.
// Volumes without it (some network and FAT ones) refuse it, and fsync is then the best there is.
// Linux's fsync already asks the drive to flush its cache.
struct SyncPlan {
  bool fullFlushFirst;  // F_FULLFSYNC, and fsync only when the volume refuses it
};
inline constexpr SyncPlan kDarwinSyncPlan{.fullFlushFirst = true};
inline constexpr SyncPlan kPosixSyncPlan{.fullFlushFirst = false};
#ifdef __APPLE__
inline constexpr SyncPlan kSystemSyncPlan = kDarwinSyncPlan;
#else
inline constexpr SyncPlan kSystemSyncPlan = kPosixSyncPlan;
#endif

// Flushes a file's data and size to the disk ("sync <what>").
Result<void> syncFile(int fd, std::string_view what, SyncPlan plan = kSystemSyncPlan,
                      const SyncCalls& calls = systemSyncCalls());
// Flushes a folder's entries (names created, renamed or removed in it) to the disk.
Result<void> syncDir(const std::string& path);

// True when the path, following symbolic links, names a regular file.
bool isRegularFile(const std::string& path);

}  // namespace lorn
