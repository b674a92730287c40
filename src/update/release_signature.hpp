// Release signatures: the publisher signs what a manifest announces with an Ed25519 key, and a
// launcher built with the public key takes nothing from the game server that the key did not sign.
// Whoever controls the server then still cannot hand a launcher an executable or a pack of their
// own. Both sides build the signed bytes here, so they cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace lorn {

// The manifest member that holds the signature: base64 of the 64 signature bytes.
inline constexpr std::string_view kSignatureMember = "signature";
// The one refusal, whatever was wrong: a missing, malformed or wrong signature.
inline constexpr std::string_view kReleaseSignatureInvalid = "release signature invalid";
// The resource manifest announces no build; its signed bytes carry this one.
inline constexpr std::int64_t kPackSignedBuild = 0;

// What a signature covers:
//   "lorn-merva release signature v1\n" name "\n" sha256 "\n" size "\n" build "\n"
// name being the manifest's name under the release base ("linux.json", "resources.json"), so that
// a signed manifest cannot be served in place of another; sha256 in lower case; size and build in
// decimal.
std::string signedReleaseBytes(std::string_view manifestName, std::string_view sha256,
                               std::int64_t size, std::int64_t build);

// Standard base64 with padding, as the public key (32 bytes) and the signature (64 bytes) are
// written. Decoding is strict: only the one canonical text of some bytes decodes.
std::string base64Encode(std::span<const unsigned char> bytes);
std::optional<std::string> base64Decode(std::string_view text);

// Whether signature (the member's text) is publicKey's (base64 of its 32 raw bytes) over bytes;
// kReleaseSignatureInvalid otherwise, a malformed key included.
Result<void> verifyReleaseSignature(std::string_view publicKey, std::string_view bytes,
                                    std::string_view signature);

// The signature member's text as a manifest document holds it (its name matched as every member
// is), or nothing when it is missing or not a string: a launcher built without a key never looks
// at it, so no value of it may make a manifest fail to decode.
std::optional<std::string> signatureMember(const json::Value& manifest);

// The launcher's check of a decoded, validated manifest against the key it was built with: always
// passes when it was built without one. signature is the member's text, nothing when the member
// is missing or not a string.
Result<void> checkReleaseSignature(std::string_view manifestName, std::string_view sha256,
                                   std::int64_t size, std::int64_t build,
                                   const std::optional<std::string>& signature);

}  // namespace lorn
