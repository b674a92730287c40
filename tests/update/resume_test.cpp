// Release downloads that lose their connection part-way, against a loopback HTTPS origin that
// drops, stalls or answers the range request wrongly on cue.
#include "update/resume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "support/runtime.hpp"
#include "support/scratch_dir.hpp"
#include "support/stored_zip.hpp"
#include "support/tls_origin.hpp"
#include "update/resource_pack.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::sha256;

constexpr const char* kDate = "Mon, 04 Jan 2027 10:00:00 GMT";

// Where an answer stops: after half of the bytes it would send, by a reset, a plain close, or a
// connection held open without another byte; silent sends not even a header.
enum class Cut { none, reset, close, stall, silent };

struct Answer {
  int status = 200;  // a 206 sends the range asked for
  Cut cut = Cut::none;
  std::string etag = "\"v1\"";
  std::string lastModified = kDate;
  std::int64_t rangeShift = 0;  // added to the first byte its Content-Range names
  std::int64_t totalShift = 0;  // added to the total its Content-Range names
  bool gzip = false;
};

// Serves one file under every name of the release base but "resources.json", which announces it,
// by a script: request i for the file gets script[i], the last one repeating.
class Origin {
 public:
  Origin(const test::TestCa& ca, std::string body, std::vector<Answer> script)
      : body_(std::move(body)),
        script_(std::move(script)),
        tls_(ca.certFile, ca.keyFile,
             [this](test::SslStream& s, const test::OriginRequest& r) { return answer(s, r); }) {}

  std::string base() const { return tls_.origin() + "/launcher/"; }
  std::string url() const { return base() + "file"; }
  // The file's requests, in order.
  std::vector<test::OriginRequest> requests() {
    auto all = tls_.requests();
    std::erase_if(all, [](const auto& r) { return r.target == "/launcher/resources.json"; });
    return all;
  }
  std::int64_t sent() const { return sent_; }

 private:
  bool answer(test::SslStream& s, const test::OriginRequest& r) {
    if (r.target == "/launcher/resources.json") {
      const std::string json =
          R"({"sha256": ")" + sha256(body_) + R"(", "size": )" + std::to_string(body_.size()) + "}";
      return test::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) +
                                  "\r\n\r\n" + json);
    }
    const Answer& a = script_[std::min<std::size_t>(next_++, script_.size() - 1)];
    if (a.cut == Cut::silent) return untilTheClientGoes(s);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    if (!a.etag.empty()) head += "ETag: " + a.etag + "\r\n";
    if (!a.lastModified.empty()) head += "Last-Modified: " + a.lastModified + "\r\n";
    if (a.status != 200 && a.status != 206) {
      return test::sendAll(s, head + "Content-Length: 0\r\n\r\n");
    }
    std::int64_t from = 0;
    if (const std::string range = r.header("Range"); a.status == 206 && !range.empty()) {
      from = std::stoll(range.substr(std::string_view("bytes=").size()));
    }
    const auto size = static_cast<std::int64_t>(body_.size());
    if (a.status == 206) {
      head += "Content-Range: bytes " + std::to_string(from + a.rangeShift) + "-" +
              std::to_string(size - 1) + "/" + std::to_string(size + a.totalShift) + "\r\n";
    }
    std::string payload = body_.substr(static_cast<std::size_t>(from));
    if (a.gzip) {
      payload = test::gzip(payload);
      head += "Content-Encoding: gzip\r\n";
    }
    head += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    const std::size_t upTo = a.cut == Cut::none ? payload.size() : payload.size() / 2;
    if (!test::sendAll(s, head + payload.substr(0, upTo))) return false;
    sent_ += static_cast<std::int64_t>(upTo);
    if (a.cut == Cut::none) return true;
    // The client has the bytes before the connection goes: a reset would drop what it has not
    // read yet.
    std::this_thread::sleep_for(100ms);
    if (a.cut == Cut::reset) {
      s.lowest_layer().set_option(test::asio::socket_base::linger(true, 0));
    } else if (a.cut == Cut::stall) {
      return untilTheClientGoes(s);
    }
    return false;
  }

  static bool untilTheClientGoes(test::SslStream& s) {
    char c;
    boost::system::error_code ec;
    test::asio::read(s, test::asio::buffer(&c, 1), ec);
    return false;
  }

  std::string body_;
  std::vector<Answer> script_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::int64_t> sent_{0};
  test::TlsOrigin tls_;  // last: its threads use the members above
};

// 1 MiB that does not compress.
const std::string kBody = test::pattern(1 << 20, 7);
const auto kSize = static_cast<std::int64_t>(kBody.size());

ResumePolicy quick() {
  return {.delay = [] { return 0ms; }, .stallLimit = 200ms};
}

