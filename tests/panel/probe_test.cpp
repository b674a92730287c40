// The status probe against a loopback server that answers each case's document.
#include "panel/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>

#include "http/server.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;

class Probe : public testing::Test {
 protected:
  void SetUp() override {
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    url = "http://" + listener->address() + "/s/status.js";
    server = http::Server::create(lorn::test::io(),
                                  [this](http::Exchange& ex) -> http::asio::awaitable<void> {
                                    ++requests;
                                    std::string body;
                                    unsigned status;
                                    {
                                      std::lock_guard lock(mu);
                                      body = answer;
                                      status = code;
                                    }
                                    if (body == "STALL") {
                                      ex.header().set("Content-Length", "100");
                                      co_await ex.write(std::string_view("{\"Nodes\":"));
                                      co_await ex.flush();
                                      co_await ex.waitGone(lorn::test::background());
                                      co_return;
                                    }
                                    ex.writeHeader(status);
                                    co_await ex.write(body);
                                  },
                                  {});
    server->serve(listener);
  }
  void TearDown() override { server->close(); }
  void serve(std::string body, unsigned status = 200) {
    std::lock_guard lock(mu);
    answer = std::move(body);
    code = status;
  }

  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  std::string url;
  std::mutex mu;
  std::string answer;
  unsigned code = 200;
  std::atomic<int> requests{0};
};

// A document of exactly size bytes that is online only when read to its last byte: the main
// node comes after a member padded to fill the rest.
std::string paddedDocument(std::size_t size) {
  const std::string head = R"({"Pad":")";
  const std::string tail = R"(","Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL"}}}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Probe, DocumentTable) {
  const std::string normal = R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL"}}}})";
  // true or false: the document was read and said so; a kind: why no document could be read.
  // Every one but true shows as "offline".
  using Want = std::variant<bool, ErrorKind>;
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    Want want;
  } cases[] = {
      {"normal", R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL"}}}})", 200, true},
      {"lower-case members", R"({"nodes":{"main.c1":{"endpoint":{"status":"NORMAL"}}}})", 200,
       true},
      {"mixed-case members", R"({"NODES":{"main.c1":{"EndPoint":{"sTaTuS":"NORMAL"}}}})", 200,
       true},
      {"other members ignored",
       R"({"x":[1,2],"Nodes":{"b":{"Endpoint":{"Status":"DOWN"}},"main.c1":{"Endpoint":{"Status":"NORMAL","Load":3}}}})",
       200, true},
      {"trailing text", R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL"}}}} and more {)", 200,
       true},
      {"node name case", R"({"Nodes":{"Main.C1":{"Endpoint":{"Status":"NORMAL"}}}})", 200, false},
      {"only other nodes", R"({"Nodes":{"main.c2":{"Endpoint":{"Status":"NORMAL"}}}})", 200, false},
      {"status lower case", R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"normal"}}}})", 200,
       false},
      {"status trailing blank", R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL "}}}})", 200,
       false},
      {"status a number", R"({"Nodes":{"main.c1":{"Endpoint":{"Status":1}}}})", 200,
       ErrorKind::format},
      {"wrong type elsewhere",
       R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL"}},"b":{"Endpoint":[]}}})", 200,
       ErrorKind::format},
      {"nodes an array", R"({"Nodes":[]})", 200, ErrorKind::format},
      {"null nodes", R"({"Nodes":null})", 200, false},
      {"no endpoint", R"({"Nodes":{"main.c1":{}}})", 200, false},
      {"not json", "<html>maintenance</html>", 200, ErrorKind::format},
      {"cut short", R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL")", 200,
       ErrorKind::format},
      {"empty", "", 200, ErrorKind::format},
      {"503", R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL"}}}})", 503,
       ErrorKind::http_status},
      // Only the first kStatusDocumentLimit bytes are read.
      {"document of the limit's size", paddedDocument(kStatusDocumentLimit), 200, true},
      {"document one byte past the limit", paddedDocument(kStatusDocumentLimit + 1), 200,
       ErrorKind::size},
      {"text past the limit after a document",
       normal + std::string(kStatusDocumentLimit, ' ') + "{", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.body, c.status);
    const Result<bool> got = probeStatus(lorn::test::background(), lorn::test::client(), url);
    if (const bool* online = std::get_if<bool>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *online);
    } else {
      ASSERT_FALSE(got) << "read as " << *got;
      EXPECT_EQ(got.error().kind(), std::get<ErrorKind>(c.want)) << got.error().message();
    }
  }
}

TEST_F(Probe, NoAnswerWithinFiveSecondsIsOffline) {
  serve("STALL");
  auto t0 = std::chrono::steady_clock::now();
  const Result<bool> got = probeStatus(lorn::test::background(), lorn::test::client(), url);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got) << "read as " << *got;
  EXPECT_EQ(got.error().kind(), ErrorKind::timeout) << got.error().message();
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 7s);
}

TEST_F(Probe, FirstProbeAtOnceAndTheLoopEndsWithTheRootContext) {
  serve(R"({"Nodes":{"main.c1":{"Endpoint":{"Status":"NORMAL"}}}})");
  auto [root, cancel] = lorn::test::background().withCancel();
  auto p = std::make_shared<Panel>(root, nullptr, UpdatePaths{}, PanelServices{});
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    probe(*p, lorn::test::client(), url);
    ended = true;
  });
  for (int i = 0; i < 200 && p->snapshot().connection != ConnectionState::online; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p->snapshot().connection, ConnectionState::online);
  EXPECT_EQ(requests.load(), 1);
  cancel();
  loop.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(requests.load(), 1) << "no second probe before 15 s";
}

}  // namespace
}  // namespace lorn
