// Verified files, built from small pieces that chain like a download does: a source of bytes, a
// size cap, a hash, and a staged file that only takes its final name once it is whole.
//
//   source -> SizeCap(size + 1) -> HashingWriter -> sink (a staged file, a progress count ...)
//
// Each piece does one thing, so the resource pack, the launcher's own update and the patch
// install all check sizes and digests by the same rules and leave nothing half-written behind.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/file_handle.hpp"
#include "base/files.hpp"

namespace lorn {

// Fills the buffer with up to its size in bytes; 0 at the end.
using ByteSource = std::function<Result<std::size_t>(std::span<char>)>;
// Takes the whole chunk, or fails.
using ByteSink = std::function<Result<void>(std::span<const char>)>;

// ---- digest text --------------------------------------------------------------------------------

// 64 hexadecimal characters in either case, as the 64 lower-case ones that Sha256 gives and every
// comparison uses; nothing for anything else.
std::optional<std::string> digestText(std::string_view text);

// ---- files --------------------------------------------------------------------------------------

// Reads fd from its current position; errors "read <what>".
ByteSource fileSource(int fd, std::string what);

// Closes the file itself so that close's own failure, which on some file systems is the first
// news of a failed write, is reported as "close <what>". The handle is empty afterwards.
Result<void> closeFile(FileHandle& file, std::string_view what);

// ---- the chain ----------------------------------------------------------------------------------

// At most limit bytes of the source in all; then the end. With a limit of the expected size + 1,
// one surplus byte is enough to tell an overlong source without ever reading the rest of it.
class SizeCap {
 public:
  SizeCap(ByteSource source, std::int64_t limit) : source_(std::move(source)), left_(limit) {}
  Result<std::size_t> read(std::span<char> out);

 private:
  ByteSource source_;
  std::int64_t left_;
};

// Hashes and counts what the next sink took. A chunk the sink refused is neither hashed nor
// counted, so the verdict always speaks of what is really in the sink.
class HashingWriter {
 public:
  explicit HashingWriter(ByteSink next) : next_(std::move(next)) {}
  Result<void> write(std::span<const char> chunk);
  std::int64_t written() const { return written_; }
  // True when exactly size bytes went through and their digest is the lower-case hex digest.
  // Ends the hash: call once.
  bool verify(std::int64_t size, std::string_view digest);

 private:
  ByteSink next_;
  Sha256 sha_;
  std::int64_t written_ = 0;
};

// Moves everything from the source to the sink through the buffer; the first error of either.
Result<void> pump(const ByteSource& source, const ByteSink& sink, std::span<char> buffer);

// The chain above: source -> SizeCap(size + 1) -> HashingWriter -> sink. True when exactly size
// bytes with the digest (lower-case hex) arrived, false for too few, too many or other bytes; an
// error when the source or the sink failed.
Result<bool> copyVerified(ByteSource source, ByteSink sink, std::int64_t size,
                          std::string_view digest, std::span<char> buffer);

// ---- staged files and folders -------------------------------------------------------------------

// The errnos with which a system's own no-replace rename says that the volume lacks the flag,
// rather than that the rename itself cannot be. Linux's renameat2 answers EINVAL for a file system
// without RENAME_NOREPLACE (ENOSYS for a kernel without the call); Darwin's renamex_np answers
// ENOTSUP for a volume without RENAME_EXCL (SMB, AFP, FAT, exFAT), and EINVAL on some of them.
// EINVAL also means an impossible rename (a folder into itself) on both; taking it for a missing
// flag is safe because the fallback never replaces and rename(2) itself refuses the impossible
// rename again, with the same error.
inline constexpr int kLinuxNoReplaceUnsupported[] = {EINVAL, ENOSYS};
inline constexpr int kDarwinNoReplaceUnsupported[] = {ENOTSUP, EINVAL};

// The system calls behind renameNoReplace, each answering 0 or an errno; tests put fakes in their
// place to play a volume that refuses the flag or hard links.
struct RenameCalls {
  // The system's own no-replace rename (renameat2 RENAME_NOREPLACE, renamex_np RENAME_EXCL).
  int (*noReplace)(const char* from, const char* to);
  // Its answers for a volume without it (one of the lists above).
  std::span<const int> unsupported;
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
};
RenameCalls systemRenameCalls();

// What became of the source name after a rename.
enum class SourceName {
  gone,
  // Still there as a second name of the file now at the target: the fallback linked the file to
  // the target and then could not unlink the source. Removing it is the caller's, as for any
  // leftover temporary name; the target is complete either way.
  left,
};

// Renames from to to, failing with EEXIST ("rename <from> <to>: File exists") rather than ever
// replacing what is at to. Where the volume lacks the system's no-replace rename, a file is
// hard-linked to the target and its old name removed (link(2) refuses an existing target in one
// step); a folder, or a file on a volume without hard links, is renamed after a test that nothing
// is at the target.
Result<SourceName> renameNoReplace(const std::string& from, const std::string& to,
                                   const RenameCalls& calls = systemRenameCalls());

// A new file or folder that is removed again on every way out unless it was committed (moved to
// its final name) or kept (it already has its final name, inside something staged).
class StagedPath {
 public:
  // Whether commit may replace what lies at the target.
  enum class Placement { noReplace, replace };
  // The step at which commit failed.
  enum class Step { none, seal, rename, folder };

  // A new file in dir named by the pattern (see createTemp), permission 0600, open read-write.
  static Result<StagedPath> tempFile(const std::string& dir, std::string_view pattern);
  // The file at path, created exclusively with the permission and open write-only; an existing
  // name, link or not, is refused ("open <path>") and left alone.
  static Result<StagedPath> newFile(const std::string& path, mode_t mode);
  // A new folder in dir named by the pattern (see makeTempDir).
  static Result<StagedPath> tempFolder(const std::string& dir, std::string_view pattern);

  StagedPath(StagedPath&& other) noexcept;
  StagedPath& operator=(StagedPath&&) = delete;
  StagedPath(const StagedPath&) = delete;
  StagedPath& operator=(const StagedPath&) = delete;
  ~StagedPath();

  const std::string& path() const { return path_; }
  // The open file; -1 for a folder or once closed.
  int fd() const { return file_.get(); }
  // Writes to the file, failing with "write <path>".
  ByteSink sink() const;

  // Closes the file ("close <path>"); the path is still removed unless committed or kept.
  Result<void> close();
  // Flushes the file's data to the disk ("sync <path>"), then closes it.
  Result<void> seal();
  // Gives up the removal: the path stays as it is.
  void keep() { removal_ = false; }

  // Puts the staged path at folder/name: a file is sealed first, then renamed, then the folder is
  // flushed so that the new name survives a power cut too. A folder's contents must have been
  // flushed by whoever wrote them. Unless placement allows it, an existing target is never
  // replaced. Once the rename has happened the path is no longer removed, even if the folder
  // flush then fails, unless it is left as a second name of the placed file (see SourceName);
  // failedStep() tells which step failed.
  Result<void> commit(const std::string& folder, std::string_view name,
                      Placement placement = Placement::noReplace);
  Step failedStep() const { return failed_; }

 private:
  StagedPath(FileHandle file, std::string path, bool folder)
      : file_(std::move(file)), path_(std::move(path)), folder_(folder) {}
  FileHandle file_;
  std::string path_;
  bool folder_ = false;
  bool removal_ = true;
  Step failed_ = Step::none;
};

}  // namespace lorn
