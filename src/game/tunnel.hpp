// Server tunnels: every connection accepted on a game port is carried, byte for byte, over TLS to
// the same port of the game server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/io.hpp"
#include "http/listener.hpp"
#include "http/tls.hpp"

namespace lorn::game {

// Where a tunnel leads: the host as written (a name, or an address literal without brackets) and
// the port. The certificate must be valid for exactly that host.
struct TunnelTarget {
  std::string host;
  unsigned short port = 0;
};

// The game server's port of the same number.
TunnelTarget gameTunnelTarget(unsigned short port);

// One time limit over resolving, connecting and the TLS handshake.
inline constexpr std::chrono::seconds tunnelDialLimit{10};

// Starts the accept loop of a game port on the listener's loop and returns at once. Every accepted
// connection is forwarded to the game server's port of that number, on a strand of the tunnels'
// pool, over TLS verified against roots (which must outlive the tunnels). Failed accepts are
// retried after a backoff; closing the listener ends the loop, tunnels already open carry on.
// At most tunnelLimit() tunnels of a port are open at once: a connection past that is closed as
// soon as it is accepted, and the log says so.
//
// Tunnels want a pool of their own, of one loop (Runtime::tunnels). On a pool of several loops
// every completion may wake another thread and continue there, so a round trip through the tunnel
// paid for several thread hand-offs; on one thread the message that woke it is decrypted,
// encrypted and sent on without leaving it. The game opens few connections that carry little, so
// one thread is plenty; a strand per tunnel still keeps each tunnel's work in order.
void startTunnels(http::IoPool& tunnels, http::tls::TrustedRoots& roots,
                  std::shared_ptr<http::Listener> listener, unsigned short port);
// The same towards another target.
void startTunnels(http::IoPool& tunnels, http::tls::TrustedRoots& roots,
                  std::shared_ptr<http::Listener> listener, TunnelTarget target);

// Tunnels one port carries at once: 256, or http::defaultConnectionLimit() where that is lower.
// The game holds a few connections per port; each tunnel holds two descriptors, a TLS connection
// to the game server and about 35 KB while idle.
std::size_t tunnelLimit();

// The accept loop itself; must run on the listener's acceptor executor. maxTunnels zero:
// tunnelLimit().
boost::asio::awaitable<void> acceptTunnels(std::shared_ptr<http::Listener> listener,
                                           TunnelTarget target, http::IoPool& tunnels,
                                           http::tls::TrustedRoots& roots,
                                           std::size_t maxTunnels = 0);

// Carries one local connection to the target until both directions have ended. A failed dial or
// handshake is logged as "Server <port>: <error>" and closes the local connection. Must run on
// the local socket's executor, which has to be a strand.
boost::asio::awaitable<void> forward(boost::asio::ip::tcp::socket local, TunnelTarget target,
                                     http::tls::TrustedRoots& roots);

}  // namespace lorn::game
