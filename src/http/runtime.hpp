// Every thread the launcher's services run on, in one object that main creates, passes down and
// joins at the end.
#pragma once

#include "base/context.hpp"
#include "http/client.hpp"
#include "http/io.hpp"
#include "http/tls.hpp"

namespace lorn::http {

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Members go in reverse order: the client's transfers and the loops' work end while the timer
  // thread still serves their contexts.
  ~Runtime() = default;

  // A root context whose deadlines this runtime serves.
  Context background() const { return timers_.background(); }
  // Servers, their connections and the reverse proxy.
  IoPool& io() { return io_; }
  // The game's tunnels: one loop of their own (see startTunnels).
  IoPool& tunnels() { return tunnels_; }
  // The one outbound HTTP client.
  Client& client() { return client_; }
  // The roots the tunnels, the proxy and the client trust.
  tls::TrustedRoots& roots() { return roots_; }

 private:
  Timers timers_;
  // Before everything that connects, so that it goes after them.
  tls::TrustedRoots roots_;
  IoPool io_;
  IoPool tunnels_{1};
  Client client_{roots_};
};

}  // namespace lorn::http
