#include "http/response_writer.hpp"

#include <gtest/gtest.h>

namespace lorn::http {
namespace {

TEST(ResponseWriter, CompleteContentLength) {
  struct Case {
    unsigned status;
    bool head;
    bool framed;
    std::uint64_t written;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {200, false, false, 5, 5},
      {404, false, false, 0, 0},  // an empty body is still a body: the client must not wait
      // HEAD: the length of the body it would have had, if the handler wrote it.
      {200, true, false, 5, 5},
      {200, true, false, 0, std::nullopt},
      // Statuses that never carry a body, whatever was written.
      {100, false, false, 3, std::nullopt},
      {101, false, false, 0, std::nullopt},
      {199, false, false, 0, std::nullopt},
      {204, false, false, 3, std::nullopt},
      {304, false, false, 3, std::nullopt},
      {205, false, false, 0, 0},
      // The handler's own framing stands.
      {200, false, true, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completeContentLength(c.status, c.head, c.framed, c.written), c.want)
        << c.status << " head=" << c.head << " framed=" << c.framed << " written=" << c.written;
  }
}

TEST(ResponseWriter, Framing) {
  struct Case {
    std::string_view name;
    FramingFacts facts;
    bool chunked;
    bool close;
  } cases[] = {
      {"streamed 1.1", {}, true, false},
      {"streamed 1.0", {.version = 10}, false, true},
      {"streamed with length", {.hasLength = true}, false, false},
      {"1.0 with length", {.hasLength = true, .version = 10}, false, false},
      {"complete", {.complete = true}, false, false},
      {"complete 1.0", {.complete = true, .version = 10}, false, false},
      {"no body", {.withBody = false}, false, false},
      {"no body 1.0", {.withBody = false, .version = 10}, false, false},
      {"client closes", {.keepAlive = false}, true, true},
      {"stopping", {.complete = true, .stopping = true}, false, true},
      {"body left unread", {.complete = true, .bodyUnread = true}, false, true},
      {"body left unread, streamed", {.bodyUnread = true}, true, true},
  };
  for (const auto& c : cases) {
    const Framing got = responseFraming(c.facts);
    EXPECT_EQ(got.chunked, c.chunked) << c.name;
    EXPECT_EQ(got.close, c.close) << c.name;
  }
}

}  // namespace
}  // namespace lorn::http
