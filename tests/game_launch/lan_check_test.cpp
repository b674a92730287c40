// The "lan.swf" check against loopback servers: what it accepts, and that the connection it holds
// open during the game is never handed to a child.
#include "game/lan_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "support/descriptors.hpp"

namespace lorn {
namespace {

// A movie longer than the three bytes the check reads, so that its transfer stays open.
const std::string kMovie = "FWS" + std::string(1 << 20, 'm');

// A plain HTTP game server behind the tunnel, recording the paths asked for.
class GameServer {
 public:
  GameServer() {
    listener_ = *http::Listener::listen("127.0.0.1", 0);
    server_ = http::Server::create(
        [this](http::Exchange& ex) -> http::asio::awaitable<void> {
          {
            std::lock_guard lock(mu_);
            paths_.push_back(ex.path());
          }
          if (ex.path() == "/lan.swf") {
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

 private:
  std::shared_ptr<http::Listener> listener_;
  std::shared_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// The projector starts while the check's response is held; it must not inherit the connection.
TEST(LanCheck, HeldConnectionIsCloseOnExec) {
  GameServer game;
  auto held = checkGameServer(game.url("/lan.swf"));
  ASSERT_TRUE(held) << held.error().message();
  const auto fds = test::connectionsTo(game.port());
  ASSERT_FALSE(fds.empty()) << "the check holds no connection";
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
}

}  // namespace
}  // namespace lorn
