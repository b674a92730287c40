// Fuzz target: arbitrary bytes as a file, read by the zip directory reader and indexed as an asset
// pack.
//
// Beyond "no crash, no sanitizer report", it checks what the rest of the launcher relies on: an
// index never points outside the file, indexing never moves the descriptor's read position, and a
// hostile archive is turned away with one of the reader's own errors.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assets/asset_pack.hpp"
#include "assets/zip.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "zip_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// One memory file for the whole run, refilled for every input: the reader sees a real descriptor
// with pread and fstat, as it does with a pack on disk.
int inputFile() {
  static const int fd = [] {
    const int f = ::memfd_create("zip_fuzz", MFD_CLOEXEC);
    if (f < 0) broken("memfd_create failed");
    return f;
  }();
  return fd;
}

void fill(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0) broken("ftruncate failed");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) broken("pwrite failed");
    done += static_cast<std::size_t>(n);
  }
}

// Every way a hostile archive may be refused; a system error here would mean the reader read
// somewhere the file does not have.
void expectOwnError(const lorn::Error& error) {
  if (error.kind() == lorn::ErrorKind::format) return;
  broken("unexpected error", error.message());
}

void checkDirectory(int fd, std::uint64_t size) {
  auto entries = lorn::zip::readDirectory(fd, size);
  if (!entries) return expectOwnError(entries.error());
  // Each central record takes at least 46 bytes of the file.
  if (entries->size() > size / 46) broken("more entries than the file can hold");
  for (const auto& entry : *entries) {
    auto start = lorn::zip::dataOffset(fd, size, entry.localHeaderOffset);
    if (!start) {
      expectOwnError(start.error());
      continue;
    }
    if (*start < entry.localHeaderOffset + lorn::zip::localHeaderSize ||
        entry.localHeaderOffset + lorn::zip::localHeaderSize > size) {
      broken("data offset before the end of its local header");
    }
  }
}

void checkIndex(int fd, std::uint64_t size) {
  // Indexing must leave the shared read position alone; start it somewhere other than 0.
  const off_t position = static_cast<off_t>(size / 2);
  if (::lseek(fd, position, SEEK_SET) != position) broken("lseek failed");
  auto index = lorn::indexAssetPack(fd);
  if (::lseek(fd, 0, SEEK_CUR) != position) broken("indexing moved the read position");
  if (!index) return expectOwnError(index.error());
  const auto length = static_cast<std::int64_t>(size);
  for (const auto& [name, slice] : index->items()) {
    // The asset server reads exactly this range; it must lie inside the file.
    if (slice.offset < 0 || slice.size < 0 || slice.offset > length ||
        slice.size > length - slice.offset) {
      broken("slice outside the file", std::string(name));
    }
    // And it finds the range by the name.
    const lorn::AssetSlice* found = index->find(name);
    if (found == nullptr || found->offset != slice.offset || found->size != slice.size) {
      broken("name not found in the index", std::string(name));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = inputFile();
  fill(fd, data, size);
  checkDirectory(fd, size);
  checkIndex(fd, size);
  return 0;
}
