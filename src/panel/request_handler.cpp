#include "panel/request_handler.hpp"

#include <boost/beast/http/field.hpp>

#include "http/content.hpp"
#include "panel/embedded_ui.hpp"
#include "panel/state_json.hpp"

namespace lorn {

namespace bhttp = boost::beast::http;

namespace {

// The first value of a request header, and whether there was one.
std::optional<std::string_view> firstValue(const http::Exchange& ex, std::string_view name) {
  auto it = ex.requestHeader().find(name);
  if (it == ex.requestHeader().end()) return std::nullopt;
  return it->value();
}

http::asio::awaitable<void> handle(const PanelSite& site, http::Exchange& ex) {
  // Only the exact listener address: a page of another origin that reaches the port through a
  // name such as "localhost" (DNS rebinding) finds nothing here.
  if (ex.host() != site.listener->address() || !ex.path().starts_with(site.prefix)) {
    co_await http::writeError(ex, 404, "404 page not found");
    co_return;
  }
  auto& h = ex.header();
  h.set(bhttp::field::cache_control, "no-store");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");

  const std::string_view rest = std::string_view(ex.path()).substr(site.prefix.size());
  const std::string_view method = ex.method();

  if (rest == "play" || rest == "retry") {
    // Commands come only from the page's own script: a cross-site form or a plain link can send
    // neither this Origin nor the custom header.
    if (method != "POST" ||
        firstValue(ex, "Origin") != std::optional<std::string_view>(site.panelAddress) ||
        firstValue(ex, "X-Merva-Launcher") != std::optional<std::string_view>("1")) {
      co_await http::writeError(ex, 403, "Forbidden");
      co_return;
    }
    if (site.state->command(rest)) {
      ex.writeHeader(202);
    } else {
      co_await http::writeError(ex, 409, "Unavailable");
    }
    co_return;
  }
  if (method != "GET" && method != "HEAD") {
    co_await http::writeError(ex, 405, "Method not allowed");
    co_return;
  }
  if (rest == "window-events" && method == "GET") {
    co_await site.window->serve(site.root, ex);
    co_return;
  }
  if (rest == "state") {
    PanelStatus copy = site.state->snapshot();
    h.set(bhttp::field::content_type, "application/json");
    ex.writeHeader(200);
    co_await ex.write(stateJson(copy));
    co_return;
  }
  co_await http::serveEmbedded(ex, embedded::ui(), rest);
}

}  // namespace

http::Handler makePanelHandler(PanelSite site) {
  auto shared = std::make_shared<const PanelSite>(std::move(site));
  return [shared](http::Exchange& ex) { return handle(*shared, ex); };
}

}  // namespace lorn
