#include "game/boot_server.hpp"

#include <boost/beast/http/field.hpp>
#include <string>

#include "base/embedded.hpp"
#include "game/embedded_boot.hpp"
#include "http/content.hpp"
#include "lorn/config.hpp"

namespace lorn {

namespace bhttp = boost::beast::http;

namespace {

struct BootSite {
  std::shared_ptr<const RateCell> rate;
  std::span<const unsigned char> movie;
};

http::asio::awaitable<void> handle(const BootSite& site, http::Exchange& ex) {
  // The movie and the rate are plain documents: no ranges, no validators, no 304, and nothing
  // a cache may keep, because the rate changes and the movie must be the one of this launcher.
  if (ex.path() == "/boot.swf") {
    auto& h = ex.header();
    h.set(bhttp::field::content_type, "application/x-shockwave-flash");
    h.set(bhttp::field::cache_control, "no-store");
    ex.writeHeader(200);
    co_await ex.writeBytes(
        std::span<const char>(reinterpret_cast<const char*>(site.movie.data()), site.movie.size()));
    co_return;
  }
  if (ex.path() == "/rate") {
    const std::string body = std::to_string(site.rate->load());
    auto& h = ex.header();
    h.set(bhttp::field::cache_control, "no-store");
    // The type is what detection makes of the body, as for any handler that names none.
    h.set(bhttp::field::content_type, http::sniffContentType(body));
    ex.writeHeader(200);
    co_await ex.write(body);
    co_return;
  }
  co_await http::writeError(ex, 404, "404 page not found");
}

}  // namespace

http::Handler makeBootHandler(std::shared_ptr<const RateCell> rate,
                              std::span<const unsigned char> movie) {
  auto site = std::make_shared<const BootSite>(BootSite{std::move(rate), movie});
  return [site](http::Exchange& ex) { return handle(*site, ex); };
}

Result<std::span<const unsigned char>> bootMovie() {
  const auto files = embedded::boot();
  const embedded::File* movie = embedded::find(files, "boot.swf");
  if (movie == nullptr) return fail(ErrorKind::other, "boot movie missing from this build");
  return movie->bytes;
}

std::shared_ptr<http::Server> startBootServer(http::IoPool& pool,
                                              std::shared_ptr<http::Listener> listener,
                                              std::shared_ptr<const RateCell> rate,
                                              std::span<const unsigned char> movie) {
  auto server = http::Server::create(pool, makeBootHandler(std::move(rate), movie),
                                     http::Server::Options{.headerTimeout = kBootHeaderLimit,
                                                           .idleTimeout = config::gameIdleLimit});
  server->serve(std::move(listener));
  return server;
}

}  // namespace lorn
