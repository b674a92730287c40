#include "update/verified_file.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, renamex_np
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace lorn {

namespace {

std::string spaced(std::string_view verb, std::string_view what) {
  std::string text(verb);
  if (!what.empty()) {
    text += ' ';
    text += what;
  }
  return text;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> digestText(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string digest(text);
  for (char& c : digest) {
    if (!isHexDigit(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return digest;
}

ByteSource fileSource(int fd, std::string what) {
  return [fd, what = std::move(what)](std::span<char> out) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(Error::fromErrno(spaced("read", what)));
    }
  };
}

Result<void> closeFile(FileHandle& file, std::string_view what) {
  if (::close(file.release()) != 0) return fail(Error::fromErrno(spaced("close", what)));
  return {};
}

Result<std::size_t> SizeCap::read(std::span<char> out) {
  if (left_ <= 0) return 0;
  if (static_cast<std::int64_t>(out.size()) > left_)
    out = out.first(static_cast<std::size_t>(left_));
  auto n = source_(out);
  if (n) left_ -= static_cast<std::int64_t>(*n);
  return n;
}

Result<void> HashingWriter::write(std::span<const char> chunk) {
  if (auto r = next_(chunk); !r) return r;
  sha_.update(chunk);
  written_ += static_cast<std::int64_t>(chunk.size());
  return {};
}

bool HashingWriter::verify(std::int64_t size, std::string_view digest) {
  // The digest is taken even for a wrong length: the hash ends here either way.
  const std::string got = sha_.hexDigest();
  return written_ == size && got == digest;
}

Result<void> pump(const ByteSource& source, const ByteSink& sink, std::span<char> buffer) {
  for (;;) {
    auto n = source(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto r = sink(std::span<const char>(buffer.data(), *n)); !r) return r;
  }
}

Result<bool> copyVerified(ByteSource source, ByteSink sink, std::int64_t size,
                          std::string_view digest, std::span<char> buffer) {
  SizeCap capped(std::move(source), size + 1);
  HashingWriter hashed(std::move(sink));
  if (auto r = pump([&capped](std::span<char> out) { return capped.read(out); },
                    [&hashed](std::span<const char> chunk) { return hashed.write(chunk); }, buffer);
      !r) {
    return fail(r.error());
  }
  return hashed.verify(size, digest);
}

namespace {

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error::fromSystem(std::error_code(err, std::system_category()),
                           "rename " + from + " " + to);
}

// link(2)'s answers on a volume without hard links (Linux: EPERM; Darwin: ENOTSUP), and for a file
// that has as many names as it may.
constexpr int kNoHardLinks[] = {EPERM, ENOTSUP, EOPNOTSUPP, EMLINK};

bool among(std::span<const int> errs, int err) {
  return std::ranges::find(errs, err) != errs.end();
}

// Tests, then renames: another launcher can only race us to the same final name, and then what it
// placed there is the same verified content.
Result<SourceName> checkedRename(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(renameError(from, to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(renameError(from, to, errno));
  return SourceName::gone;
}

// The no-replace rename from calls every volume has. A file is linked, which refuses an existing
// target in one step with no window for a race; a folder cannot be linked.
Result<SourceName> renameWithoutTheFlag(const std::string& from, const std::string& to,
                                        const RenameCalls& calls) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(renameError(from, to, errno));
  if (!S_ISREG(st.st_mode)) return checkedRename(from, to);
  if (const int err = calls.link(from.c_str(), to.c_str()); err != 0) {
    if (among(kNoHardLinks, err)) return checkedRename(from, to);
    return fail(renameError(from, to, err));
  }
  // The target is whole and in place from here on. A source that will not go is only a second
  // name of the same file: failing now would tell the caller the file was not placed when it was,
  // and the retry would then stop at EEXIST.
  if (calls.unlink(from.c_str()) != 0) return SourceName::left;
  return SourceName::gone;
}

}  // namespace

RenameCalls systemRenameCalls() {
  return {
      .noReplace =
          [](const char* from, const char* to) {
#ifdef __APPLE__
            return ::renamex_np(from, to, RENAME_EXCL) == 0 ? 0 : errno;
#else
            return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#endif
          },
#ifdef __APPLE__
      .unsupported = kDarwinNoReplaceUnsupported,
#else
      .unsupported = kLinuxNoReplaceUnsupported,
#endif
      .link = [](const char* from, const char* to) { return ::link(from, to) == 0 ? 0 : errno; },
      .unlink = [](const char* path) { return ::unlink(path) == 0 ? 0 : errno; },
  };
}

Result<SourceName> renameNoReplace(const std::string& from, const std::string& to,
                                   const RenameCalls& calls) {
  // Plain rename(2) would replace an empty folder at the target, or a file, and with it whatever
  // a reader expected to find there.
  const int err = calls.noReplace(from.c_str(), to.c_str());
  if (err == 0) return SourceName::gone;
  if (!among(calls.unsupported, err)) return fail(renameError(from, to, err));
  return renameWithoutTheFlag(from, to, calls);
}

Result<StagedPath> StagedPath::tempFile(const std::string& dir, std::string_view pattern) {
  auto temp = createTemp(dir, pattern, 0600);
  if (!temp) return fail(temp.error());
  return StagedPath(std::move(temp->file), std::move(temp->path), false);
}

Result<StagedPath> StagedPath::newFile(const std::string& path, mode_t mode) {
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file) return fail(Error::fromErrno("open " + path));
  return StagedPath(std::move(file), path, false);
}

Result<StagedPath> StagedPath::tempFolder(const std::string& dir, std::string_view pattern) {
  auto path = makeTempDir(dir, pattern);
  if (!path) return fail(path.error());
  return StagedPath(FileHandle(), std::move(*path), true);
}

StagedPath::StagedPath(StagedPath&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      folder_(other.folder_),
      removal_(std::exchange(other.removal_, false)),
      failed_(other.failed_) {}

StagedPath::~StagedPath() {
  file_.reset();
  if (!removal_) return;
  if (folder_) {
    (void)removeAll(path_);
  } else {
    ::unlink(path_.c_str());
  }
}

ByteSink StagedPath::sink() const {
  return [fd = file_.get(), &path = path_](std::span<const char> chunk) {
    return writeAll(fd, chunk, path);
  };
}

Result<void> StagedPath::close() { return closeFile(file_, path_); }

Result<void> StagedPath::seal() {
  if (auto r = syncFile(file_.get(), path_); !r) return r;
  return close();
}

Result<void> StagedPath::commit(const std::string& folder, std::string_view name,
                                Placement placement) {
  const std::string target = joinPath(folder, name);
  // A power cut after the rename must not leave a short file under the final name.
  if (!folder_) {
    if (auto r = seal(); !r) {
      failed_ = Step::seal;
      return r;
    }
  }
  Result<SourceName> renamed = SourceName::gone;
  if (placement == Placement::replace) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      renamed = fail(Error::fromErrno("rename " + path_ + " " + target));
    }
  } else {
    renamed = renameNoReplace(path_, target);
  }
  if (!renamed) {
    failed_ = Step::rename;
    return fail(renamed.error());
  }
  // A name left behind is only a second name of the placed file: removing it leaves the target.
  removal_ = *renamed == SourceName::left;
  // The new name must be on the disk too before anyone is told to use it.
  if (auto r = syncDir(folder); !r) {
    failed_ = Step::folder;
    return r;
  }
  return {};
}

}  // namespace lorn