class Resume : public test::TrustedCaSuite {
 protected:
  struct Outcome {
    Result<bool> verdict = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    std::string file;
  };

  static Outcome download(Origin& origin, const ResumePolicy& policy,
                          const Context& ctx = lorn::test::background()) {
    Outcome o;
    std::FILE* file = std::tmpfile();
    auto first = lorn::test::client().getRelease(ctx, origin.url());
    if (!first) {
      o.verdict = fail(first.error());
    } else {
      o.verdict = resumableCopy(
          ctx, lorn::test::client(), origin.url(), std::move(*first), fileno(file), kSize,
          sha256(kBody), [&](std::int64_t d, std::int64_t t) { o.reports.emplace_back(d, t); },
          policy);
    }
    std::rewind(file);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) o.file.append(buf, n);
    std::fclose(file);
    return o;
  }
};

TEST_F(Resume, DropsAndAnswersToTheRangeRequest) {
  const Answer partial{.status = 206};
  struct Case {
    const char* name;
    std::vector<Answer> script;
    std::size_t requests;
    const char* error;  // part of the error; null when the download passes
    int restarts = 0;
    std::string ifRange = "\"v1\"";  // of the second request; empty for no second request
  } cases[] = {
      {"reset at half", {{.cut = Cut::reset}, partial}, 2, nullptr},
      {"closed at half", {{.cut = Cut::close}, partial}, 2, nullptr},
      {"stalled at half", {{.cut = Cut::stall}, partial}, 2, nullptr},
      {"no answer to the range, then one",
       {{.cut = Cut::reset}, {.cut = Cut::silent}, partial},
       3,
       nullptr},
      {"weak ETag: the date instead",
       {{.cut = Cut::reset, .etag = "W/\"v1\""}, {.status = 206, .etag = "W/\"v1\""}},
       2,
       nullptr,
       0,
       kDate},
      {"no ETag: the date",
       {{.cut = Cut::reset, .etag = ""}, {.status = 206, .etag = ""}},
       2,
       nullptr,
       0,
       kDate},
      {"200 to the range", {{.cut = Cut::reset}, {.status = 200}}, 2, nullptr, 1},
      {"206 under another ETag",
       {{.cut = Cut::reset}, {.status = 206, .etag = "\"v2\""}, {.etag = "\"v2\""}},
       3,
       nullptr,
       1},
      {"206 from another byte",
       {{.cut = Cut::reset}, {.status = 206, .rangeShift = -1}, {}},
       3,
       nullptr,
       1},
      {"206 of another total",
       {{.cut = Cut::reset}, {.status = 206, .totalShift = 1}, {}},
       3,
       nullptr,
       1},
      {"restarted, then resumed",
       {{.cut = Cut::reset}, {.cut = Cut::reset}, partial},
       3,
       nullptr,
       1},
      {"a second restart is refused",
       {{.cut = Cut::reset}, {.cut = Cut::reset}, {}},
       3,
       "Get \"",
       1},
      {"drops on every request",
       {{.cut = Cut::reset}, {.status = 206, .cut = Cut::reset}},
       5,
       "Get \""},
      {"stalls on every request",
       {{.cut = Cut::stall}, {.status = 206, .cut = Cut::stall}},
       5,
       "no data for 200ms"},
      {"503 to the range", {{.cut = Cut::reset}, {.status = 503}}, 2, "HTTP 503"},
      {"gzip-decoded body", {{.cut = Cut::reset, .gzip = true}}, 1, "Get \"", 0, ""},
      {"no validator", {{.cut = Cut::reset, .etag = "", .lastModified = ""}}, 1, "Get \"", 0, ""},
      {"weak ETag and no date",
       {{.cut = Cut::reset, .etag = "W/\"v1\"", .lastModified = ""}},
       1,
       "Get \"",
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(*ca, kBody, c.script);
    auto o = download(origin, quick());
    const auto requests = origin.requests();
    EXPECT_EQ(requests.size(), c.requests);
    if (c.error == nullptr) {
      ASSERT_TRUE(o.verdict) << o.verdict.error().message();
      EXPECT_TRUE(*o.verdict);
      EXPECT_TRUE(o.file == kBody) << "file of " << o.file.size() << " bytes";
    } else {
      ASSERT_FALSE(o.verdict) << "verdict " << *o.verdict;
      EXPECT_NE(o.verdict.error().message().find(c.error), std::string::npos)
          << o.verdict.error().message();
    }
    // Progress counts on across a resumed request and starts at (0, size) again only where the
    // file did.
    ASSERT_FALSE(o.reports.empty());
    int restarts = -1;
    for (std::size_t i = 0; i < o.reports.size(); ++i) {
      EXPECT_EQ(o.reports[i].second, kSize);
      if (o.reports[i].first == 0) {
        ++restarts;
      } else {
        EXPECT_GT(o.reports[i].first, o.reports[i - 1].first) << "report " << i;
      }
    }
    EXPECT_EQ(restarts, c.restarts);
    if (!c.ifRange.empty() && requests.size() > 1) {
      const std::string range = requests[1].header("Range");
      ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
      const std::int64_t from = std::stoll(range.substr(6));
      EXPECT_GT(from, 0);
      EXPECT_LE(from, kSize / 2);
      EXPECT_EQ(requests[1].header("If-Range"), c.ifRange);
      // Resumed: the second request's bytes are the rest, not the file again.
      if (c.error == nullptr && c.restarts == 0) {
        EXPECT_LE(origin.sent(), kSize + kSize / 20);
      }
    }
    // The file asked for afresh is asked for plainly.
    if (requests.size() > 2 && c.restarts > 0 && c.script[1].status == 206) {
      EXPECT_FALSE(requests[2].has("Range"));
    }
  }
}

// The stall limit is the network's: a reader slower than it, whose transfer the client pauses
// while its buffer is full, never trips it.
TEST_F(Resume, AReaderSlowerThanTheStallLimitIsNoStall) {
  const std::string big = test::pattern(6 << 20, 5);
  Origin origin(*ca, big, {{}});
  // Long enough for a handshake under a sanitizer, which the limit also covers.
  constexpr auto kStallLimit = 500ms;
  auto r = lorn::test::client().get(lorn::test::background(),
                                    {.url = origin.url(), .idleLimit = kStallLimit});
  ASSERT_TRUE(r) << r.error().message();
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (int i = 0;; ++i) {
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n) << n.error().message() << " after " << got.size() << " bytes";
    if (*n == 0) break;
    got.append(buf.data(), *n);
    if (i % 32 == 0) std::this_thread::sleep_for(kStallLimit * 5 / 2);
  }
  EXPECT_TRUE(got == big) << got.size() << " bytes";
}

