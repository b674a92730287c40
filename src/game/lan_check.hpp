// The game server check before the player starts: "lan.swf" fetched through the local tunnel
// proves both that the tunnel reaches the server and that the server hands out the game.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace lorn {

// The check's response, held open (its transfer paused) so that nothing beyond its first bytes is
// read; destroying it ends the transfer.
class HeldResponse {
 public:
  struct State;
  explicit HeldResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~HeldResponse();
  HeldResponse(const HeldResponse&) = delete;
  HeldResponse& operator=(const HeldResponse&) = delete;

 private:
  std::shared_ptr<State> state_;
};

// GETs url with a client of its own (15 s for the whole exchange, redirects to HTTPS only, no
// proxy) and reads exactly three bytes. Passes with status 200 and a SWF signature; otherwise
// "game server: <error>" when no response arrived, or "server did not return the game launcher
// (<status>)".
Result<std::unique_ptr<HeldResponse>> checkGameServer(const std::string& url);

}  // namespace lorn
