#include "http/listener.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>

#include "base/backoff.hpp"
#include "base/log.hpp"

namespace lorn::http {

Listener::Listener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  local_ = acceptor_.local_endpoint(ec);
}

Listener::~Listener() {
  // Nobody else holds the listener any more, so closing here races with no accept.
  boost::system::error_code ec;
  acceptor_.close(ec);
}

namespace {

// A new TCP socket that no child process inherits, even one spawned by another thread between
// its creation and a later fcntl.
// -1 and errno on failure.
int closeOnExecSocket(const tcp& protocol) {
#ifdef SOCK_CLOEXEC
  return ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#else
  const int fd = ::socket(protocol.family(), SOCK_STREAM, IPPROTO_TCP);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

}  // namespace

std::size_t defaultConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 16, 1024);
}

boost::system::error_code openSocket(tcp::socket& socket, const tcp& protocol) {
  boost::system::error_code ec;
  socket.close(ec);
  const int fd = closeOnExecSocket(protocol);
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

Result<std::shared_ptr<Listener>> Listener::listen(IoPool& pool, std::string_view host,
                                                   unsigned short port, bool reuseAddress) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  std::string where = std::string(host) + ":" + std::to_string(port);
  if (ec) return fail(Error::fromSystem(ec, "listen tcp " + where));
  // The accept loop and close() meet on the acceptor's strand.
  tcp::acceptor acceptor(asio::make_strand(pool.main()));
  tcp::endpoint endpoint(address, port);
  const int fd = closeOnExecSocket(endpoint.protocol());
  if (fd < 0) return fail(Error::fromErrno("listen tcp " + where));
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec && reuseAddress) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // accept() tries the listener before it waits, which must never block an I/O thread.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return fail(Error::fromSystem(ec, "listen tcp " + where));
  return std::make_shared<Listener>(std::move(acceptor));
}

asio::awaitable<Result<tcp::socket>> Listener::accept(asio::any_io_executor where,
                                                      std::string_view logPrefix) {
  // Out of descriptors and the like: the listener stays, and waits a little rather than spin on
  // a socket that stays readable.
  Backoff backoff(BackoffPolicy{
      .initial = std::chrono::milliseconds(5), .factor = 2, .maximum = std::chrono::seconds(1)});
  for (;;) {
    if (!acceptor_.is_open()) co_return fail(ErrorKind::cancelled, "accept: listener closed");
      // Tried before waiting: under load connections are usually queued already.
#ifdef SOCK_CLOEXEC
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int fd = ::accept(acceptor_.native_handle(), nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd >= 0) {
      tcp::socket socket(where);
      boost::system::error_code ec;
      socket.assign(local_.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      co_return socket;
    }
    const int err = errno;
    boost::system::error_code ec;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
        co_return fail(ErrorKind::cancelled, "accept: listener closed");
      }
      continue;
    }
    // The client gave up before we took the connection, or a signal came: nothing to wait for.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
      co_return fail(Error::fromSystem(std::error_code(err, std::system_category()), "accept"));
    }
    const auto wait = backoff.next();
    logLine(std::string(logPrefix) +
            "Accept error: " + std::error_code(err, std::system_category()).message() +
            "; retrying in " + std::to_string(wait.count()) + "ms");
    asio::steady_timer timer(acceptor_.get_executor(), wait);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::string Listener::address() const {
  return local_.address().to_string() + ":" + std::to_string(local_.port());
}

unsigned short Listener::port() const { return local_.port(); }

void Listener::close() {
  // The acceptor may be inside an accept on an I/O thread; close it on its strand. A caller off
  // the I/O threads waits for it, so that the port is free once close returns (a game started
  // again at once must find its ports open); on an I/O thread waiting could hold up the strand.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), done] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    done->set_value();
  });
  if (!onIoThread()) closed.wait();
}

}  // namespace lorn::http
