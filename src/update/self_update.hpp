// The launcher's own update: when the game server announces a newer launcher, an unpacked and
// verified copy of it is made ready in the clients folder for the panel to start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "update/download.hpp"

namespace lorn {

// The launcher manifest.
struct ClientRelease {
  std::string sha256;
  std::int64_t size = 0;
  std::int64_t build = 0;
  std::optional<std::string> signature;  // update/release_signature.hpp
};

// The manifest's name under the release base; each platform has its own releases.
#ifdef __APPLE__
inline constexpr std::string_view kClientManifestName = "darwin.json";
#else
inline constexpr std::string_view kClientManifestName = "linux.json";
#endif

// The executable inside a release folder; its first element is the archive's one top folder.
inline constexpr std::string_view kClientExecutable = "Merva-Online/launcher-intel";

// The path of the newer launcher's executable, an empty path when the running launcher is current
// (or is itself the announced release), or an error. Unpacked releases stay in clientsDir, one
// folder per archive digest; a failure leaves clientsDir as it was. A launcher built with a
// release key takes a newer release only when the key signed its manifest
// (update/release_signature.hpp).
Result<std::string> prepareClient(const Context& ctx, http::Client& client,
                                  const std::string& releaseBase, const std::string& clientsDir,
                                  const ProgressFn& progress);

// True when the path, following symbolic links, names a regular file.
bool installedClient(const std::string& path);

}  // namespace lorn
