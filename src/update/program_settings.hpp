// The settings that each program links from a translation unit of its own (src/patch_mode.cpp.in,
// src/build_number.cpp.in) rather than from the library, so that one build of the library serves
// the shipped launcher and the test launchers with patch mode on or with the next build's number.
// They are update's: src/CMakeLists.txt hangs them on lorn_update, their one user.
#pragma once

#include <string_view>

namespace lorn::config {

// Patch mode is on only when the build setting is exactly "true".
extern const std::string_view patchModeSetting;
inline bool patchMode() { return patchModeSetting == "true"; }

// The launcher's own build number; a release with a higher one replaces it.
extern const int buildNumber;

}  // namespace lorn::config
