// Files compiled into the executable (the page, the boot movie). Each table's function is declared
// by the layer whose library holds it: panel/embedded_ui.hpp, game/embedded_boot.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lorn::embedded {

struct File {
  std::string_view name;  // path relative to the embedded folder, "/"-separated
  std::span<const unsigned char> bytes;
};

// The file of that exact name, or nullptr.
const File* find(std::span<const File> files, std::string_view name);

}  // namespace lorn::embedded
