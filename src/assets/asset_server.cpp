#include "assets/asset_server.hpp"

#include <boost/beast/http/verb.hpp>

#include "http/content.hpp"
#include "http/file_source.hpp"
#include "http/proxy.hpp"

namespace lorn {

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

}  // namespace

std::string assetKey(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("resources/")) path.remove_prefix(std::string_view("resources/").size());
  return std::string(path);
}

http::Handler assetHandler(http::IoPool& pool, http::tls::TrustedRoots& roots,
                           std::shared_ptr<const AssetPack> pack, std::string_view origin) {
  auto proxy = http::ReverseProxy::create(pool, roots, origin);
  return [pack = std::move(pack), proxy](http::Exchange& ex) -> http::asio::awaitable<void> {
    // Exact, upper-case method names: "get" is no GET.
    if (ex.method() != "GET" && ex.method() != "HEAD") {
      ex.writeHeader(405);
      co_return;
    }
    if (pack) {
      const std::string key = assetKey(ex.path());
      if (const AssetSlice* slice = pack->index.find(key)) {
        ex.header().set(http::beast::http::field::cache_control, kImmutable);
        // The source holds the pack: closing the game while this answer is under way cannot
        // close the file, or let its descriptor number be reused, under the read.
        http::FileSource source(pack, pack->file.get(), static_cast<std::uint64_t>(slice->offset),
                                static_cast<std::uint64_t>(slice->size));
        http::ContentOptions options;
        auto slash = key.rfind('/');
        options.name = slash == std::string::npos ? key : key.substr(slash + 1);
        options.keepOnError = {"Cache-Control"};
        co_await http::serveContent(ex, source, options);
        co_return;
      }
    }
    co_await proxy->serve(ex);
  };
}

}  // namespace lorn
