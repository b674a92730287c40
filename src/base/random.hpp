// Cryptographic random bytes and lower-case hexadecimal.
#pragma once

#include <span>
#include <string>

#include "base/error.hpp"

namespace lorn {

Result<void> cryptoRandom(std::span<unsigned char> out);
// High nibble first, digits "0123456789abcdef".
std::string hexLower(std::span<const unsigned char> bytes);

}  // namespace lorn
