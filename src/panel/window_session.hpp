// The window-events stream: a response the page keeps open while it is shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/context.hpp"
#include "base/wait_group.hpp"
#include "http/server.hpp"

namespace lorn {

struct WindowSession {
  Signal ready;          // closed once the first stream is open and flushed
  std::once_flag first;  // closes ready exactly once
  std::atomic<std::int32_t> clients{0};

  // One stream: the comment line, a flush, then silence until the client leaves or root ends.
  http::asio::awaitable<void> serve(const Context& root, http::Exchange& ex);
};

}  // namespace lorn
