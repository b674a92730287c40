#include "update/download.hpp"

#include <vector>

#include "update/verified_file.hpp"

namespace lorn {

Result<bool> verifiedCopy(http::Response& body, int fd, std::int64_t size, std::string_view digest,
                          const ProgressFn& progress) {
  if (progress) progress(0, size);
  UpdateProgress counter{.total = size, .done = 0, .report = progress};
  // Reported only once the file took it: progress never runs ahead of what is on the disk.
  ByteSink toFile = [fd, &counter](std::span<const char> chunk) -> Result<void> {
    if (auto w = writeAll(fd, chunk); !w) return w;
    counter.write(chunk);
    return {};
  };
  std::vector<char> buf(256 * 1024);
  return copyVerified([&body](std::span<char> out) { return body.read(out); }, std::move(toFile),
                      size, digest, buf);
}

}  // namespace lorn
