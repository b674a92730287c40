// The game server check before the player starts: "lan.swf" fetched through the local tunnel
// proves both that the tunnel reaches the server and that the server hands out the game.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"

namespace lorn {

// The check's response, held open so that nothing beyond its first bytes is read (the client
// pauses the transfer once its buffer is full); destroying it ends the transfer.
class HeldResponse {
 public:
  HeldResponse(ContextScope limit, std::unique_ptr<http::Response> response)
      : limit_(std::move(limit)), response_(std::move(response)) {}

 private:
  ContextScope limit_;  // the exchange's 15 s, running on while the response is held
  std::unique_ptr<http::Response> response_;
};

// GETs url through the client (15 s below ctx for the whole exchange, redirects to HTTPS only, no
// proxy) and reads exactly three bytes. Passes with status 200 and a SWF signature; otherwise
// "game server: <error>" when no response arrived, or "server did not return the game launcher
// (<status>)".
Result<std::unique_ptr<HeldResponse>> checkGameServer(const Context& ctx, http::Client& client,
                                                      const std::string& url);

}  // namespace lorn
