// The process's one outbound HTTP client (libcurl). One multi handle driven by one thread of its
// own gives every caller connection reuse and HTTP/2; callers on any thread hand it requests and
// read the body on their own thread, with back-pressure, so nothing holds a whole body in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace lorn::http {

namespace tls {
class TrustedRoots;
}

struct ClientRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Whether a proxy named by the environment may carry the request.
  bool useProxy = true;
  // The longest wait for the response's header, and then for each read of the body; zero for no
  // limit but the context's. A wait that runs out fails as stalled (the reader sees it only once
  // the body held so far is read, so a paused transfer never counts as a stalled one).
  std::chrono::milliseconds idleLimit{0};
};

class Response {
 public:
  struct State;
  explicit Response(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Closes the body: a transfer still running is stopped.
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  long status() const;
  // The final response's status line after the protocol, as the server wrote it ("404 Not Found").
  std::string statusText() const;
  // The announced length, -1 when none (or when the body arrives gzip-decoded).
  std::int64_t contentLength() const;
  // True when the client decoded a gzip transfer encoding.
  bool decoded() const;
  // The first value of a response header (case-insensitive name), empty when absent.
  std::string header(std::string_view name) const;
  // Up to out.size() bytes; 0 at the end of the body. Errors include the context's end.
  Result<std::size_t> read(std::span<char> out);
  // The idle limit of the request (see ClientRequest) for the reads from now on.
  void setIdleLimit(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<State> state_;
};

// The one client of the process, made by the runtime. Its thread runs from construction until
// destruction, which ends every transfer still running; responses must not outlive it.
class Client {
 public:
  // Verifies servers by the launcher's one rule (tls.hpp), trusting roots, which must outlive it.
  explicit Client(tls::TrustedRoots& roots);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a GET bound to ctx and returns once the final response's header has arrived.
  Result<std::unique_ptr<Response>> get(const Context& ctx, const ClientRequest& request);

  // A GET with no extra headers that accepts only status 200; any other status is "HTTP %d".
  Result<std::unique_ptr<Response>> getRelease(const Context& ctx, const std::string& url);

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace lorn::http
