// The process's one I/O context and the bridge from contexts into it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/context.hpp"

namespace lorn::http {

namespace asio = boost::asio;

// Started on first use and served by a small pool of threads for the rest of the process.
asio::io_context& ioContext();

// Completes when ctx ends or when the awaiting coroutine's operation is cancelled.
asio::awaitable<void> waitContext(const Context& ctx);

}  // namespace lorn::http
