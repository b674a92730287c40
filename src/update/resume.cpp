#include "update/resume.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "http/content.hpp"
#include "update/verified_file.hpp"

namespace lorn {

namespace {

using namespace std::chrono_literals;

// What If-Range may name: a strong entity tag, else the modification date; empty for neither. A
// decoded body's bytes are not the file's, so no range of the file continues it.
std::string validatorOf(const http::Response& r) {
  if (r.decoded()) return "";
  std::string tag = r.header("ETag");
  if (!tag.empty() && !tag.starts_with("W/")) return tag;
  return r.header("Last-Modified");
}

std::function<std::chrono::milliseconds()> doublingDelays() {
  return [next = std::chrono::milliseconds(500ms)]() mutable {
    const auto now = next;
    next = std::min<std::chrono::milliseconds>(next * 2, 8s);
    return now;
  };
}

}  // namespace

Result<bool> resumableCopy(const Context& ctx, http::Client& client, const std::string& url,
                           std::unique_ptr<http::Response> first, int fd, std::int64_t size,
                           std::string_view digest, const ProgressFn& progress,
                           const ResumePolicy& policy) {
  std::unique_ptr<http::Response> body = std::move(first);
  body->setIdleLimit(policy.stallLimit);
  std::string validator = validatorOf(*body);
  const auto delay = policy.delay ? policy.delay : doublingDelays();
  int requests = 1;
  bool restarted = false;

  UpdateProgress counter{.total = size, .done = 0, .report = progress};
  // Reported only once the file took it: progress never runs ahead of what is on the disk.
  ByteSink toFile = [fd, &counter](std::span<const char> chunk) -> Result<void> {
    if (auto w = writeAll(fd, chunk); !w) return w;
    counter.write(chunk);
    return {};
  };
  // Tells the network's failures, which another request may mend, from the disk's.
  bool dropped = false;
  ByteSource fromBody = [&body, &dropped](std::span<char> out) -> Result<std::size_t> {
    auto n = body->read(out);
    dropped = !n;
    return n;
  };
  // One cap and one running hash for every request of the file, until it starts again from zero.
  std::optional<SizeCap> capped;
  std::optional<HashingWriter> hashed;
  auto fromZero = [&] {
    if (progress) progress(0, size);
    counter.done = 0;
    capped.emplace(fromBody, size + 1);
    hashed.emplace(toFile);
  };
  fromZero();

  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto copied =
        pump([&capped](std::span<char> out) { return capped->read(out); },
             [&hashed](std::span<const char> chunk) { return hashed->write(chunk); }, buf);
    if (copied) return hashed->verify(size, digest);
    const std::int64_t have = hashed->written();
    // The download's own deadline or cancellation ends it; so does a drop with nothing to
    // continue, or with nothing left to ask for.
    if (!dropped || ctx.done() || validator.empty() || have <= 0 || have >= size) {
      return fail(copied.error());
    }
    Error why = copied.error();
    body.reset();  // a dropped transfer is over; a stalled one ends here

    const std::string rest = "bytes=" + std::to_string(have) + "-";
    const std::string expected = http::contentRange(
        {static_cast<std::uint64_t>(have), static_cast<std::uint64_t>(size - have)},
        static_cast<std::uint64_t>(size));
    // Set when a 206 named other bytes than ours: the next request asks for the whole file.
    bool whole = false;
    while (!body) {
      if (requests >= policy.attempts) return fail(why);
      if (!ctx.sleepFor(delay())) return fail(ctx.err());
      ++requests;
      http::ClientRequest request{.url = url, .idleLimit = policy.stallLimit};
      if (!whole) request.headers = {{"Range", rest}, {"If-Range", validator}};
      auto answer = client.get(ctx, request);
      if (!answer) {
        if (ctx.done()) return fail(answer.error());
        why = answer.error();
        continue;
      }
      const long status = (*answer)->status();
      if (status != 200 && (whole || status != 206)) {
        return fail(ErrorKind::http_status, "HTTP " + std::to_string(status));
      }
      if (status == 206) {
        if ((*answer)->header("Content-Range") == expected && validatorOf(**answer) == validator) {
          body = std::move(*answer);
          break;
        }
        if (restarted) return fail(why);
        whole = true;
        continue;
      }
      // A 200: the file changed, or the server will not send ranges of it. Its body is the whole
      // file, which replaces ours from the first byte, once; a second would start a loop.
      if (restarted) return fail(why);
      restarted = true;
      if (::lseek(fd, 0, SEEK_SET) != 0 || ::ftruncate(fd, 0) != 0) {
        return fail(Error::fromErrno("truncate download"));
      }
      body = std::move(*answer);
      validator = validatorOf(*body);
      fromZero();
    }
  }
}

}  // namespace lorn
