// The one way out to a TLS server: resolve, connect to each address in turn, and complete a
// handshake verified by the launcher's rule, within time limits. The game's tunnels and the asset
// proxy's origin connections both start here.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace lorn::http {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A connected TCP socket (non-blocking, without Nagle's delay) and the TLS connection over it,
// handshake done. OpenSSL reads and writes the socket's descriptor itself and never raises
// SIGPIPE; the SSL object holds the descriptor's number, not the socket, so it must not be used
// once the socket is closed (the number may belong to another connection by then).
struct TlsConnection {
  boost::asio::ip::tcp::socket socket;
  SslPtr ssl;
};

// Zero: no limit of that kind.
struct DialLimits {
  // Over everything: resolving, connecting and the handshake.
  std::chrono::milliseconds total{0};
  // Over resolving and connecting.
  std::chrono::milliseconds connect{0};
  // Over the handshake, from its start.
  std::chrono::milliseconds handshake{0};
};

// "host:port", an IPv6 literal in brackets.
std::string joinHostPort(const std::string& host, unsigned short port);

// Dials host:port (host as written: a name, or an address literal without brackets) with
// settings, which carry the client rule (tls::applyClientPolicy) and must outlive the call; the
// certificate must be valid for exactly host (tls::bindToHost). The socket is made on
// socketExecutor. Must run on an executor that runs one handler at a time (a strand, or a loop of
// one thread): the limits' timer cancels the operations from there.
//
// Errors: "dial tcp HOST:PORT: <reason>" (the resolver's error, or the first address's connect
// error when every address failed) and "tls handshake with HOST:PORT: <reason>" (the
// certificate's verification error, OpenSSL's reason, or the socket's); a limit that passed
// gives the system's "timed out" as the reason, with its code.
boost::asio::awaitable<Result<TlsConnection>> dialTls(const std::string& host, unsigned short port,
                                                      SSL_CTX* settings, DialLimits limits,
                                                      boost::asio::any_io_executor socketExecutor);

}  // namespace lorn::http
