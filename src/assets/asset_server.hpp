// The game's resource server: files of the local pack where it holds them, everything else
// forwarded to the asset origin, so that the game sees one origin that always answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "assets/asset_pack.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"

namespace lorn {

// The index key of a decoded request path: every leading "/" removed, then one "resources/".
std::string assetKey(std::string_view path);

// The handler for the asset server's port. pack may be null; origin is "https://host:port". The
// handler shares the pack, so the pack file stays open until the last request reading it is done.
// Its reverse proxy's origin connections live on the pool's first loop and trust roots.
http::Handler assetHandler(http::IoPool& pool, http::tls::TrustedRoots& roots,
                           std::shared_ptr<const AssetPack> pack, std::string_view origin);

}  // namespace lorn
