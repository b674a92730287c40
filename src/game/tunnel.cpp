#include "game/tunnel.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/scope_exit.hpp"
#include "http/dial.hpp"
#include "http/session_group.hpp"
#include "http/tls.hpp"
#include "lorn/config.hpp"

namespace lorn::game {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// A local read of this size becomes four full TLS records, so one wake-up moves a lot of bytes.
// Each direction holds its buffer only while bytes move: an idle tunnel holds none.
constexpr std::size_t copyBufferSize = 64 * 1024;

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Every tunnel of the process, so that the memory a crowd of them leaves goes back once they are
// gone.
CrowdMemory& tunnelMemory() {
  static CrowdMemory* const memory = new CrowdMemory();  // tunnels may end during exit
  return *memory;
}
// Every dial in progress: a handshake needs several times what an open tunnel keeps, and what a
// burst of them freed lies between the tunnels' own allocations, where it would stay resident.
CrowdMemory& dialMemory() {
  static CrowdMemory* const memory = new CrowdMemory();
  return *memory;
}

// One tunnelled connection. Both copy tasks hold it; they run on the local socket's strand, so no
// two threads ever touch the SSL object or a socket at once.
//
// OpenSSL reads and writes the server socket itself (non-blocking), so a message costs one
// receive and one send each way, and the only asynchronous operations are the waits for
// readiness. Completions posted for operations that finished at once would hand the tunnel from
// one I/O thread to the other for every message, which costs more than the copying itself.
//
// The SSL object keeps the socket's descriptor number, not the socket: once remote is closed the
// number may belong to another connection, so every call on the SSL object that can touch the
// socket first checks that remote is still open.
struct Tunnel {
  explicit Tunnel(tcp::socket localSocket)
      : local(std::move(localSocket)),
        received(local.get_executor()),
        remote(local.get_executor()) {}

  // Waits until the server socket is ready for what OpenSSL asked for (SSL_ERROR_WANT_READ or
  // SSL_ERROR_WANT_WRITE). False when the wait failed or the socket was closed.
  asio::awaitable<bool> waitFor(int want) {
    auto [ec] = co_await remote.async_wait(
        want == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, noThrow);
    co_return !ec && remote.is_open();
  }

  // Sends close-notify if none went out yet and no write is under way (an alert must not wait
  // behind a record the server may never take), without waiting for a full send buffer; then
  // closes.
  void closeTls() {
    boost::system::error_code ignored;
    if (handshakeDone && !closeNotifySent && !writing && remote.is_open()) {
      closeNotifySent = true;
      SSL_shutdown(ssl.get());  // the first call only writes the alert; it never reads
      ERR_clear_error();
    }
    remote.close(ignored);
  }

  // Destroyed in reverse: the TLS connection goes before the sockets.
  tcp::socket local;
  // Cancelled, and the count raised, whenever the server-to-game direction took in bytes.
  asio::steady_timer received;
  std::uint64_t receivedRounds = 0;
  tcp::socket remote;
  http::SslPtr ssl;

