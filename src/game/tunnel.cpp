#include "game/tunnel.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scope_exit.hpp"
#include "http/tls.hpp"
#include "lorn/config.hpp"

namespace lorn::game {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// A local read of this size becomes four full TLS records, so one wake-up moves a lot of bytes.
constexpr std::size_t copyBufferSize = 64 * 1024;
// Each way of the memory pipe between OpenSSL and the server socket holds the records of a whole
// copy buffer, so that they leave in one send.
constexpr std::size_t wireBufferSize = 72 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string joinHostPort(const std::string& host, unsigned short port) {
  std::string joined = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return joined + ":" + std::to_string(port);
}

// Settings made fresh for every connection, by the launcher's client rule; the roots are shared.
// Every handshake is a full one: nothing is kept to resume from.
Result<SslCtxPtr> tunnelSettings(http::tls::TrustedRoots& roots) {
  SslCtxPtr settings(SSL_CTX_new(TLS_client_method()));
  if (!settings) return fail(http::tls::sslError("tls settings"));
  if (auto applied = http::tls::applyClientPolicy(settings.get(), roots, "tls settings");
      !applied) {
    return fail(applied.error());
  }
  SSL_CTX_set_session_cache_mode(settings.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(settings.get(), SSL_OP_NO_TICKET);
  return settings;
}

// One tunnelled connection. Both copy tasks and the dial timer hold it; all of them run on the
// local socket's strand, so no two threads ever touch the SSL object or a socket at once.
//
// OpenSSL speaks to a memory pipe (a BIO pair), and the tunnel moves bytes between the pipe's far
// end and the server socket with plain non-blocking system calls: a message costs one receive
// and one send each way, and the only asynchronous operations are the waits for readiness.
// Completions posted for operations that finished at once would hand the tunnel from one I/O
// thread to the other for every message, which costs more than the copying itself.
struct Tunnel {
  Tunnel(tcp::socket localSocket, SslCtxPtr tlsSettings, SslPtr tlsConnection, BioPtr wireEnd)
      : local(std::move(localSocket)),
        resolver(local.get_executor()),
        timer(local.get_executor()),
        received(local.get_executor()),
        remote(local.get_executor()),
        settings(std::move(tlsSettings)),
        ssl(std::move(tlsConnection)),
        wire(std::move(wireEnd)) {}

  // Hands what OpenSSL has written to the server socket without waiting. False when the socket
  // has failed; pending() tells whether bytes are left for a writable socket.
  bool sendWire() {
    while (BIO_ctrl_pending(wire.get()) > 0) {
      char* data = nullptr;
      const int size = BIO_nread0(wire.get(), &data);
      if (size <= 0) break;
      boost::system::error_code ec;
      const std::size_t sent =
          remote.write_some(asio::buffer(data, static_cast<std::size_t>(size)), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
      if (ec) {
        wireError = ec;
        return false;
      }
      BIO_nread(wire.get(), &data, static_cast<int>(sent));
    }
    return true;
  }
  bool pending() const { return BIO_ctrl_pending(wire.get()) > 0; }

  // Sends everything OpenSSL has written, waiting for the socket as often as needed. The other
  // direction may flush at the same time: each send takes from the head of the one pipe, so the
  // bytes leave in order whoever sends them.
  asio::awaitable<bool> flushWire() {
    for (;;) {
      if (!sendWire()) co_return false;
      if (!pending()) co_return true;
      auto [ec] = co_await remote.async_wait(tcp::socket::wait_write, noThrow);
      if (ec) {
        wireError = ec;
        co_return false;
      }
    }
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
      sendWire();
    }
    remote.close(ignored);
  }

  // Destroyed in reverse: the TLS connection closes before the local one.
  tcp::socket local;
  tcp::resolver resolver;
  asio::steady_timer timer;
  // Cancelled, and the count raised, whenever the server-to-game direction took in bytes.
  asio::steady_timer received;
  std::uint64_t receivedRounds = 0;
  tcp::socket remote;
  SslCtxPtr settings;
  SslPtr ssl;
  BioPtr wire;  // our end of the pipe; OpenSSL owns its own end

  bool dialing = false;
  bool timedOut = false;
  bool handshakeDone = false;
  bool closeNotifySent = false;
  bool writing = false;                 // game bytes are on their way to the server
  boost::system::error_code wireError;  // why the last send to the server failed
};

Result<std::shared_ptr<Tunnel>> makeTunnel(tcp::socket& local, http::tls::TrustedRoots& roots) {
  auto settings = tunnelSettings(roots);
  if (!settings) return fail(settings.error());
  SslPtr ssl(SSL_new(settings->get()));
  if (!ssl) return fail(http::tls::sslError("tls settings"));
  BIO* inner = nullptr;
  BIO* outer = nullptr;
  if (BIO_new_bio_pair(&inner, wireBufferSize, &outer, wireBufferSize) != 1) {
    return fail(http::tls::sslError("tls settings"));
  }
  BioPtr wire(outer);
  SSL_set_bio(ssl.get(), inner, inner);  // one reference, taken over by the SSL object
  SSL_set_connect_state(ssl.get());
  return std::make_shared<Tunnel>(std::move(local), std::move(*settings), std::move(ssl),
                                  std::move(wire));
}

// Takes what the server sent into the pipe towards OpenSSL. The error of the socket when it
// failed or the server closed it.
asio::awaitable<boost::system::error_code> receiveWire(Tunnel& t) {
  char* space = nullptr;
  const int room = BIO_nwrite0(t.wire.get(), &space);
  if (room <= 0) co_return asio::error::no_buffer_space;
  auto [ec, n] = co_await t.remote.async_read_some(
      asio::buffer(space, static_cast<std::size_t>(room)), noThrow);
  if (n > 0) {
    BIO_nwrite(t.wire.get(), &space, static_cast<int>(n));
    co_return boost::system::error_code{};
  }
  co_return ec ? ec : asio::error::eof;
}

// Resolves, connects and completes the handshake, all within tunnelDialLimit.
asio::awaitable<Result<void>> dial(std::shared_ptr<Tunnel> t, const TunnelTarget& target) {
  const std::string address = joinHostPort(target.host, target.port);
  t->dialing = true;
  t->timer.expires_after(tunnelDialLimit);
  t->timer.async_wait([t](boost::system::error_code ec) {
    if (ec || !t->dialing) return;
    // Closing the socket ends a pending connect or handshake wait; a resolve ends by its cancel.
    t->timedOut = true;
    t->resolver.cancel();
    boost::system::error_code ignored;
    t->remote.close(ignored);
  });
  ScopeExit endDial([&] {
    t->dialing = false;
    t->timer.cancel();
  });
  auto failure = [&](std::string_view what, boost::system::error_code ec) {
    std::error_code code =
        t->timedOut ? std::make_error_code(std::errc::timed_out) : static_cast<std::error_code>(ec);
    return Error::fromSystem(code, std::string(what) + " " + address);
  };

  auto [resolveError, endpoints] = co_await t->resolver.async_resolve(
      target.host, std::to_string(target.port), tcp::resolver::numeric_service, noThrow);
  if (resolveError || t->timedOut) co_return fail(failure("dial tcp", resolveError));

  // Each address in turn, as the resolver ordered them; the first error is the one reported.
  boost::system::error_code connectError = asio::error::host_not_found;
  boost::system::error_code firstError;
  for (const auto& entry : endpoints) {
    if (t->timedOut) break;
    connectError = http::openSocket(t->remote, entry.endpoint().protocol());
    if (!connectError) {
      std::tie(connectError) = co_await t->remote.async_connect(entry.endpoint(), noThrow);
    }
    if (!connectError) break;
    if (!firstError) firstError = connectError;
  }
  if (connectError || t->timedOut) {
    co_return fail(failure("dial tcp", firstError ? firstError : connectError));
  }
  boost::system::error_code ignored;
  t->remote.set_option(tcp::no_delay(true), ignored);
  t->remote.non_blocking(true, ignored);
  if (ignored) co_return fail(failure("dial tcp", ignored));

  if (auto bound = http::tls::bindToHost(t->ssl.get(), target.host); !bound) {
    co_return fail(bound.error().wrap("tls handshake with " + address));
  }
  for (;;) {
    ERR_clear_error();
    const int done = SSL_do_handshake(t->ssl.get());
    const int why = done == 1 ? SSL_ERROR_NONE : SSL_get_error(t->ssl.get(), done);
    // OpenSSL's error queue belongs to this thread; the waits below may resume on another.
    std::optional<Error> refused;
    if (done != 1 && why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      const long verify = SSL_get_verify_result(t->ssl.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        refused = Error("tls handshake with " + address +
                        ": certificate verify failed: " + X509_verify_cert_error_string(verify));
      } else {
        refused = http::tls::sslError("tls handshake with " + address);
      }
    }
    // Whatever the handshake wrote goes out first, also the alert that refuses the server.
    const bool sent = co_await t->flushWire();
    if (t->timedOut) co_return fail(failure("tls handshake with", {}));
    if (refused) co_return fail(std::move(*refused));
    if (!sent) co_return fail(failure("tls handshake with", t->wireError));
    if (done == 1) break;
    if (why == SSL_ERROR_WANT_READ) {
      auto received = co_await receiveWire(*t);
      if (received || t->timedOut) co_return fail(failure("tls handshake with", received));
    }
  }
  t->handshakeDone = true;
  co_return Result<void>{};
}

// Writes one whole piece of game data to the server.
asio::awaitable<bool> writeTls(Tunnel& t, const char* data, std::size_t size) {
  t.writing = true;
  ScopeExit done([&] { t.writing = false; });
  while (size > 0) {
    // A retry after a full pipe must repeat the same arguments, which it does: nothing moved.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    const std::uint64_t receivedBefore = t.receivedRounds;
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
      if (!co_await t.flushWire()) co_return false;
      continue;
    }
    if (why != SSL_ERROR_WANT_READ) co_return false;
    // The server renegotiates: the write waits for records that the other direction receives
    // and decrypts, so it sleeps until that direction has taken in more.
    if (!co_await t.flushWire()) co_return false;
    if (t.receivedRounds == receivedBefore) {
      t.received.expires_at(asio::steady_timer::time_point::max());
      co_await t.received.async_wait(noThrow);
    }
    if (!t.remote.is_open()) co_return false;
  }
  co_return co_await t.flushWire();
}

// Writes all of data to the game's side.
asio::awaitable<bool> writeLocal(Tunnel& t, const char* data, std::size_t size) {
  while (size > 0) {
    boost::system::error_code ec;
    const std::size_t n = t.local.write_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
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
  std::vector<char> buffer(copyBufferSize);
  for (;;) {
    auto [readError, n] = co_await t->local.async_read_some(asio::buffer(buffer), noThrow);
    if (n > 0 && !co_await writeTls(*t, buffer.data(), n)) break;
    if (readError) break;
  }
  if (!t->handshakeDone || t->closeNotifySent || !t->remote.is_open()) co_return;
  t->closeNotifySent = true;
  SSL_shutdown(t->ssl.get());  // the first call only writes the alert; it never reads
  ERR_clear_error();
  co_await t->flushWire();
}

// Server to game, in forward's own task. When it ends, the tunnel ends: local first, then TLS,
// which also ends the other direction if it still runs.
asio::awaitable<void> serverToGame(std::shared_ptr<Tunnel> t) {
  std::vector<char> buffer(copyBufferSize);
  for (;;) {
    // Everything that has arrived is decrypted before the game gets it in one write.
    std::size_t have = 0;
    int why = SSL_ERROR_NONE;
    while (have < buffer.size()) {
      ERR_clear_error();
      const int n =
          SSL_read(t->ssl.get(), buffer.data() + have, static_cast<int>(buffer.size() - have));
      if (n <= 0) {
        why = SSL_get_error(t->ssl.get(), n);
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    ERR_clear_error();
    // Reading may have produced records of its own (the answer to a key update). They go out
    // now if the socket takes them; a writable wait here could stall the reading the server
    // waits for, and the next round or the other direction's flush sends what is left.
    if (t->pending() && !t->sendWire()) break;
    if (have > 0 && !co_await writeLocal(*t, buffer.data(), have)) break;
    if (why == SSL_ERROR_NONE) continue;  // the buffer filled; more may be decrypted already
    if (why == SSL_ERROR_WANT_WRITE) {
      if (!co_await t->flushWire()) break;
      continue;
    }
    // Close-notify, a TLS error or a broken connection end this direction.
    if (why != SSL_ERROR_WANT_READ) break;
    if (co_await receiveWire(*t)) break;
    ++t->receivedRounds;
    t->received.cancel();
  }
  t->received.cancel();
  boost::system::error_code ignored;
  t->local.close(ignored);
  t->closeTls();
}

}  // namespace

TunnelTarget gameTunnelTarget(unsigned short port) {
  return TunnelTarget{std::string(config::gameHost), port};
}

asio::awaitable<void> forward(tcp::socket local, TunnelTarget target,
                              http::tls::TrustedRoots& roots) {
  auto made = makeTunnel(local, roots);
  if (!made) {
    logLine("Server " + std::to_string(target.port) + ": " + made.error().message());
    co_return;  // local closes with its owner
  }
  std::shared_ptr<Tunnel> t = std::move(*made);
  boost::system::error_code ignored;
  t->local.set_option(tcp::no_delay(true), ignored);
  t->local.non_blocking(true, ignored);

  auto dialed = co_await dial(t, target);
  if (!dialed) {
    logLine("Server " + std::to_string(target.port) + ": " + dialed.error().message());
    t->local.close(ignored);
    co_return;
  }
  // Both directions run as operations on this strand; forward ends only when both have.
  co_await (serverToGame(t) && gameToServer(t));
}

asio::awaitable<void> acceptTunnels(std::shared_ptr<http::Listener> listener, TunnelTarget target,
                                    http::IoPool& tunnels, http::tls::TrustedRoots& roots) {
  const std::string prefix = "Server " + std::to_string(target.port) + ": ";
  for (;;) {
    // Passing failures (out of descriptors while the game holds many connections) are retried
    // inside; a port that stopped accepting would stay dead for the rest of the game. Only a
    // closed listener ends the loop.
    auto accepted = co_await listener->accept(asio::make_strand(tunnels.next()), prefix);
    if (!accepted) co_return;
    tcp::socket socket(std::move(*accepted));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, forward(std::move(socket), target, roots), asio::detached);
  }
}

void startTunnels(http::IoPool& tunnels, http::tls::TrustedRoots& roots,
                  std::shared_ptr<http::Listener> listener, TunnelTarget target) {
  auto executor = listener->acceptor().get_executor();
  asio::co_spawn(executor, acceptTunnels(std::move(listener), std::move(target), tunnels, roots),
                 asio::detached);
}

void startTunnels(http::IoPool& tunnels, http::tls::TrustedRoots& roots,
                  std::shared_ptr<http::Listener> listener, unsigned short port) {
  startTunnels(tunnels, roots, std::move(listener), gameTunnelTarget(port));
}

}  // namespace lorn::game
