// The JSON decoding rules that manifests and the status document share.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace lorn::json {
namespace {

TEST(Json, NamesMatchUnderCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool match;
  } cases[] = {
      {"sha256", "SHA256", true},
      {"Size", "size", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // Kelvin sign folds to k
      {"\xC5\xBF"
       "ize",
       "size", true},  // long s folds to s
      {"siz", "size", false},
      {"size ", "size", false},
      {"s\xC3\xAFze", "size", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
  }
}

TEST(Json, FieldsAreStrictAboutTypes) {
  auto doc = *decodeFirst(
      R"({"i": 7, "neg": -3, "f": 1.0, "e": 1e3, "s": "7", "n": null, "big": 18446744073709551615,
          "b": true})",
      4096);
  std::int64_t i = 42;
  EXPECT_TRUE(field(doc, "I", i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(field(doc, "neg", i));
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(field(doc, "n", i));  // null leaves the field alone
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(field(doc, "absent", i));
  EXPECT_EQ(i, -3);
  for (const char* bad : {"f", "e", "s", "big", "b"}) EXPECT_FALSE(field(doc, bad, i)) << bad;
  std::uint64_t u = 0;
  EXPECT_FALSE(field(doc, "neg", u));
  EXPECT_TRUE(field(doc, "big", u));
  EXPECT_EQ(u, 18446744073709551615u);
  std::uint16_t small = 0;
  EXPECT_FALSE(field(doc, "big", small));
  std::string s;
  EXPECT_FALSE(field(doc, "i", s));
  EXPECT_TRUE(field(doc, "S", s));
  EXPECT_EQ(s, "7");
  bool b = false;
  EXPECT_TRUE(field(doc, "b", b));
  EXPECT_TRUE(b);
}

TEST(Json, OnlyTheFirstValueWithinTheLimitIsRead) {
  std::size_t consumed = 0;
  std::string text = R"({"a": 1} {"b": )";
  ReadFn read = [&](std::span<char> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), text.size() - consumed);
    std::copy_n(text.data() + consumed, n, out.data());
    consumed += n;
    return n;
  };
  auto v = decodeFirst(read, 4096);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);

  // Why a document was refused: one that would end past the limit is too long, not malformed.
  auto refusal = [](Result<Value> r) -> std::optional<ErrorKind> {
    if (r) return std::nullopt;
    return r.error().kind();
  };
  EXPECT_TRUE(decodeFirst(R"({"a": 1})", 8));
  EXPECT_EQ(refusal(decodeFirst(R"({"a": 1})", 7)), ErrorKind::size);
  EXPECT_EQ(refusal(decodeFirst("[1,", 3)), ErrorKind::size);
  EXPECT_EQ(refusal(decodeFirst("", 10)), ErrorKind::format);
  EXPECT_EQ(refusal(decodeFirst("[1,", 10)), ErrorKind::format);
  EXPECT_EQ(refusal(decodeFirst("[1,]", 10)), ErrorKind::format);

  // A read error before the value ends is that error.
  ReadFn broken = [](std::span<char>) -> Result<std::size_t> {
    return fail(ErrorKind::closed, "connection reset");
  };
  auto e = decodeFirst(broken, 10);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::closed);
  EXPECT_EQ(e.error().message(), "connection reset");

  EXPECT_TRUE(expectObject(nullptr, "r"));
  EXPECT_FALSE(expectObject(Value::array(), "r"));
}

TEST(Json, EncodeHtmlSafe) {
  Value ordered = Value::object();
  ordered["z"] = 1;
  ordered["a"] = Value::array({true, nullptr, -2, 1.5, "x", Value::object()});
  Value escapedKey = Value::object();
  escapedKey["</k>"] = "";
  struct Case {
    Value value;
    std::string_view want;
  } cases[] = {
      // Members in the order they were set, not sorted.
      {ordered, R"({"z":1,"a":[true,null,-2,1.5,"x",{}]})"},
      {escapedKey, R"({"\u003c/k\u003e":""})"},
      {Value::array(), "[]"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\\n\r\t\b\f\x01\x1f\x7f", R"("\\\n\r\t\b\f\u0001\u001f)"
                                   "\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // Invalid UTF-8, a byte at a time: stray and truncated bytes, overlong forms, surrogates,
      // code points past U+10FFFF.
      {"ok\xFF\xC3 \xE2\x82", R"("ok\ufffd\ufffd \ufffd\ufffd")"},
      {"\xC0\xAF\xED\xA0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeHtmlSafe(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace lorn::json
