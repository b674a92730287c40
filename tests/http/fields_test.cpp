/*
 * Table-driven checks of two header-value helpers: one turns text into an optional 64-bit length,
 * the other turns a time into a fixed-width GMT date.
 */
#include "http/fields.hpp"

#include <gtest/gtest.h>

namespace lorn::http {
namespace {

// Blanks around a number are dropped, but a sign, an inner blank or an empty list element rejects
// the whole value, and list elements must agree.
TEST(Fields, ContentLength) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {" \t42 ", 42},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", 9223372036854775808u},  // past 2^63: still a length
      {"18446744073709551615", 18446744073709551615u},
      // A list of one number repeated, as Beast's parser takes it.
      {"1,1", 1},
      {"5, 5 ,5", 5},
      {"18446744073709551616", std::nullopt},  // past 2^64 - 1
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"4 2", std::nullopt},
      {"5abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1,2", std::nullopt},
      {"1,", std::nullopt},
      {",1", std::nullopt},
      {"1,,1", std::nullopt},
      {"5\r", std::nullopt},
  };
  // The quotes in the message keep the empty and blank inputs visible on failure.
  for (const auto& c : cases)
    EXPECT_EQ(parseContentLength(c.value), c.want) << '"' << c.value << '"';
}

// 784111777 is 9075 days plus 31777 seconds: 9075 leaves 3 modulo 7, so Thursday becomes Sunday,
// and the rest is 08:49:37.
TEST(Fields, HttpDate) {
  struct Case {
    std::time_t time;
    std::string_view want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHttpDate(c.time), c.want) << c.time;
}

}  // namespace
}  // namespace lorn::http
