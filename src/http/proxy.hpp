// A reverse proxy to one HTTPS origin: the request goes out with the origin's host, the answer
// comes back streamed, hop-by-hop and forwarding headers are dropped on the way. It speaks
// HTTP/1.1 to the origin over a pool of TLS connections of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "http/server.hpp"
#include "http/tls.hpp"

namespace lorn::http {

struct ProxyOptions {
  std::size_t maxIdlePerHost = 16;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(10);
  // From the end of the request to the end of the answer's header.
  std::chrono::milliseconds responseHeaderTimeout = std::chrono::seconds(30);
};

class ReverseProxy {
 public:
  // origin: "https://host:port" ("https://[::1]:port" for an IPv6 literal); nothing after it.
  // An origin that cannot be parsed makes every answer a 502 with a log line.
  // Its origin connections live on the pool's first loop; the origin's certificate is verified
  // against roots by the launcher's one rule (tls.hpp). roots must outlive the proxy.
  static std::shared_ptr<ReverseProxy> create(IoPool& pool, tls::TrustedRoots& roots,
                                              std::string_view origin, ProxyOptions options = {});
  ~ReverseProxy();

  // Forwards the exchange's request and streams the answer back. The player gets 502 with an
  // empty body when the origin fails before its answer's header; a failure inside the body resets
  // the player's connection.
  asio::awaitable<void> serve(Exchange& ex);

  // Idle connections held now; for tests.
  std::size_t idleConnections() const;

 private:
  struct Impl;
  explicit ReverseProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lorn::http
