#include "base/embedded.hpp"

namespace lorn::embedded {

const File* find(std::span<const File> files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace lorn::embedded
