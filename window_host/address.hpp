// The one piece of logic of the window host that does not touch the platform: deciding whether
// its command line names a page of a launcher on this machine, and the address it then loads.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lorn::window_host {

inline constexpr std::string_view kMissingAddress = "missing launcher address";
inline constexpr std::string_view kInvalidAddress = "invalid local launcher address";

// args are the command-line arguments after the program name. On success the result is the
// address written out again in canonical form (scheme in lower case, characters that may not
// stand in a URL percent-encoded); on failure it is the error text the host prints.
std::expected<std::string, std::string> checkLauncherAddress(
    std::span<const std::string_view> args);

}  // namespace lorn::window_host
