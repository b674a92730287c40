// The settings that each program links from a translation unit of its own (src/patch_mode.cpp.in,
// src/build_number.cpp.in, src/release_key.cpp.in) rather than from the library, so that one build
// of the library serves the shipped launcher and the test launchers with patch mode on, with the
// next build's number or with a throw-away release key.
// They are update's: src/CMakeLists.txt hangs them on lorn_update, their one user.
#pragma once

#include <string_view>

namespace lorn::config {

// Patch mode is on only when the build setting is exactly "true".
extern const std::string_view patchModeSetting;
inline bool patchMode() { return patchModeSetting == "true"; }

// The launcher's own build number; a release with a higher one replaces it.
extern const int buildNumber;

// The publisher's public key (base64 of its 32 raw Ed25519 bytes) that every release must be
// signed with (update/release_signature.hpp); empty takes releases unsigned.
extern const std::string_view releasePublicKey;

}  // namespace lorn::config
