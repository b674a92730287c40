// Release signatures: the bytes both sides sign, and the launcher's verdict on what a manifest
// carries, with keys made here by the publisher's own tool code.
#include "update/release_signature.hpp"

#include <gtest/gtest.h>

#include "release/release.hpp"
#include "support/scratch_dir.hpp"
#include "update/resource_pack.hpp"

namespace lorn {
namespace {

constexpr std::string_view kDigest =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Every signature a publisher ever made depends on these bytes: a change to them must be a new
// version of the prefix, never a quiet edit.
TEST(ReleaseSignature, SignedBytesNameTheManifestAndWhatItAnnounces) {
  EXPECT_EQ(signedReleaseBytes("linux.json", kDigest, 1234, 7),
            "lorn-merva release signature v1\nlinux.json\n" + std::string(kDigest) + "\n1234\n7\n");
}

TEST(ReleaseSignature, Base64IsStrict) {
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"", std::nullopt},
      {"Zg=", std::nullopt},     // short of its padding
      {"Zh==", std::nullopt},    // bits past the last byte set: another spelling of "f"
      {"Zm9v\n", std::nullopt},  // white space
      {" Zm9v", std::nullopt},
      {"Zm9*", std::nullopt},  // not in the alphabet
      {"Z===", std::nullopt},
      {"Zm9vZg", std::nullopt},  // unpadded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes);
    if (c.bytes) {
      const auto* raw = reinterpret_cast<const unsigned char*>(c.bytes->data());
      EXPECT_EQ(base64Encode(std::span(raw, c.bytes->size())), c.text);
    }
  }
}

class Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"key.pem", "other.pem"}) {
      auto made = release::SigningKey::generate(dir / name);
      ASSERT_TRUE(made) << made.error().message();
    }
    auto loaded = release::SigningKey::load(dir / "key.pem");
    ASSERT_TRUE(loaded) << loaded.error().message();
    key.emplace(std::move(*loaded));
    loaded = release::SigningKey::load(dir / "other.pem");
    ASSERT_TRUE(loaded) << loaded.error().message();
    other.emplace(std::move(*loaded));
  }

  std::string signature(const release::SigningKey& by, std::string_view name, std::int64_t size,
                        std::int64_t build) {
    auto s = by.sign(name, kDigest, size, build);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or("");
  }

  test::ScratchDir dir;
  std::optional<release::SigningKey> key, other;
};

TEST_F(Signed, OnlyTheKeysSignatureOverTheSameBytesVerifies) {
  const std::string good = signature(*key, "linux.json", 1234, 7);
  ASSERT_EQ(good.size(), 88u);
  std::string flippedDigest(kDigest);
  flippedDigest[10] = flippedDigest[10] == '0' ? '1' : '0';
  // One bit of the signature itself, inside its bytes rather than its padding.
  std::string flippedSignature = good;
  flippedSignature[5] = flippedSignature[5] == 'A' ? 'B' : 'A';
  const auto* raw = reinterpret_cast<const unsigned char*>(good.data());
  const std::string tooShort = base64Encode(std::span(raw, 63));
  const std::string tooLong = base64Encode(std::span(raw, 65));
  const struct {
    const char* what;
    std::string publicKey;
    std::string bytes;
    std::string signature;
    bool valid;
  } cases[] = {
      {"good", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7), good, true},
      {"another key's", other->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7),
       good, false},
      {"another digest", key->publicKey(), signedReleaseBytes("linux.json", flippedDigest, 1234, 7),
       good, false},
      {"another size", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1235, 7), good,
       false},
      {"another build", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 8), good,
       false},
      {"another manifest", key->publicKey(), signedReleaseBytes("resources.json", kDigest, 1234, 7),
       good, false},
      {"another platform", key->publicKey(), signedReleaseBytes("darwin.json", kDigest, 1234, 7),
       good, false},
      {"a flipped bit", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7),
       flippedSignature, false},
      {"missing", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7), "", false},
      {"not base64", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7),
       good.substr(0, 80) + "!!!!!!==", false},
      {"with a newline", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7),
       good + "\n", false},
      {"63 bytes", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7), tooShort,
       false},
      {"65 bytes", key->publicKey(), signedReleaseBytes("linux.json", kDigest, 1234, 7), tooLong,
       false},
      {"a key of 31 bytes", key->publicKey().substr(0, 40) + "AA==",
       signedReleaseBytes("linux.json", kDigest, 1234, 7), good, false},
      {"no key", "", signedReleaseBytes("linux.json", kDigest, 1234, 7), good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto verdict = verifyReleaseSignature(c.publicKey, c.bytes, c.signature);
    EXPECT_EQ(verdict.has_value(), c.valid);
    if (!verdict) {
      EXPECT_EQ(verdict.error().kind(), ErrorKind::signature);
      EXPECT_EQ(verdict.error().message(), "release signature invalid");
    }
  }
}

// The resource manifest's bytes carry the fixed build, so its signature is bound to it.
TEST_F(Signed, APackSignatureIsNoLauncherSignature) {
  const std::string pack = signature(*key, kPackManifestName, 1234, kPackSignedBuild);
  EXPECT_TRUE(verifyReleaseSignature(key->publicKey(),
                                     signedReleaseBytes("resources.json", kDigest, 1234, 0), pack));
  EXPECT_FALSE(verifyReleaseSignature(key->publicKey(),
                                      signedReleaseBytes("linux.json", kDigest, 1234, 0), pack));
}

// A launcher built without a key reads a signed manifest as before, and the member's value never
// makes a manifest undecodable; one built with a key finds it by the usual member rules.
TEST(ReleaseSignature, TheMemberIsReadButNeverRequired) {
  const struct {
    std::string_view body;
    std::optional<std::string> signature;
  } cases[] = {
      {R"({"sha256":"ab","size":5,"signature":"c2ln"})", "c2ln"},
      {R"({"sha256":"ab","size":5,"SIGNATURE":"c2ln","other":[1,{"x":null}]})", "c2ln"},
      {R"({"sha256":"ab","size":5})", std::nullopt},
      {R"({"sha256":"ab","size":5,"signature":42})", std::nullopt},
      {R"({"sha256":"ab","size":5,"signature":null})", std::nullopt},
      {R"({"sha256":"ab","size":5,"signature":{"v":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string_view rest = c.body;
    auto decoded = decodePackRelease([&rest](std::span<char> out) -> Result<std::size_t> {
      const std::size_t n = std::min(out.size(), rest.size());
      std::copy_n(rest.data(), n, out.data());
      rest.remove_prefix(n);
      return n;
    });
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->sha256, "ab");
    EXPECT_EQ(decoded->size, 5);
    EXPECT_EQ(decoded->signature, c.signature);
  }
}

}  // namespace
}  // namespace lorn
