// The game server status probe: "online" exactly while the server's main node reports "NORMAL".
#pragma once

#include <cstddef>
#include <string>

#include "base/context.hpp"
#include "base/endpoints.hpp"
#include "http/client.hpp"
#include "panel/panel.hpp"

namespace lorn {

// The most of a status document the probe reads; a document that does not end within it counts
// as offline. The document lists a few nodes of a few hundred bytes each, so a real one stays far
// below; the limit keeps a broken or hostile server that streams an endless value from filling
// memory on every probe.
inline constexpr std::size_t kStatusDocumentLimit = 1 << 20;

// One probe of the status document at url, bounded by 5 s below ctx: whether the main node
// reports "NORMAL", or why the document could not be had (its kind: a refused status, a
// malformed or overlong document, the time limit, no connection).
Result<bool> probeStatus(const Context& ctx, http::Client& client, const std::string& url);

// Probes at once and then every 15 s, writing the connection, until the panel's context ends.
void probe(Panel& p, http::Client& client, const std::string& url = statusAddress());

}  // namespace lorn
