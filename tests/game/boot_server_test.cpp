// The boot server over a real loopback socket: its two exact routes for every method, their
// headers, and the header time limit.
#include "game/boot_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/raw_http.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
using test::Connection;

// Exercises the boot server through real HTTP requests to a loopback port, so routing, headers and
// timing are checked as a client sees them. Each test builds its own fixture, which loads the
// movie, opens a listener and starts a server on it, so no rate carries over between tests. The
// cell is shared with the running server: a test offers a rate on one side and reads it back from
// /rate on the other. Most requests go through the fixture's send; the tests that care about
// connection reuse or an unfinished header write raw bytes on a Connection instead.
struct BootServerFixture {
  BootServerFixture() {
    auto movieBytes = bootMovie();
    if (!movieBytes) throw std::runtime_error(movieBytes.error().message());
    movie.assign(reinterpret_cast<const char*>(movieBytes->data()), movieBytes->size());
    // Port 0 lets the system pick a free port; send reads the real one back from the listener.
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    server = startBootServer(lorn::test::io(), listener, cell, *movieBytes);
  }
  ~BootServerFixture() {
    server->close();
    listener->close();
  }
  test::Response send(const std::string& method, const std::string& target,
                      const std::string& extra = "") {
    return test::request(listener->port(), method, target, listener->address(), extra);
  }

  // Member initializers run before the constructor body, so the cell exists by the time
  // startBootServer receives it.
  std::shared_ptr<RateCell> cell = std::make_shared<RateCell>();
  std::string movie;
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
};

TEST(BootServer, ServesTheEmbeddedCompressedMovie) {
  BootServerFixture f;
  // Stops the test here if the movie is too short, as the checks below index up to byte 3.
  ASSERT_GT(f.movie.size(), 8u);
  EXPECT_EQ(f.movie.substr(0, 3), "CWS");
  EXPECT_EQ(static_cast<unsigned char>(f.movie[3]), 42) << "SWF version";
}

TEST(BootServer, RoutesTable) {
  BootServerFixture f;
  // Differs from the 60 served when nothing was offered, so the rate rows prove that the cell's
  // value reaches the response.
  f.cell->offer(144);
  struct Case {
    std::string method;
    std::string target;
    std::string extra;  // request headers and body
    std::string route;  // "movie", "rate" or "404"
  };
  const std::vector<Case> cases = {
      {"GET", "/boot.swf", "", "movie"},
      {"POST", "/boot.swf", "Content-Length: 3\r\n\r\nabc", "movie"},
      {"PUT", "/boot.swf", "", "movie"},
      {"GET", "/boot.swf?nativeDisplay=1&hz=60&fpsCheck=1", "", "movie"},
      {"GET", "/boot.swf?", "", "movie"},
      // No content serving here: ranges and conditionals change nothing.
      {"GET", "/boot.swf", "Range: bytes=0-9\r\n", "movie"},
      {"GET", "/boot.swf",
       "If-None-Match: *\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", "movie"},
      {"GET", "/rate", "", "rate"},
      {"POST", "/rate", "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", "rate"},
      {"DELETE", "/rate", "", "rate"},
      {"GET", "/rate?x=1", "", "rate"},
      {"GET", "/%72ate", "", "rate"},  // the path is matched after decoding
      {"GET", "/boot", "", "404"},
      {"GET", "/rate/", "", "404"},
      {"GET", "/boot.swf/", "", "404"},
      {"GET", "/Rate", "", "404"},
      {"GET", "//rate", "", "404"},
      {"GET", "/", "", "404"},
      {"POST", "/ratex", "", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = f.send(c.method, c.target, c.extra);
    if (c.route == "movie") {
      // A range that was honoured would give 206, and a matching conditional 304.
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.get("Content-Type"), "application/x-shockwave-flash");
      EXPECT_EQ(r.get("Cache-Control"), "no-store");
      // The full size holds for the Range row too, where bytes 0-9 would make it 10.
      EXPECT_EQ(r.get("Content-Length"), std::to_string(f.movie.size()));
      EXPECT_FALSE(r.has("Content-Range"));
      EXPECT_FALSE(r.has("Accept-Ranges"));
      EXPECT_FALSE(r.has("ETag"));
      EXPECT_FALSE(r.has("Last-Modified"));
      // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary movie.
      EXPECT_TRUE(r.body == f.movie) << "the movie's bytes, unchanged";
    } else if (c.route == "rate") {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.get("Cache-Control"), "no-store");
      EXPECT_EQ(r.body, "144");
    } else {
      // Any route text other than "movie" or "rate" lands here, so a misspelt row is checked as a
      // 404.
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.has("Cache-Control"));
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST(BootServer, HeadGetsTheHeadersWithoutBody) {
  BootServerFixture f;
  // The literals become std::string here, which lets the loop concatenate them and compare them by
  // content.
  for (const std::string target : {"/boot.swf", "/rate"}) {
    SCOPED_TRACE(target);
    Connection c(f.listener->port());
    c.send("HEAD " + target + " HTTP/1.1\r\nHost: " + f.listener->address() + "\r\n\r\n");
    auto head = c.readResponse(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.get("Cache-Control"), "no-store");
    // With nothing offered the rate body is "60", hence 2 bytes; HEAD announces the length GET
    // would have.
    EXPECT_EQ(head.get("Content-Length"), target == "/rate" ? "2" : std::to_string(f.movie.size()));
    // The same connection answers a GET next: nothing of a body was sent after the HEAD header.
    c.send("GET /rate HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Stray body bytes would arrive ahead of this status line and spoil the read.
    auto next = c.readResponse();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "60");
  }
}

TEST(BootServer, RateFollowsTheCell) {
  BootServerFixture f;
  EXPECT_EQ(f.send("GET", "/rate").body, "60");
  f.cell->offer(1000);
  EXPECT_EQ(f.send("GET", "/rate").body, "1000");
  f.cell->offer(0);  // a failed measurement changes nothing
  // Still 1000, not back to 60: a zero neither overwrites nor resets the last good rate.
  EXPECT_EQ(f.send("GET", "/rate").body, "1000");
  // A lower rate replaces a higher one, so the cell keeps the latest offer and not the maximum.
  f.cell->offer(10);
  EXPECT_EQ(f.send("GET", "/rate").body, "10");
}

TEST(BootServer, IncompleteHeaderIsDroppedAfterThreeSeconds) {
  BootServerFixture f;
  Connection slow(f.listener->port());
  // The empty line that ends a header is missing, so the server keeps waiting for more.
  slow.send("GET /rate HTTP/1.1\r\nHost: x\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.closedWithin(2500ms));
  // This wait starts after the first 2.5 s, so a drop at 3 s comes about half a second into it.
  EXPECT_TRUE(slow.closedWithin(3s));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The clock starts after the send, when the server may already be counting, so the bound sits
  // 100 ms under three seconds.
  EXPECT_GT(took, 2900ms);
  EXPECT_LT(took, 5s);
  // Other clients are served meanwhile and after.
  EXPECT_EQ(f.send("GET", "/rate").body, "60");
}

}  // namespace
}  // namespace lorn