// The waits between requests belong to the download's context: its end cuts them short.
TEST_F(Resume, TheContextEndsTheBackOffAtOnce) {
  struct Case {
    const char* name;
    bool cancel;
    const char* error;
  } cases[] = {{"cancelled", true, "context canceled"},
               {"deadline", false, "context deadline exceeded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(*ca, kBody, {{.cut = Cut::reset}, {.status = 206}});
    auto [cancellable, cancel] = lorn::test::background().withCancel();
    auto [timed, stop] = lorn::test::background().withTimeout(1s);
    const Context& ctx = c.cancel ? cancellable : timed;
    std::thread later([&, cancel = cancel] {
      std::this_thread::sleep_for(600ms);
      if (c.cancel) cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto o = download(origin, {.delay = [] { return 60s; }}, ctx);
    const auto took = std::chrono::steady_clock::now() - t0;
    later.join();
    ASSERT_FALSE(o.verdict);
    EXPECT_EQ(o.verdict.error().kind(), c.cancel ? ErrorKind::cancelled : ErrorKind::timeout);
    EXPECT_EQ(o.verdict.error().message(), c.error);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(origin.requests().size(), 1u);
  }
}

// The pack update through the same origin: a drop is mended and the pack placed, or, after five,
// the download fails with nothing left in the cache.
TEST_F(Resume, PackUpdateResumesOrLeavesNothing) {
  const std::string pack = test::storedZip({{"a.bin", test::pattern(600000, 3)}});
  struct Case {
    const char* name;
    std::vector<Answer> script;
    std::size_t requests;
    bool placed;
  } cases[] = {
      {"reset once", {{.cut = Cut::reset}, {.status = 206}}, 2, true},
      {"reset on every request",
       {{.cut = Cut::reset}, {.status = 206, .cut = Cut::reset}},
       5,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const std::string cache = dir / "cache";
    Origin origin(*ca, pack, c.script);
    auto r = preparePack(lorn::test::background(), lorn::test::client(), origin.base(),
                         dir / "resources.pack", cache, nullptr);
    EXPECT_EQ(origin.requests().size(), c.requests);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
    if (c.placed) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, cache + "/" + sha256(pack) + ".pack");
      EXPECT_TRUE(matches(*r, sha256(pack), static_cast<std::int64_t>(pack.size())));
      EXPECT_EQ(names, std::vector<std::string>{sha256(pack) + ".pack"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("Get \"" + origin.base())) << r.error().message();
      EXPECT_TRUE(names.empty()) << names.front();
    }
  }
}

}  // namespace
}  // namespace lorn
