// The update run's launcher step in patch mode: the manifest beside the shipped pack, the game
// folders that may already hold its files, and the install under its own 30-minute limit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/endpoints.hpp"
#include "base/error.hpp"
#include "update/download.hpp"

namespace lorn {

// The folders that may hold files of an earlier client, preferred first: clients of ours
// ("<clientsDir>/*/Merva-AIR"), releases of the other installer
// ("$LOCALAPPDATA/Programs/MervaVintro/releases/*", relative to the working directory when the
// variable is unset or empty), and the working directory when it holds "Game.exe".
std::vector<std::string> patchCandidates(const std::string& clientsDir);

// Reads "lorn-update.json" in packFolder and installs its client into clientsDir, within 30
// minutes of root. Returns the client's program path.
Result<std::string> preparePatch(const Context& root, http::Client& client,
                                 const std::string& packFolder, const std::string& clientsDir,
                                 const ProgressFn& progress, std::string_view base = releaseBase());

}  // namespace lorn
