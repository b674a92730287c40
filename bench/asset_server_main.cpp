// The asset server alone, for the benchmark: serves a pack on 127.0.0.1:port until killed.
//   asset_server_bench <pack> <port>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assets/asset_server.hpp"
#include "base/log.hpp"
#include "http/server.hpp"
#include "support/runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <pack> <port>\n", argv[0]);
    return 2;
  }
  // As in the launcher: a client that leaves in the middle of a file must cost a failed send,
  // not the process (sendfile has no per-call way to hold the signal back).
  std::signal(SIGPIPE, SIG_IGN);
  auto pack = lorn::loadAssetPack(argv[1]);
  if (!pack) {
    std::fprintf(stderr, "no pack at %s\n", argv[1]);
    return 1;
  }
  auto listener = lorn::http::Listener::listen(
      lorn::test::io(), "127.0.0.1", static_cast<unsigned short>(std::atoi(argv[2])), true);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  // Misses go to an origin that is not there; the benchmark asks only for pack entries.
  auto server =
      lorn::http::Server::create(lorn::test::io(),
                                 lorn::assetHandler(lorn::test::io(), lorn::test::runtime().roots(),
                                                    pack, "https://127.0.0.1:9"),
                                 {.headerTimeout = std::chrono::seconds(5)});
  server->serve(*listener);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
