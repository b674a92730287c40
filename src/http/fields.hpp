// Header field values that more than one part of the servers and the client reads or writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace lorn::http {

// The value without the optional white space (spaces and tabs) around it.
std::string_view trimOws(std::string_view value);

// A Content-Length value: decimal digits, white space around them allowed. A list of one number
// repeated ("5, 5") stands for that number, as Beast's parser frames such a message, so that every
// reader of the field agrees with the framing. nullopt for anything else: an empty value, a sign,
// numbers that differ, a number past 2^64 - 1.
std::optional<std::uint64_t> parseContentLength(std::string_view value);

// A time as an HTTP date (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t time);

}  // namespace lorn::http
