// Verified downloads: counted, hashed and reported in the same pass as they are written.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/endpoints.hpp"
#include "base/error.hpp"
#include "http/client.hpp"

namespace lorn {

// done and total byte counts of the running download.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// Counts what passes through it into the callback; never fails, never writes short.
struct UpdateProgress {
  std::int64_t total = 0;
  std::int64_t done = 0;
  ProgressFn report;

  std::size_t write(std::span<const char> chunk) {
    done += static_cast<std::int64_t>(chunk.size());
    if (report) report(done, total);
    return chunk.size();
  }
};

// Copies the body into the open file through a limit of size + 1 bytes: file, digest, progress for
// every chunk, with (0, size) reported first. True when exactly size bytes with the expected
// digest arrived, false otherwise; an error for a read or write failure. The file stays open.
Result<bool> verifiedCopy(http::Response& body, int fd, std::int64_t size, std::string_view digest,
                          const ProgressFn& progress);

}  // namespace lorn
