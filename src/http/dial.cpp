#include "http/dial.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <tuple>

#include "http/io.hpp"
#include "http/listener.hpp"
#include "http/tls.hpp"

namespace lorn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the server has gone; a
// library must not rely on its program ignoring the signal. This one sends with MSG_NOSIGNAL (on
// macOS, which has no such flag, the socket carries SO_NOSIGPIPE instead) and is otherwise the
// socket BIO's behaviour that the record layer relies on: retry flags on a full or empty socket,
// and the end of the stream remembered for BIO_eof, which tells a truncated stream from an error.
int descriptorOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int socketWrite(BIO* bio, const char* data, int size) {
  int flags = 0;
#ifdef MSG_NOSIGNAL
  flags = MSG_NOSIGNAL;
#endif
  const ssize_t n = ::send(descriptorOf(bio), data, static_cast<std::size_t>(size), flags);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socketRead(BIO* bio, char* out, int size) {
  const ssize_t n = ::recv(descriptorOf(bio), out, static_cast<std::size_t>(size), 0);
  BIO_clear_retry_flags(bio);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long socketControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lorn socket");
    if (m == nullptr || BIO_meth_set_write(m, socketWrite) != 1 ||
        BIO_meth_set_read(m, socketRead) != 1 || BIO_meth_set_ctrl(m, socketControl) != 1 ||
        BIO_meth_set_create(m, socketCreate) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// A BIO on the descriptor, which it never closes; null when OpenSSL has no memory.
BIO* socketBio(int fd) {
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds limit) {
  return limit.count() > 0 ? from + limit : Clock::time_point::max();
}

// The resolver does not hear cancellation signals; cancelling it ends its pending resolve.
asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> resolve(
    tcp::resolver& resolver, const std::string& host, unsigned short port) {
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  }
  auto resolved = co_await resolver.async_resolve(host, std::to_string(port),
                                                  tcp::resolver::numeric_service, noThrow);
  if (slot.is_connected()) slot.clear();
  co_return resolved;
}

// Resolves and connects to each address in turn, as the resolver ordered them; the first error
// is the one reported.
asio::awaitable<boost::system::error_code> connect(tcp::socket& socket, const std::string& host,
                                                   unsigned short port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolveError, endpoints] = co_await resolve(resolver, host, port);
  if (resolveError) co_return resolveError;
  boost::system::error_code connectError = asio::error::host_not_found;
  boost::system::error_code firstError;
  for (const auto& entry : endpoints) {
    connectError = openSocket(socket, entry.endpoint().protocol());
    if (!connectError) {
      std::tie(connectError) = co_await socket.async_connect(entry.endpoint(), noThrow);
    }
    if (!connectError) co_return connectError;
    if (!firstError) firstError = connectError;
    // Cancelled: the limit has passed, no other address is tried.
    if (connectError == asio::error::operation_aborted) break;
  }
  co_return firstError ? firstError : connectError;
}

// The handshake's outcome: empty when done, else the error to report.
// A step's failure from the system's code: its own kind where the code has a plain one (timed
// out, refused, reset), else the step's, since a code that says no more than "it failed" is a
// failure of the step itself.
Error stepError(ErrorKind step, std::error_code code, std::string what) {
  ErrorKind kind = kindOf(code);
  if (kind == ErrorKind::system) kind = step;
  return Error::fromSystem(kind, code, std::move(what));
}

using HandshakeResult = std::optional<Error>;

asio::awaitable<HandshakeResult> handshake(tcp::socket& socket, SSL* ssl,
                                           const std::string& address) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int done = SSL_do_handshake(ssl);
    const int sysError = errno;
    if (done == 1) co_return std::nullopt;
    const int why = SSL_get_error(ssl, done);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      // OpenSSL's error queue belongs to this thread; the wait may resume on another.
      ERR_clear_error();
      auto [waitError] = co_await socket.async_wait(
          why == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, noThrow);
      if (waitError)
        co_return stepError(ErrorKind::tls, waitError, "tls handshake with " + address);
      continue;
    }
    // Refused: OpenSSL has already sent the alert that says why, where the socket took it.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      co_return Error(ErrorKind::tls,
                      "tls handshake with " + address +
                          ": certificate verify failed: " + X509_verify_cert_error_string(verify));
    }
    // A broken connection leaves OpenSSL's queue empty and says why in errno.
    if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sysError != 0) {
      co_return stepError(ErrorKind::tls, std::error_code(sysError, std::system_category()),
                          "tls handshake with " + address);
    }
    co_return tls::sslError("tls handshake with " + address);
  }
}

}  // namespace

std::string joinHostPort(const std::string& host, unsigned short port) {
  std::string joined = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return joined + ":" + std::to_string(port);
}

asio::awaitable<Result<TlsConnection>> dialTls(const std::string& host, unsigned short port,
                                               SSL_CTX* settings, DialLimits limits,
                                               asio::any_io_executor socketExecutor) {
  const std::string address = joinHostPort(host, port);
  const auto start = Clock::now();
  const auto overall = after(start, limits.total);
  const auto timedOut = [&](std::string_view what) {
    return Error::fromSystem(ErrorKind::timeout, std::make_error_code(std::errc::timed_out),
                             std::string(what) + " " + address);
  };
  // The socket stays open until the dial is given up, also when a limit cancelled a step, so
  // that its number cannot pass to another connection under the SSL object meanwhile.
  tcp::socket socket(socketExecutor);

  const auto connected = co_await withDeadline(connect(socket, host, port),
                                               std::min(overall, after(start, limits.connect)));
  if (!connected) co_return fail(timedOut("dial tcp"));
  if (*connected) co_return fail(stepError(ErrorKind::dial, *connected, "dial tcp " + address));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (ignored) co_return fail(stepError(ErrorKind::dial, ignored, "dial tcp " + address));

  const auto handshakeDeadline = std::min(overall, after(Clock::now(), limits.handshake));
  SslPtr ssl(SSL_new(settings));
  BIO* bio = ssl ? socketBio(socket.native_handle()) : nullptr;
  if (!bio) co_return fail(tls::sslError("tls handshake with " + address));
  SSL_set_bio(ssl.get(), bio, bio);  // one reference, taken over by the SSL object
  SSL_set_connect_state(ssl.get());
  if (auto bound = tls::bindToHost(ssl.get(), host); !bound) {
    co_return fail(bound.error().wrap("tls handshake with " + address));
  }
  const auto shaken =
      co_await withDeadline(handshake(socket, ssl.get(), address), handshakeDeadline);
  if (!shaken) co_return fail(timedOut("tls handshake with"));
  if (*shaken) co_return fail(std::move(**shaken));
  co_return TlsConnection{std::move(socket), std::move(ssl)};
}

}  // namespace lorn::http
