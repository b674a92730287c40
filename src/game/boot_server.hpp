// The boot server: the boot movie at "/boot.swf" and the current display rate at "/rate", on a
// loopback port of its own.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "game/rate_cell.hpp"
#include "http/server.hpp"

namespace lorn {

inline constexpr std::chrono::seconds kBootHeaderLimit{3};

// Routes on the exact path, for any method; every other path gets "404 page not found". The
// movie's bytes must outlive every request, so they come from storage with static lifetime.
http::Handler makeBootHandler(std::shared_ptr<const RateCell> rate,
                              std::span<const unsigned char> movie);

// The embedded boot movie, or an error when this build carries none.
Result<std::span<const unsigned char>> bootMovie();

// The boot handler in a server with the boot header limit, serving on the listener.
std::shared_ptr<http::Server> startBootServer(http::IoPool& pool,
                                              std::shared_ptr<http::Listener> listener,
                                              std::shared_ptr<const RateCell> rate,
                                              std::span<const unsigned char> movie);

}  // namespace lorn
