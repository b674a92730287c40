// The patch manifest: one update archive on the server and every file of the game client it
// holds, read and bounded before anything is downloaded or written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lorn {

// One file of the client and where its stored bytes lie in the update archive.
struct PatchFile {
  std::string path;  // inside the client folder, elements separated by "/"
  std::string sha256;
  std::int64_t size = 0;
  std::int64_t offset = 0;
  std::int64_t packed = 0;
  std::int64_t method = 0;  // 0: stored, 8: raw DEFLATE
};

struct FilePatch {
  std::string sha256;     // names the update archive and the finished client folder
  std::int64_t size = 0;  // the archive's length
  std::vector<PatchFile> files;
};

// The manifest's name beside the pack that ships with the launcher.
inline constexpr std::string_view kPatchManifestName = "lorn-update.json";

// Exactly 64 characters of "0123456789abcdef".
bool validDigest(std::string_view text);

// Reads and validates the manifest at path. Errors: the open error; the JSON decoder's error;
// "invalid update package", "invalid update entry" or "incomplete update package".
Result<FilePatch> readPatch(const std::string& path);

// The text with every character replaced by its simple Unicode lower-case mapping; the text must
// be valid UTF-8.
std::string patchLowerCase(std::string_view utf8);

}  // namespace lorn
