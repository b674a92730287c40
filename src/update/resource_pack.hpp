// The resource pack update: the game server announces one current pack by its digest; the launcher
// plays with the copy beside it when that is current, else with a verified copy in its cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "update/download.hpp"

namespace lorn {

// The resource manifest's name under the release base.
inline constexpr std::string_view kPackManifestName = "resources.json";

// "resources.json": the current pack's digest and length.
struct PackRelease {
  std::string sha256;
  std::int64_t size = 0;
  std::optional<std::string> signature;  // update/release_signature.hpp
};

// Decodes the first JSON value of a manifest body; the JSON reader's error otherwise.
Result<PackRelease> decodePackRelease(const json::ReadFn& read);

// A digest of 64 hexadecimal characters in either case and a size of 1 byte to 4 GiB inclusive;
// "invalid resource release" otherwise. The digest comes back in lower case.
Result<PackRelease> validPackRelease(PackRelease release);

// True when the path opens, its length is size and its whole content hashes to the lower-case hex
// digest. Never blocks on a FIFO and never reports an error: any failure is simply false.
bool matches(const std::string& path, std::string_view digest, std::int64_t size);

// The path of the current pack: bundled when it is current, else the cache copy, downloaded,
// verified and validated first when it is missing or damaged. A launcher built with a release key
// takes none of them unless the key signed the manifest (update/release_signature.hpp).
Result<std::string> preparePack(const Context& ctx, http::Client& client,
                                const std::string& releaseBase, const std::string& bundled,
                                const std::string& cacheDir, const ProgressFn& progress);

}  // namespace lorn
