#include "http/content.hpp"

#include <gtest/gtest.h>

namespace lorn {
namespace {

using http::ByteRange;

std::string show(const Result<std::vector<ByteRange>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const auto& x : *r) s += std::to_string(x.start) + "+" + std::to_string(x.length) + " ";
  return s;
}

TEST(Range, ParseTable) {
  struct Case {
    const char* header;
    std::uint64_t size;
    const char* want;
  } cases[] = {
      {"", 10, ""},
      {"bytes=0-4", 10, "0+5 "},
      {"bytes=5-", 10, "5+5 "},
      {"bytes=-3", 10, "7+3 "},
      {"bytes=-30", 10, "0+10 "},
      {"bytes=8-100", 10, "8+2 "},
      {"bytes= 0-0 , 2-3", 10, "0+1 2+2 "},
      {"bytes=0-1,,", 10, "0+2 "},
      {"bytes=10-", 10, "error: invalid range: failed to overlap"},
      {"bytes=10-20,30-", 10, "error: invalid range: failed to overlap"},
      {"bytes=10-20,0-0", 10, "0+1 "},
      {"bytes=-0", 10, "error: invalid range: failed to overlap"},
      // A suffix of non-zero length is satisfiable by an empty representation: sent whole.
      {"bytes=-1", 0, ""},
      {"bytes=-1,-0", 0, ""},
      {"bytes=0-0", 0, "error: invalid range: failed to overlap"},
      {"bytes=5-4", 10, "error: invalid range"},
      {"bytes=a-4", 10, "error: invalid range"},
      {"bytes=4", 10, "error: invalid range"},
      {"bytes=--4", 10, "error: invalid range"},
      {"bytes=1-+4", 10, "error: invalid range"},
      // Units are case-insensitive; an unknown one is ignored (the whole is sent).
      {"Bytes=0-4", 10, "0+5 "},
      {"BYTES=2-3", 10, "2+2 "},
      {"items=0-4", 10, ""},
      {"items=anything", 10, ""},
      {"bytes 0-4", 10, "error: invalid range"},
      // Numbers past 2^64 - 1: a last position that far is the end, a suffix that long the whole,
      // a first position that far lies past any representation.
      {"bytes=0-18446744073709551616", 10, "0+10 "},
      {"bytes=3-99999999999999999999", 10, "3+7 "},
      {"bytes=-99999999999999999999", 10, "0+10 "},
      {"bytes=99999999999999999999-", 10, "error: invalid range: failed to overlap"},
      {"bytes=18446744073709551615-", 10, "error: invalid range: failed to overlap"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(http::parseRange(c.header, c.size)), c.want) << c.header;
}

TEST(ContentType, ExtensionsAndSniffing) {
  EXPECT_EQ(http::contentTypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::contentTypeByExtension("launcher.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::contentTypeByExtension("a/title-heavy.woff2"), "font/woff2");
  EXPECT_EQ(http::contentTypeByExtension("interface-400.ttf"), "font/ttf");
  EXPECT_EQ(http::contentTypeByExtension("play.webp"), "image/webp");
  EXPECT_EQ(http::contentTypeByExtension("noext"), "");
  EXPECT_EQ(http::contentTypeByExtension("dir.d/noext"), "");
  auto sniff = [](std::string_view s) { return http::sniffContentType({s.data(), s.size()}); };
  EXPECT_EQ(sniff("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniff("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(sniff(std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(sniff("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniff(std::string_view("FWS\x0a\x01\x00", 6)), "application/octet-stream");
  EXPECT_EQ(sniff(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace lorn
