// The boot movie, compiled into this library (src/CMakeLists.txt embeds it with cmake/embed.cmake).
#pragma once

#include <span>

#include "base/embedded.hpp"

namespace lorn::embedded {

// The boot movie folder (one file) when the build has one.
std::span<const File> boot();

}  // namespace lorn::embedded
