#include "address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorn::window_host {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string want;  // the canonical address, or the error text
  bool ok;
};

const std::string kPrefix = "/0123456789abcdef0123456789abcdef0123456789abcdef/";

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"no argument", {}, "missing launcher address", false},
      {"two arguments",
       {"http://127.0.0.1:1/", "http://127.0.0.1:1/"},
       "missing launcher address",
       false},
      {"two arguments, second empty",
       {"http://127.0.0.1:1/", ""},
       "missing launcher address",
       false},
      {"empty argument", {""}, "invalid local launcher address", false},

      {"launcher's own address",
       {"http://127.0.0.1:49152" + kPrefix},
       "http://127.0.0.1:49152" + kPrefix,
       true},
      {"scheme in upper case is lowered",
       {"HTTP://127.0.0.1:8080/x/"},
       "http://127.0.0.1:8080/x/",
       true},
      {"mixed-case scheme", {"hTtP://127.0.0.1:8080/"}, "http://127.0.0.1:8080/", true},
      {"port beyond any real port",
       {"http://127.0.0.1:99999999999999999999/"},
       "http://127.0.0.1:99999999999999999999/",
       true},
      {"port with leading zeros", {"http://127.0.0.1:0080/"}, "http://127.0.0.1:0080/", true},
      {"no path", {"http://127.0.0.1:5"}, "http://127.0.0.1:5", true},
      {"user information, path, query, fragment",
       {"http://user:pw@127.0.0.1:1/a/b?x=1&y=%2F#frag/ment?"},
       "http://user:pw@127.0.0.1:1/a/b?x=1&y=%2F#frag/ment?",
       true},
      {"@ inside user information", {"http://a@b@127.0.0.1:1/"}, "http://a%40b@127.0.0.1:1/", true},
      {"empty query and fragment are kept",
       {"http://127.0.0.1:1/?#"},
       "http://127.0.0.1:1/?#",
       true},
      {"host written with an escape", {"http://127.0.0.%31:7/"}, "http://127.0.0.1:7/", true},
      {"unsafe characters encoded, escapes kept",
       {"http://127.0.0.1:1/a b\\c\"%41?q=<1>%zz#f g"},
       "http://127.0.0.1:1/a%20b%5Cc%22%41?q=%3C1%3E%25zz#f%20g",
       true},
      {"non-ASCII path encoded",
       {"http://127.0.0.1:1/\xd0\xbe"},
       "http://127.0.0.1:1/%D0%BE",
       true},

      {"host localhost", {"http://localhost:1/"}, "invalid local launcher address", false},
      {"scheme https", {"https://127.0.0.1:1/"}, "invalid local launcher address", false},
      {"scheme with a suffix", {"httpx://127.0.0.1:1/"}, "invalid local launcher address", false},
      {"no port", {"http://127.0.0.1/"}, "invalid local launcher address", false},
      {"colon without digits", {"http://127.0.0.1:/"}, "invalid local launcher address", false},
      {"non-digit in port", {"http://127.0.0.1:8o8o/"}, "invalid local launcher address", false},
      {"signed port", {"http://127.0.0.1:+80/"}, "invalid local launcher address", false},
      {"two ports", {"http://127.0.0.1:80:90/"}, "invalid local launcher address", false},
      {"other loopback address", {"http://127.0.0.2:1/"}, "invalid local launcher address", false},
      {"loopback with a trailing dot",
       {"http://127.0.0.1.:1/"},
       "invalid local launcher address",
       false},
      {"IPv6 loopback", {"http://[::1]:1/"}, "invalid local launcher address", false},
      {"loopback only in user information",
       {"http://127.0.0.1:1@evil.example:80/"},
       "invalid local launcher address",
       false},
      {"backslash before @",
       {"http://evil.example\\@127.0.0.1:1/"},
       "invalid local launcher address",
       false},
      {"no authority", {"http:127.0.0.1:1/"}, "invalid local launcher address", false},
      {"empty authority", {"http:///127.0.0.1:1/"}, "invalid local launcher address", false},
      {"no scheme", {"//127.0.0.1:1/"}, "invalid local launcher address", false},
      {"bare host and port", {"127.0.0.1:1"}, "invalid local launcher address", false},
      {"leading blank", {" http://127.0.0.1:1/"}, "invalid local launcher address", false},
      {"control character", {"http://127.0.0.1:1/\n"}, "invalid local launcher address", false},
      {"broken escape in path", {"http://127.0.0.1:1/%4"}, "invalid local launcher address", false},
      {"broken escape in host", {"http://127.0.0.%3:1/"}, "invalid local launcher address", false},
      {"broken escape in fragment",
       {"http://127.0.0.1:1/#%g0"},
       "invalid local launcher address",
       false},
      {"unclosed IP literal", {"http://[::1:1/"}, "invalid local launcher address", false},
  };
  return table;
}

TEST(AddressCheck, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    const auto got = checkLauncherAddress(args);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

// The canonical form is what the window loads; checking it again must accept it unchanged, or
// the window would show a different page than the one that was checked.
TEST(AddressCheck, CanonicalFormIsStable) {
  for (const Case& c : cases()) {
    if (!c.ok) continue;
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    const std::string once = *checkLauncherAddress(args);
    const std::vector<std::string_view> again{once};
    const auto twice = checkLauncherAddress(again);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, once);
  }
}

}  // namespace
}  // namespace lorn::window_host
