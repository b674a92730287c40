// TCP listeners and outgoing sockets that no child process inherits, and an accept loop that
// outlives a shortage of descriptors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/io.hpp"

namespace lorn::http {

using tcp = asio::ip::tcp;

// Opens socket for protocol as a close-on-exec socket (Asio's own open leaves descriptors
// inheritable), for a connect that follows; any socket it held is closed first.
boost::system::error_code openSocket(tcp::socket& socket, const tcp& protocol);

// How many connections one listener's server or tunnels carry at once unless told otherwise: a
// quarter of the process's descriptor limit, between 16 and 1024, so that a crowd on one port
// leaves descriptors for the others and for the launcher's own files.
std::size_t defaultConnectionLimit();

// A TCP listener; shared with the tasks that accept on it.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listens on host:port (port 0: the system chooses), accepting on the pool's first loop.
  // reuseAddress lets a fixed port be bound again while connections of an earlier run linger in
  // TIME_WAIT.
  static Result<std::shared_ptr<Listener>> listen(IoPool& pool, std::string_view host,
                                                  unsigned short port, bool reuseAddress = false);
  ~Listener();
  // "127.0.0.1:49152"
  std::string address() const;
  unsigned short port() const;
  void close();
  tcp::acceptor& acceptor() { return acceptor_; }

  // Accepts the next connection as a socket of the executor `where`, close-on-exec from the start
  // so that no child spawned meanwhile inherits it. Failures that pass (out of descriptors, buffers
  // or memory, a connection aborted before it was taken) are logged as "<logPrefix>Accept error:
  // <text>; retrying in <n>ms" and retried after a backoff of 5 ms doubling to 1 s, so that a port
  // serves again once the pressure is gone. An error only once the listener has been closed.
  // Runs on the acceptor's executor.
  asio::awaitable<Result<tcp::socket>> accept(asio::any_io_executor where,
                                              std::string_view logPrefix);

  explicit Listener(tcp::acceptor acceptor);

 private:
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
};

}  // namespace lorn::http
