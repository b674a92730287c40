// JSON documents decoded the way the game server's other clients decode them: only the first value
// of a body is read, through a byte limit; members match field names without regard to letter case
// (of several matching members the last wins); a null leaves a field as it was; a member of the
// wrong type, or a number that is not an integer of the field's range, is a decoding error.
//
// The documents the launcher writes itself go out through encodeHtmlSafe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lorn::json {

using Value = nlohmann::ordered_json;

// Fills the buffer with up to its size in bytes; 0 at the end of the input.
using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;

// The first JSON value of the input. Only the bytes within the limit are ever read: a value that
// does not end within them is an error, as is a read error. What follows the value is not read.
Result<Value> decodeFirst(const ReadFn& read, std::size_t limit);
Result<Value> decodeFirst(std::string_view text, std::size_t limit);

// True when the two names are equal under simple Unicode case folding (which also folds the
// Kelvin sign to "k" and the long s to "s").
bool namesMatch(std::string_view a, std::string_view b);

// The member a field of this name takes, or nullptr; an object only.
const Value* member(const Value& object, std::string_view name);

// The value to decode into a record: an object, or null (which leaves every field as it was).
// Anything else is a type error naming the record.
Result<void> expectObject(const Value& value, std::string_view record);

// Field decoders: absent or null members leave out unchanged.
Result<void> field(const Value& object, std::string_view name, std::string& out);
Result<void> field(const Value& object, std::string_view name, std::int64_t& out);
Result<void> field(const Value& object, std::string_view name, std::uint64_t& out);
Result<void> field(const Value& object, std::string_view name, std::uint32_t& out);
Result<void> field(const Value& object, std::string_view name, std::uint16_t& out);
Result<void> field(const Value& object, std::string_view name, bool& out);

// The value as JSON text that is safe inside HTML too: in every string "<", ">", "&", U+2028 and
// U+2029 are escaped and invalid UTF-8 is replaced by U+FFFD. An object's members come in the
// value's own order (an ordered_json keeps the order they were set in); no white space.
std::string encodeHtmlSafe(const Value& value);

}  // namespace lorn::json
