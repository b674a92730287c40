// A plain HTTP server on a loopback port that answers by path the ways a release host can: the
// release body exactly, too long, too short, gzip-encoded, many times over, stalled after its
// first bytes, redirected, or just a status ("/404"). It records each request's path and
// Accept-Encoding, so tests see what the shared client asked for.
#pragma once

#include <boost/beast/http/field.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "support/bytes.hpp"
#include "support/runtime.hpp"

namespace lorn::test::release {

// The release body: 100 000 bytes of a pattern.
inline const std::string kBody = [] {
  std::string s;
  for (int i = 0; s.size() < 100000; ++i) s += std::to_string(i) + ",";
  s.resize(100000);
  return s;
}();

// "/big": several times the client's per-transfer buffer, so that the server must be paused and
// resumed while the reader lags.
inline constexpr int kBigCopies = 64;

struct Server {
  Server() {
    listener = *http::Listener::listen(io(), "127.0.0.1", 0);
    base = "http://" + listener->address();
    server = http::Server::create(
        io(),
        [this](http::Exchange& ex) -> http::asio::awaitable<void> {
          const std::string path = ex.path();
          {
            std::lock_guard lock(mu);
            encodings.push_back(std::string(ex.requestHeader()["Accept-Encoding"]));
            paths.push_back(path);
          }
          if (path == "/exact") {
            ex.header().set("Content-Length", std::to_string(kBody.size()));
            co_await ex.write(kBody);
          } else if (path == "/longer") {
            co_await ex.write(kBody + "X" + std::string(500000, 'Y'));
          } else if (path == "/shorter") {
            co_await ex.write(std::string_view(kBody).substr(0, kBody.size() - 1));
          } else if (path == "/redirect") {
            ex.header().set("Location", "/exact");
            ex.writeHeader(301);
          } else if (path == "/gzip") {
            ex.header().set("Content-Encoding", "gzip");
            co_await ex.write(gzip(kBody));
          } else if (path == "/big") {
            ex.header().set("Content-Length", std::to_string(kBigCopies * kBody.size()));
            for (int i = 0; i < kBigCopies; ++i) co_await ex.write(kBody);
          } else if (path == "/stall") {
            ex.header().set("Content-Length", std::to_string(kBody.size()));
            co_await ex.write(std::string_view(kBody).substr(0, 1000));
            co_await ex.flush();
            co_await ex.waitGone(background());
          } else {
            ex.writeHeader(static_cast<unsigned>(std::stoi(path.substr(1))));
          }
        },
        {});
    server->serve(listener);
  }
  ~Server() { server->close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  std::string base;  // "http://127.0.0.1:port"
  std::mutex mu;
  std::vector<std::string> encodings;
  std::vector<std::string> paths;
};

}  // namespace lorn::test::release
