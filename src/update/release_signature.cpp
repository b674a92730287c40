/*
 * Builds the bytes that a release signature covers and checks an Ed25519 signature over them with
 * OpenSSL. With a key built in, checkReleaseSignature rebuilds those bytes from the manifest's
 * values, and verifyReleaseSignature decodes key and signature before OpenSSL sees them. Each
 * failure gives the same error text, so callers cannot tell the causes apart.
 */
#include "update/release_signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "update/program_settings.hpp"

namespace lorn {

namespace {

// Part of every signed text: changing one byte here makes all existing signatures fail.
constexpr std::string_view kSignedPrefix = "lorn-merva release signature v1\n";
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// unique_ptr calls this only for a non-null pointer, so a failed creation needs no case of its
// own.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string signedReleaseBytes(std::string_view manifestName, std::string_view sha256,
                               std::int64_t size, std::int64_t build) {
  // The newline after each value keeps neighbours apart: size 12 with build 3 ends in "12\n3\n",
  // size 1 with build 23 in "1\n23\n".
  std::string bytes(kSignedPrefix);
  bytes += manifestName;
  bytes += '\n';
  bytes += sha256;
  bytes += '\n';
  bytes += std::to_string(size);
  bytes += '\n';
  bytes += std::to_string(build);
  bytes += '\n';
  return bytes;
}

std::string base64Encode(std::span<const unsigned char> bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 44, 64 give 88.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips white space around the text, does not report padding, and takes more
  // than one spelling of the same bytes; only the text that encoding gives back counts.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // Padding comes back as zero bytes: 44 characters decode to n = 33, the one "=" is counted, and
  // 32 bytes remain. The length check above guarantees at least four characters to index.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  // "QQ==" and "QR==" both decode to the single byte "A", but encoding gives "QQ==", so the second
  // is refused.
  if (base64Encode(std::span(raw, bytes.size())) != text) return std::nullopt;
  return bytes;
}

Result<void> verifyReleaseSignature(std::string_view publicKey, std::string_view bytes,
                                    std::string_view signature) {
  const auto key = base64Decode(publicKey);
  const auto sig = base64Decode(signature);
  // Sizes are checked on the decoded bytes, after padding is removed.
  if (!key || key->size() != kPublicKeySize || !sig || sig->size() != kSignatureSize) {
    return fail(ErrorKind::signature, std::string(kReleaseSignatureInvalid));
  }
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the message goes in one piece.
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    // The refusal is the whole answer; OpenSSL's queue must not surface in a later call.
    ERR_clear_error();
    return fail(ErrorKind::signature, std::string(kReleaseSignatureInvalid));
  }
  return {};
}

std::optional<std::string> signatureMember(const json::Value& manifest) {
  const json::Value* value = json::member(manifest, kSignatureMember);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Result<void> checkReleaseSignature(std::string_view manifestName, std::string_view sha256,
                                   std::int64_t size, std::int64_t build,
                                   const std::optional<std::string>& signature) {
  if (config::releasePublicKey.empty()) return {};
  // A member that was not a string also arrives here as nothing, through signatureMember.
  if (!signature) return fail(ErrorKind::signature, std::string(kReleaseSignatureInvalid));
  return verifyReleaseSignature(config::releasePublicKey,
                                signedReleaseBytes(manifestName, sha256, size, build), *signature);
}

}  // namespace lorn
