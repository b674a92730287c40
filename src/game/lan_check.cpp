#include "game/lan_check.hpp"

#include <chrono>
#include <string_view>

namespace lorn {

Result<std::unique_ptr<HeldResponse>> checkGameServer(const Context& ctx, http::Client& client,
                                                      const std::string& url) {
  ContextScope limit = ctx.withTimeout(std::chrono::seconds(15));
  // The check itself is plain HTTP to the local tunnel, which carries it to the game server over
  // TLS; the client follows redirects to HTTPS only, so none leaves that protection. A proxy from
  // the environment would take the request away from the tunnel it is meant to test.
  auto response = client.get(limit.context(), http::ClientRequest{.url = url, .useProxy = false});
  if (!response) return fail(response.error().wrap("game server"));
  if ((*response)->status() != 200) {
    return fail(ErrorKind::http_status,
                "server did not return the game launcher (" + (*response)->statusText() + ")");
  }
  char bytes[3];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    auto n = (*response)->read(std::span<char>(bytes + got, sizeof bytes - got));
    if (!n) return fail(n.error().wrap("game server"));
    if (*n == 0) break;
    got += *n;
  }
  const std::string_view signature(bytes, got);
  if (signature != "FWS" && signature != "CWS" && signature != "ZWS") {
    return fail(ErrorKind::format,
                "server did not return the game launcher (" + (*response)->statusText() + ")");
  }
  return std::make_unique<HeldResponse>(std::move(limit), std::move(*response));
}

}  // namespace lorn
