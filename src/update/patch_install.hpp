// Patch install: a complete game client folder for a manifest, assembled from files that earlier
// installations already hold plus byte ranges of one update archive on the server. The client
// folder, named by the manifest's digest, is either complete or absent.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "update/download.hpp"
#include "update/patch_manifest.hpp"
#include "update/verified_file.hpp"

namespace lorn {

// Fills the buffer with up to its size in bytes; 0 at the end.
using PatchReader = ByteSource;

// A game folder that gameFolders found, and its modification time (ns since the epoch).
struct GameFolder {
  std::string path;
  std::int64_t updated = 0;
};

// Builds the client of a validated manifest in clientsDir/<digest> and returns the path of its
// program, "Merva-AIR/" and the program entry's path as the manifest spells it ("Play.exe" when
// the list has none). Files come from the candidate folders (earlier ones preferred) when one
// holds them with the right size and digest, else from the update archive at
// releaseBase + digest + ".zip". An installed client is returned at once.
Result<std::string> installPatch(const Context& ctx, http::Client& client, std::string_view digest,
                                 std::int64_t size, const std::vector<PatchFile>& files,
                                 const ProgressFn& progress, std::string_view releaseBase,
                                 const std::string& clientsDir,
                                 const std::vector<std::string>& candidates);

// The folders matching folder/pattern ("*" within one element, dot-names included) that hold a
// regular file "Game.exe", newest first.
std::vector<std::string> gameFolders(const std::string& folder, std::string_view pattern);

// True when a candidate folder supplied the entry: its copy is now at dest, verified.
bool useGameFile(const std::string& dest, const std::vector<std::string>& candidates,
                 const PatchFile& entry);

// Writes the entry at dest from its range of the update archive (archiveSize long), counting
// every stored byte into progress before it is inflated. Errors: the client's; "incorrect update
// response for <path>"; the inflater's; writeVerified's.
Result<void> fetchPatchFile(const Context& ctx, http::Client& client, const std::string& archiveUrl,
                            const std::string& dest, UpdateProgress& progress,
                            std::int64_t archiveSize, const PatchFile& entry);

// The client's program: the entry whose lower-cased path is "play.exe" (a valid manifest has
// exactly one, at the top of the client folder, in whatever letter case). It is the one file the
// launcher starts, so it alone is made executable.
bool isClientProgram(const PatchFile& entry);

// Creates dest exclusively (0600) and fills it from the reader, at most size + 1 bytes; anything
// but exactly Size bytes with the entry's digest is "incorrect contents of <path>". The client's
// program, once verified, also gets its owner's execute bit. A failed file is removed, unless it
// could not be created.
Result<void> writeVerified(const std::string& dest, const PatchReader& reader,
                           const PatchFile& entry);

}  // namespace lorn
