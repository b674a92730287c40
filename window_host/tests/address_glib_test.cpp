// Cross-check against GLib's URL parser, an independent reading of the same grammar: every address
// the check lets through must name 127.0.0.1 and the same port for it too.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address.hpp"

namespace lorn::window_host {
namespace {

TEST(AddressCheck, AcceptedAddressesMeanTheSameToGlib) {
  const std::vector<std::string> inputs = {
      "http://127.0.0.1:49152/0123456789abcdef0123456789abcdef0123456789abcdef/",
      "HTTP://127.0.0.1:8080/x/",
      "http://user:pw@127.0.0.1:1/a/b?x=1&y=%2F#frag/ment?",
      "http://a@b@127.0.0.1:1/",
      "http://127.0.0.%31:7/",
      "http://127.0.0.1:1/a b\\c\"%41?q=<1>%zz#f g",
      "http://127.0.0.1:1/@evil.example/",
      "http://127.0.0.1:1/?@evil.example:80/",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const std::vector<std::string_view> args{input};
    const auto canonical = checkLauncherAddress(args);
    ASSERT_TRUE(canonical.has_value()) << canonical.error();
    GError* error = nullptr;
    GUri* uri = g_uri_parse(canonical->c_str(), G_URI_FLAGS_NONE, &error);
    ASSERT_NE(uri, nullptr) << *canonical << ": " << error->message;
    EXPECT_STREQ(g_uri_get_scheme(uri), "http");
    EXPECT_STREQ(g_uri_get_host(uri), "127.0.0.1");
    const std::string port = canonical->substr(canonical->find("127.0.0.1:") + 10);
    EXPECT_EQ(g_uri_get_port(uri), std::stoi(port));
    g_uri_unref(uri);
  }
}

}  // namespace
}  // namespace lorn::window_host
