// Standard content serving over any byte source: types by extension or sniffing, single and
// multiple byte ranges, If-Range and the other conditionals, HEAD, 416 with "bytes */size".
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.hpp"
#include "base/error.hpp"
#include "http/server.hpp"

namespace lorn::http {

// Bytes that can be read at any offset, by several readers at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills out from offset; fewer bytes only at the end.
  virtual Result<std::size_t> readAt(std::span<char> out, std::uint64_t offset) const = 0;
  // Where the bytes lie when they are one stretch of an open file, so that serving can hand the
  // copy to the kernel. The descriptor stays open as long as the source.
  struct FileRegion {
    int fd = -1;
    std::uint64_t offset = 0;
  };
  virtual std::optional<FileRegion> fileRegion() const { return std::nullopt; }
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> readAt(std::span<char> out, std::uint64_t offset) const override;

 private:
  std::span<const unsigned char> bytes_;
};

struct ContentOptions {
  std::string name;  // the content type comes from its extension, else from sniffing
  std::optional<std::string> etag;
  std::optional<std::time_t> modTime;
  // Headers that an error answer keeps; Cache-Control, Content-Encoding, Etag and Last-Modified
  // are dropped from error answers unless named here.
  std::vector<std::string> keepOnError;
};

asio::awaitable<void> serveContent(Exchange& ex, const ByteSource& source,
                                   const ContentOptions& options);

// A static file handler over an embedded folder; rest is the path below the folder (the prefix
// in front of it already removed). Directories are not listed.
asio::awaitable<void> serveEmbedded(Exchange& ex, std::span<const embedded::File> files,
                                    std::string_view rest);

// An error answer that drops the headers above (unless kept) before writing.
asio::awaitable<void> serveError(Exchange& ex, unsigned status, std::string_view message,
                                 const std::vector<std::string>& keep = {});

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
// The ranges of a Range header against a size; empty for no header. Errors: "invalid range" and
// "invalid range: failed to overlap".
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t size);
// "bytes START-END/SIZE", as a 206 names the range it carries (r.length at least 1).
std::string contentRange(const ByteRange& r, std::uint64_t size);

// "" when the extension is unknown.
std::string contentTypeByExtension(std::string_view name);
std::string sniffContentType(std::span<const char> head);

}  // namespace lorn::http
