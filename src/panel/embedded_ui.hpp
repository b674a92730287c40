// The page, compiled into this library (src/CMakeLists.txt embeds ui/ with cmake/embed.cmake).
#pragma once

#include <span>

#include "base/embedded.hpp"

namespace lorn::embedded {

// The page folder, "index.html" at its top.
std::span<const File> ui();

}  // namespace lorn::embedded
