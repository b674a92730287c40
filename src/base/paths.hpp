// Where the launcher is and where its files go.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lorn {

// Lexical cleaning: repeated "/" collapsed, "." dropped, ".." removed with the element before it,
// no trailing "/" (the root stays "/"; an empty path becomes ".").
std::string cleanPath(std::string_view path);
// The elements joined with "/" and cleaned; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// All but the last element, cleaned.
std::string dirPath(std::string_view path);

// The absolute path of the running launcher from the path the system reported at start and the
// working directory at start; links are not resolved and the path is not cleaned.
Result<std::string> resolveExecutablePath(std::string_view reported,
                                          const Result<std::string>& startDirectory);

}  // namespace lorn
