// Release downloads that outlive a dropped connection: the bytes already written and hashed stay,
// and the rest is asked for as a range of the same file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "update/download.hpp"

namespace lorn {

struct ResumePolicy {
  // Requests for the file in all, the first one included.
  int attempts = 5;
  // The wait before each further request; when empty, 0.5 s doubling up to 8 s.
  std::function<std::chrono::milliseconds()> delay;
  // A connection that brings no byte for this long counts as dropped.
  std::chrono::milliseconds stallLimit = std::chrono::seconds(30);
};

// verifiedCopy of the release at url, whose first response (getRelease's) is first, into the open
// file fd. When the connection drops (an error, or no byte within the stall limit) after some but
// not all bytes were written, the rest is asked for with Range and If-Range naming the first
// response's validator (a strong ETag, else Last-Modified), after a back-off through ctx; a 206
// for exactly that rest goes on into the same file, hash and progress count. A 200 instead, a
// changed validator or another range starts the file again from zero, once. A body that arrived
// gzip-decoded, or that names no validator, is not resumed: its drop fails the copy as before.
// Any status but 200 and 206 is "HTTP %d".
Result<bool> resumableCopy(const Context& ctx, http::Client& client, const std::string& url,
                           std::unique_ptr<http::Response> first, int fd, std::int64_t size,
                           std::string_view digest, const ProgressFn& progress,
                           const ResumePolicy& policy = {});

}  // namespace lorn
