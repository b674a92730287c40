// The game server status probe: "online" exactly while the server's main node reports "NORMAL".
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/endpoints.hpp"
#include "http/client.hpp"
#include "panel/panel.hpp"

namespace lorn {

// One probe of the status document at url, bounded by 5 s below ctx.
bool serverOnline(const Context& ctx, http::Client& client, const std::string& url);

// Probes at once and then every 15 s, writing the connection, until the panel's context ends.
void probe(Panel& p, http::Client& client, const std::string& url = statusAddress());

}  // namespace lorn