  bool handshakeDone = false;
  bool closeNotifySent = false;
  bool writing = false;  // game bytes are on their way to the server
};

// Resolves, connects and completes the handshake, all within tunnelDialLimit, counted among the
// dials in progress.
asio::awaitable<Result<http::TlsConnection>> dial(const TunnelTarget& target, SSL_CTX* settings,
                                                  asio::any_io_executor executor) {
  dialMemory().opened();
  ScopeExit ended([] { dialMemory().closed(); });
  co_return co_await http::dialTls(target.host, target.port, settings,
                                   http::DialLimits{.total = tunnelDialLimit}, executor);
}

// Writes one whole piece of game data to the server.
asio::awaitable<bool> writeTls(Tunnel& t, const char* data, std::size_t size) {
  t.writing = true;
  ScopeExit done([&] { t.writing = false; });
  // Sleeps until the server-to-game direction has taken in more than it had at `before`.
  auto awaitReceived = [&t](std::uint64_t before) -> asio::awaitable<void> {
    if (t.receivedRounds == before) {
      t.received.expires_at(asio::steady_timer::time_point::max());
      co_await t.received.async_wait(noThrow);
    }
  };
  while (size > 0) {
    if (!t.remote.is_open()) co_return false;
    const std::uint64_t receivedBefore = t.receivedRounds;
    // While the server renegotiates, the handshake is left to the other direction's reads: a
    // write that drove it would meet the server's data where it expects handshake records, and
    // OpenSSL would end the connection with an "unexpected message" alert.
    if (SSL_in_init(t.ssl.get())) {
      co_await awaitReceived(receivedBefore);
      continue;
    }
    // A retry after a full socket must repeat the same arguments, which it does: nothing moved.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    ERR_clear_error();
    const int n = SSL_write(t.ssl.get(), data, chunk);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    const int why = SSL_get_error(t.ssl.get(), n);
    ERR_clear_error();
    if (why == SSL_ERROR_WANT_WRITE) {
      const bool ready = co_await t.waitFor(why);
      if (!ready) co_return false;
      continue;
    }
    if (why != SSL_ERROR_WANT_READ) co_return false;
    // The server renegotiates: the write waits for records that the other direction receives
    // and decrypts, so it sleeps until that direction has taken in more.
    co_await awaitReceived(receivedBefore);
  }
  co_return true;
}

// Writes all of data to the game's side.
asio::awaitable<bool> writeLocal(Tunnel& t, const char* data, std::size_t size) {
  while (size > 0) {
    boost::system::error_code ec;
    const std::size_t n = t.local.write_some(asio::buffer(data, size), ec);
    if (wouldBlock(ec)) {
      std::tie(ec) = co_await t.local.async_wait(tcp::socket::wait_write, noThrow);
      if (ec) co_return false;
      continue;
    }
    if (ec) co_return false;
    data += n;
    size -= n;
  }
  co_return true;
}

// Game to server, the second task. Its end tells the server that no more data comes, while the
// server's data can still flow the other way.
asio::awaitable<void> gameToServer(std::shared_ptr<Tunnel> t) {
  bool ended = false;
  while (!ended) {
    auto [waitError] = co_await t->local.async_wait(tcp::socket::wait_read, noThrow);
    if (waitError) break;
    const auto buffer = std::make_unique_for_overwrite<char[]>(copyBufferSize);
    for (;;) {
      boost::system::error_code readError;
      const std::size_t n =
          t->local.read_some(asio::buffer(buffer.get(), copyBufferSize), readError);
      if (n > 0) {
        const bool sent = co_await writeTls(*t, buffer.get(), n);
        if (!sent) ended = true;
      }
      if (ended || wouldBlock(readError)) break;
      if (readError) {
        ended = true;  // the game closed its side, or its socket failed
        break;
      }
    }
  }
  if (!t->handshakeDone || t->closeNotifySent || !t->remote.is_open()) co_return;
  t->closeNotifySent = true;
  for (;;) {
    // The first call writes the alert, a repeat only what of it the socket did not take; neither
    // reads.
    const int done = SSL_shutdown(t->ssl.get());
    const int why = done < 0 ? SSL_get_error(t->ssl.get(), done) : SSL_ERROR_NONE;
    ERR_clear_error();
    if (why != SSL_ERROR_WANT_WRITE) break;
    const bool ready = co_await t->waitFor(why);
    if (!ready) break;
  }
}

// Server to game, in forward's own task. When it ends, the tunnel ends: local first, then TLS,
// which also ends the other direction if it still runs.
asio::awaitable<void> serverToGame(std::shared_ptr<Tunnel> t) {
  std::unique_ptr<char[]> buffer;
  // What OpenSSL read ahead during the handshake is decrypted at once; otherwise the first
  // bytes are waited for without a buffer.
  bool waitForServer = SSL_has_pending(t->ssl.get()) == 0;
  while (t->remote.is_open()) {
    if (waitForServer) {
      // An idle tunnel holds no buffer: neither this one nor OpenSSL's record buffers, which it
      // keeps after messages that carry no data (the session tickets that servers send after
      // the handshake), and which cost 16 KiB. None is in use with nothing pending.
      buffer.reset();
      if (SSL_has_pending(t->ssl.get()) == 0) SSL_free_buffers(t->ssl.get());
      const bool ready = co_await t->waitFor(SSL_ERROR_WANT_READ);
      if (!ready) break;
      ++t->receivedRounds;
      t->received.cancel();
      waitForServer = false;
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(copyBufferSize);
    // Everything that has arrived is decrypted before the game gets it in one write.
    std::size_t have = 0;
    int why = SSL_ERROR_NONE;
    while (have < copyBufferSize) {
      ERR_clear_error();
      const int n =
          SSL_read(t->ssl.get(), buffer.get() + have, static_cast<int>(copyBufferSize - have));
      if (n <= 0) {
        why = SSL_get_error(t->ssl.get(), n);
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    ERR_clear_error();
    // A renegotiation may have moved on within these reads, without a wait: a write held back
    // by it looks again.
    ++t->receivedRounds;
    t->received.cancel();
    if (have > 0) {
      const bool written = co_await writeLocal(*t, buffer.get(), have);
      if (!written) break;
    }
    if (why == SSL_ERROR_NONE) continue;  // the buffer filled; more may be decrypted already
    // Reading may have to write records of its own (the answer to a key update).
    if (why == SSL_ERROR_WANT_WRITE) {
      const bool ready = co_await t->waitFor(why);
      if (!ready) break;
      continue;
    }
    // Close-notify, a TLS error or a broken connection end this direction.
    if (why != SSL_ERROR_WANT_READ) break;
    waitForServer = true;
  }
  t->received.cancel();
  boost::system::error_code ignored;
  t->local.close(ignored);
  t->closeTls();
}

asio::awaitable<void> forwardCounted(tcp::socket local, TunnelTarget target,
                                     http::tls::TrustedRoots& roots) {
  // Counted among the process's tunnels, so that what a crowd of them leaves goes back.
  tunnelMemory().opened();
  ScopeExit counted([] { tunnelMemory().closed(); });
  co_await forward(std::move(local), std::move(target), roots);
}

}  // namespace

std::size_t tunnelLimit() { return std::min<std::size_t>(256, http::defaultConnectionLimit()); }

TunnelTarget gameTunnelTarget(unsigned short port) {
  return TunnelTarget{std::string(config::gameHost), port};
}

asio::awaitable<void> forward(tcp::socket local, TunnelTarget target,
                              http::tls::TrustedRoots& roots) {
  auto settings = roots.sharedClientSettings("tls settings");
  if (!settings) {
    logLine("Server " + std::to_string(target.port) + ": " + settings.error().message());
    co_return;  // local closes with its owner
  }
  auto t = std::make_shared<Tunnel>(std::move(local));
  boost::system::error_code ignored;
  t->local.set_option(tcp::no_delay(true), ignored);
  t->local.non_blocking(true, ignored);

  auto dialed = co_await dial(target, settings->get(), t->local.get_executor());
  if (!dialed) {
    logLine("Server " + std::to_string(target.port) + ": " + dialed.error().message());
    t->local.close(ignored);
    co_return;
  }
  t->remote = std::move(dialed->socket);
  t->ssl = std::move(dialed->ssl);
  t->handshakeDone = true;
  // Both directions run as operations on this strand; forward ends only when both have.
  co_await (serverToGame(t) && gameToServer(t));
}

asio::awaitable<void> acceptTunnels(std::shared_ptr<http::Listener> listener, TunnelTarget target,
                                    http::IoPool& tunnels, http::tls::TrustedRoots& roots,
                                    std::size_t maxTunnels) {
  const std::string prefix = "Server " + std::to_string(target.port) + ": ";
  const std::size_t max = maxTunnels > 0 ? maxTunnels : tunnelLimit();
  // The port's tunnels: how many are open is how many the group still holds. They outlive the
  // loop; the group's state is theirs as much as the loop's.
  http::SessionGroup open;
  // Connections closed at the limit since it was last reached.
  std::uint64_t refused = 0;
  for (;;) {
    // Passing failures (out of descriptors while the game holds many connections) are retried
    // inside; a port that stopped accepting would stay dead for the rest of the game. Only a
    // closed listener ends the loop.
    auto accepted = co_await listener->accept(asio::make_strand(tunnels.next()), prefix);
    if (!accepted) co_return;
    tcp::socket socket(std::move(*accepted));
    if (open.size() >= max) {
      // The game opens a handful; a crowd this size is somebody else's, and each tunnel would
      // cost the game server a TLS connection too. Said once when it starts, and with a count
      // once a tunnel is open again.
      if (refused++ == 0) {
        logLine(prefix + std::to_string(max) +
                " tunnels open, the most allowed; closing connections past it");
      }
      continue;  // the socket closes here
    }
    if (refused > 0) {
      logLine(prefix + std::to_string(refused) + " connection" +
              (refused == 1 ? " was" : "s were") + " closed at the tunnel limit");
      refused = 0;
    }
    auto executor = socket.get_executor();
    open.spawn(executor, forwardCounted(std::move(socket), target, roots), prefix + "tunnel");
  }
}

void startTunnels(http::IoPool& tunnels, http::tls::TrustedRoots& roots,
                  std::shared_ptr<http::Listener> listener, TunnelTarget target) {
  auto executor = listener->acceptor().get_executor();
  const std::string what = "Server " + std::to_string(target.port) + ": accept loop";
  http::spawn(executor, acceptTunnels(std::move(listener), std::move(target), tunnels, roots),
              what);
}

void startTunnels(http::IoPool& tunnels, http::tls::TrustedRoots& roots,
                  std::shared_ptr<http::Listener> listener, unsigned short port) {
  startTunnels(tunnels, roots, std::move(listener), gameTunnelTarget(port));
}

}  // namespace lorn::game
