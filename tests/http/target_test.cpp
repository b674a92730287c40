#include "http/target.hpp"

#include <gtest/gtest.h>

namespace lorn::http {
namespace {

TEST(Target, Forms) {
  struct Case {
    std::string_view in;
    std::optional<Target> want;
  } cases[] = {
      {"/a%20b?x=%41", Target{.raw = "/a%20b?x=%41", .path = "/a b", .query = "x=%41"}},
      {"/a%2Fb", Target{.raw = "/a%2Fb", .path = "/a/b"}},
      {"/%41%42", Target{.raw = "/%41%42", .path = "/AB"}},
      {"*", Target{.raw = "*", .path = "*"}},
      // Absolute form: the scheme in any case, the authority kept for the Host check.
      {"HTTP://Host:8/p?q",
       Target{.raw = "/p?q", .path = "/p", .query = "q", .authority = "Host:8"}},
      {"https://h", Target{.raw = "/", .path = "/", .authority = "h"}},
      {"http://h?q=1", Target{.raw = "/?q=1", .path = "/", .query = "q=1", .authority = "h"}},
      // Malformed escapes, other schemes and forms a server does not route.
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/a%", std::nullopt},
      {"ftp://h/p", std::nullopt},
      {"h\xc3\xa9ttp://h/p", std::nullopt},
      {"a/b", std::nullopt},
      {"host:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseTarget(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->raw, c.want->raw) << c.in;
    EXPECT_EQ(got->path, c.want->path) << c.in;
    EXPECT_EQ(got->query, c.want->query) << c.in;
    EXPECT_EQ(got->authority, c.want->authority) << c.in;
  }
}

TEST(Target, PercentDecodeKeepsBytesAsTheyAre) {
  EXPECT_EQ(percentDecode("plain"), "plain");
  EXPECT_EQ(percentDecode("%00%ff%C3%A9"), std::string("\0\xff\xc3\xa9", 4));
  EXPECT_EQ(percentDecode("%g0"), std::nullopt);
}

}  // namespace
}  // namespace lorn::http
