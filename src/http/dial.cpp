#include "http/dial.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/scope_exit.hpp"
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

// Everything a passing limit has to cancel, shared with the limit's timer. The timer's handler
// runs on the dialling task's executor between the task's own steps, so nothing here is touched
// by two threads at once.
struct Attempt {
  Attempt(const asio::any_io_executor& ex, const asio::any_io_executor& socketExecutor)
      : resolver(ex), socket(socketExecutor), timer(ex) {}

  // Arms the limit for the step that follows; a limit armed before is replaced.
  static void arm(const std::shared_ptr<Attempt>& a, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
      a->timer.cancel();
      return;
    }
    a->timer.expires_at(deadline);
    a->timer.async_wait([a](boost::system::error_code ec) {
      if (ec || a->finished) return;
      // Cancelling ends a pending resolve, connect or wait. The socket stays open until the
      // attempt is given up, so its number cannot pass to another connection under the SSL
      // object meanwhile.
      a->timedOut = true;
      a->resolver.cancel();
      boost::system::error_code ignored;
      a->socket.cancel(ignored);
    });
  }

  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timedOut = false;
  bool finished = false;
};

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds limit) {
  return limit.count() > 0 ? from + limit : Clock::time_point::max();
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
  auto a = std::make_shared<Attempt>(co_await asio::this_coro::executor, socketExecutor);
  ScopeExit finish([&] {
    a->finished = true;
    a->timer.cancel();
  });
  auto failure = [&](std::string_view what, std::error_code ec) {
    const std::error_code code = a->timedOut ? std::make_error_code(std::errc::timed_out) : ec;
    // A code that says no more than "it failed" is a failure of the step itself.
    ErrorKind kind = kindOf(code);
    if (kind == ErrorKind::system) kind = what == "dial tcp" ? ErrorKind::dial : ErrorKind::tls;
    return Error::fromSystem(kind, code, std::string(what) + " " + address);
  };

  Attempt::arm(a, std::min(overall, after(start, limits.connect)));
  auto [resolveError, endpoints] = co_await a->resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, noThrow);
  if (resolveError || a->timedOut) co_return fail(failure("dial tcp", resolveError));

  // Each address in turn, as the resolver ordered them; the first error is the one reported.
  boost::system::error_code connectError = asio::error::host_not_found;
  boost::system::error_code firstError;
  for (const auto& entry : endpoints) {
    if (a->timedOut) break;
    connectError = openSocket(a->socket, entry.endpoint().protocol());
    if (!connectError) {
      std::tie(connectError) = co_await a->socket.async_connect(entry.endpoint(), noThrow);
    }
    if (!connectError) break;
    if (!firstError) firstError = connectError;
  }
  if (connectError || a->timedOut) {
    co_return fail(failure("dial tcp", firstError ? firstError : connectError));
  }
  boost::system::error_code ignored;
  a->socket.set_option(tcp::no_delay(true), ignored);
  a->socket.non_blocking(true, ignored);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(a->socket.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (ignored) co_return fail(failure("dial tcp", ignored));

  Attempt::arm(a, std::min(overall, after(Clock::now(), limits.handshake)));
  SslPtr ssl(SSL_new(settings));
  BIO* bio = ssl ? socketBio(a->socket.native_handle()) : nullptr;
  if (!bio) co_return fail(tls::sslError("tls handshake with " + address));
  SSL_set_bio(ssl.get(), bio, bio);  // one reference, taken over by the SSL object
  SSL_set_connect_state(ssl.get());
  if (auto bound = tls::bindToHost(ssl.get(), host); !bound) {
    co_return fail(bound.error().wrap("tls handshake with " + address));
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int done = SSL_do_handshake(ssl.get());
    const int sysError = errno;
    if (done == 1) break;
    const int why = SSL_get_error(ssl.get(), done);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      // OpenSSL's error queue belongs to this thread; the wait may resume on another.
      ERR_clear_error();
      auto [waitError] = co_await a->socket.async_wait(
          why == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, noThrow);
      if (waitError || a->timedOut) co_return fail(failure("tls handshake with", waitError));
      continue;
    }
    // Refused: OpenSSL has already sent the alert that says why, where the socket took it.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      co_return fail(Error(ErrorKind::tls, "tls handshake with " + address +
                                               ": certificate verify failed: " +
                                               X509_verify_cert_error_string(verify)));
    }
    // A broken connection leaves OpenSSL's queue empty and says why in errno.
    if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sysError != 0) {
      co_return fail(
          failure("tls handshake with", std::error_code(sysError, std::system_category())));
    }
    co_return fail(tls::sslError("tls handshake with " + address));
  }
  co_return TlsConnection{std::move(a->socket), std::move(ssl)};
}

}  // namespace lorn::http
