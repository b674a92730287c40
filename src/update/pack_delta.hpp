// A new resource pack built from an older one: entries whose name, length and CRC-32 an older pack
// holds too are copied from it, and only the rest of the file is asked of the release host as byte
// ranges. The whole file is still verified against the manifest, so a pack built this way is
// exactly the one a full download would bring.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "update/download.hpp"

namespace lorn {

// The packs a new one may be built from: the bundled pack, then every "<digest>.pack" in the cache
// folder other than current's, as long as each is a regular file. Whether they are valid packs is
// left to buildPackDelta.
std::vector<std::string> olderPacks(const std::string& bundled, const std::string& cacheDir,
                                    std::string_view current);

// Writes the pack at url, size bytes with the SHA-256 digest (lower-case hex), into fd, an empty
// file open for writing, from the older packs that pass the pack checks plus ranges of url, in
// file order and by positional writes, with progress counting copied and fetched bytes alike
// toward size. True when the file is whole and its digest matched. False when no older pack
// shares enough of the new one for ranges to pay, or when anything went other than planned (a
// host that ignores ranges, a directory that does not add up, a digest mismatch): a full download
// into fd, whose offset is still 0, then does the job, writing over the at most size bytes that
// this left. An error only when ctx ended.
Result<bool> buildPackDelta(const Context& ctx, http::Client& client, const std::string& url,
                            std::span<const std::string> older, int fd, std::int64_t size,
                            std::string_view digest, const ProgressFn& progress);

}  // namespace lorn
