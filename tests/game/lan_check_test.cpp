// The "lan.swf" check against loopback servers: where it follows a redirect, and that the
// connection it holds open during the game is never handed to a child.
#include "game/lan_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "support/descriptors.hpp"
#include "support/runtime.hpp"
#include "support/tls_origin.hpp"

namespace lorn {
namespace {

// A movie longer than the three bytes the check reads, so that its transfer stays open.
const std::string kMovie = "FWS" + std::string(1 << 20, 'm');

// A plain HTTP game server behind the tunnel, recording the paths asked for.
class GameServer {
 public:
  GameServer() {
    listener_ = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    server_ =
        http::Server::create(lorn::test::io(),
                             [this](http::Exchange& ex) -> http::asio::awaitable<void> {
                               {
                                 std::lock_guard lock(mu_);
                                 paths_.push_back(ex.path());
                               }
                               if (ex.path() == "/moved") {
                                 ex.header().set("Location", redirectTo);
                                 ex.writeHeader(302);
                               } else if (ex.path() == "/lan.swf") {
                                 ex.header().set("Content-Length", std::to_string(kMovie.size()));
                                 co_await ex.write(kMovie);
                               } else {
                                 ex.writeHeader(404);
                               }
                             },
                             {});
    server_->serve(listener_);
  }
  ~GameServer() { server_->close(); }

  std::string url(const std::string& path) const { return "http://" + listener_->address() + path; }
  unsigned short port() const { return test::portOf(listener_->address()); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  std::string redirectTo;  // where "/moved" sends the client; set before the first request

 private:
  std::shared_ptr<http::Listener> listener_;
  std::shared_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// The check's first request goes to the local tunnel in plain HTTP, but a redirect from the game
// server is followed only to HTTPS: to plain HTTP it would leave the tunnel's protection for a
// network where anyone can answer in the server's name.
TEST(LanCheck, RedirectsOnlyToHttps) {
  test::TestCa ca;
  test::TlsOrigin secure(
      ca.certFile, ca.keyFile, [](test::SslStream& s, const test::OriginRequest&) {
        return test::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nFWS");
      });
  GameServer plain;

  GameServer toHttp;
  toHttp.redirectTo = plain.url("/lan.swf");
  auto r = checkGameServer(lorn::test::background(), lorn::test::client(), toHttp.url("/moved"));
  EXPECT_FALSE(r) << "followed to plain HTTP";
  if (!r) {
    EXPECT_EQ(r.error().kind(), ErrorKind::protocol) << r.error().message();
    EXPECT_TRUE(
        r.error().message().starts_with("game server: Get \"" + toHttp.url("/moved") + "\": "))
        << r.error().message();
  }
  EXPECT_EQ(plain.paths(), std::vector<std::string>{});
  EXPECT_EQ(toHttp.paths(), std::vector<std::string>{"/moved"});

  // Whether the server's certificate is then trusted is the TLS layer's business; the redirect
  // itself was taken.
  GameServer toHttps;
  toHttps.redirectTo = secure.origin() + "/lan.swf";
  r = checkGameServer(lorn::test::background(), lorn::test::client(), toHttps.url("/moved"));
  EXPECT_GE(secure.connections(), 1) << "the redirect to HTTPS was not followed";
}

// The projector starts while the check's response is held; it must not inherit the connection.
TEST(LanCheck, HeldConnectionIsCloseOnExec) {
  GameServer game;
  auto held = checkGameServer(lorn::test::background(), lorn::test::client(), game.url("/lan.swf"));
  ASSERT_TRUE(held) << held.error().message();
  const auto fds = test::connectionsTo(game.port());
  ASSERT_FALSE(fds.empty()) << "the check holds no connection";
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
}

}  // namespace
}  // namespace lorn
