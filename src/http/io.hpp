// The process's I/O loops and the bridge from contexts into them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.hpp"

namespace lorn::http {

namespace asio = boost::asio;

// Started on first use; a small pool of threads, each running its own loop, serves them for the
// rest of the process. ioContext() is the first loop: listeners, timers and shared clients live
// there.
asio::io_context& ioContext();

// The loops in turn: where an accepted connection lives. Each is run by one thread, so work on
// one connection is serialised without a strand.
asio::io_context& connectionContext();

// Whether the caller is one of the pool's threads (and must not block waiting for one).
bool onIoThread();

// Completes when ctx ends or when the awaiting coroutine's operation is cancelled.
asio::awaitable<void> waitContext(const Context& ctx);

}  // namespace lorn::http
