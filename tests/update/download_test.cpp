// Verified downloads through the shared client against a loopback server that misbehaves on
// purpose (too long, too short, wrong digest, gzip, stalls).
#include "update/download.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "support/release_server.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using test::sha256;

using namespace std::chrono_literals;

using test::release::kBigCopies;
using test::release::kBody;

class Downloads : public testing::Test, protected test::release::Server {
 protected:
  void SetUp() override { file = std::tmpfile(); }
  void TearDown() override { std::fclose(file); }

  struct Outcome {
    Result<bool> verdict = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  };

  Outcome download(const std::string& path, const Context& ctx = lorn::test::background(),
                   std::int64_t size = static_cast<std::int64_t>(kBody.size())) {
    Outcome o;
    auto r = lorn::test::client().getRelease(ctx, base + path);
    if (!r) {
      o.verdict = fail(r.error());
      return o;
    }
    o.verdict = verifiedCopy(**r, fileno(file), size, sha256(kBody),
                             [&](std::int64_t d, std::int64_t t) { o.reports.emplace_back(d, t); });
    return o;
  }

  std::FILE* file = nullptr;
};

TEST_F(Downloads, VerdictsAndProgress) {
  const auto n = static_cast<std::int64_t>(kBody.size());
  struct Case {
    const char* path;
    bool pass;
    std::int64_t lastDone;
  } cases[] = {
      {"/exact", true, n},
      {"/gzip", true, n},         // counted on the decoded bytes
      {"/longer", false, n + 1},  // stops one byte past the announced size
      {"/shorter", false, n - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = download(c.path);
    ASSERT_TRUE(o.verdict) << o.verdict.error().message();
    EXPECT_EQ(*o.verdict, c.pass);
    ASSERT_FALSE(o.reports.empty());
    EXPECT_EQ(o.reports.front(), std::make_pair(std::int64_t{0}, n));
    EXPECT_EQ(o.reports.back(), std::make_pair(c.lastDone, n));
  }
  // The right bytes with another announced digest do not pass.
  auto r = lorn::test::client().getRelease(lorn::test::background(), base + "/exact");
  ASSERT_TRUE(r);
  auto v = verifiedCopy(**r, fileno(file), n, sha256("other"), nullptr);
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

// A body of many reads and many client buffer refills: the digest must cover every byte once and
// in order, and the last report is the whole size.
TEST_F(Downloads, LongBodyIsHashedChunkByChunkInOrder) {
  std::string whole;
  for (int i = 0; i < kBigCopies; ++i) whole += kBody;
  const auto n = static_cast<std::int64_t>(whole.size());
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    auto r = lorn::test::client().getRelease(lorn::test::background(), base + "/big");
    ASSERT_TRUE(r);
    std::rewind(file);
    std::int64_t last = -1;
    auto v = verifiedCopy(**r, fileno(file), n, sha256(right ? whole : whole + "."),
                          [&](std::int64_t d, std::int64_t) { last = d; });
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, right);
    EXPECT_EQ(last, n);
  }
}

// A file that takes nothing (a full disk): the download fails with the write's error, and no
// byte is reported beyond the first (0, size).
TEST_F(Downloads, AChunkTheFileRefusesFailsAndIsNotReported) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr) << "/dev/full is missing";
  auto r = lorn::test::client().getRelease(lorn::test::background(), base + "/exact");
  ASSERT_TRUE(r);
  const auto n = static_cast<std::int64_t>(kBody.size());
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  auto v = verifiedCopy(**r, fileno(full), n, sha256(kBody),
                        [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  std::fclose(full);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ErrorKind::system) << v.error().message();
  EXPECT_TRUE(v.error().is(std::errc::no_space_on_device)) << v.error().message();
  EXPECT_NE(v.error().message().find("write"), std::string::npos) << v.error().message();
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, n}}));
}

TEST_F(Downloads, DeadlineAndCancellationEndAStalledBody) {
  auto [timed, c1] = lorn::test::background().withTimeout(600ms);
  auto t0 = std::chrono::steady_clock::now();
  auto o = download("/stall", timed);
  ASSERT_FALSE(o.verdict);
  EXPECT_EQ(o.verdict.error().kind(), ErrorKind::timeout) << o.verdict.error().message();
  EXPECT_NE(o.verdict.error().message().find("context deadline exceeded"), std::string::npos)
      << o.verdict.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(o.reports.back().first, 1000);

  auto [cancellable, cancel] = lorn::test::background().withCancel();
  std::thread later([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto o2 = download("/stall", cancellable);
  later.join();
  ASSERT_FALSE(o2.verdict);
  EXPECT_EQ(o2.verdict.error().kind(), ErrorKind::cancelled) << o2.verdict.error().message();
  EXPECT_NE(o2.verdict.error().message().find("context canceled"), std::string::npos);
}

}  // namespace
}  // namespace lorn
