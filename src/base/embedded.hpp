// Files compiled into the executable (the page, the boot movie).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lorn::embedded {

struct File {
  std::string_view name;  // path relative to the embedded folder, "/"-separated
  std::span<const unsigned char> bytes;
};

// The page folder, "index.html" at its top.
std::span<const File> ui();
// The boot movie folder (one file) when the build has one.
std::span<const File> boot();

// The file of that exact name, or nullptr.
const File* find(std::span<const File> files, std::string_view name);

}  // namespace lorn::embedded
