// The publisher's side of updates: turning an installed launcher folder and an asset folder into
// what the game server's release base serves, checked by the launcher's own rules before anything
// is published. Every file lands under its final name only when it is whole (a temporary name,
// fsync, rename, folder fsync), and a manifest is written last, so that a publisher's crash never
// leaves a manifest pointing at a missing or half-written file. What is published, and the folders
// made for it, are readable by a web server running as another user (files 0644, folders 0755,
// whatever the umask).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct evp_pkey_st;

namespace lorn::release {

// The publisher's Ed25519 private key, which signs what a manifest announces
// (update/release_signature.hpp) for launchers built with its public half.
class SigningKey {
 public:
  // Makes a new key at path: PEM, created exclusively with permission 0600 and flushed to the
  // disk, and its public key beside it at path + ".pub" (0644, one line). Returns the public key
  // as the launcher's build takes it: base64 of its 32 raw bytes.
  static Result<std::string> generate(const std::string& path);
  // The key in the PEM file at path; anything but an Ed25519 private key is refused.
  static Result<SigningKey> load(const std::string& path);

  // Base64 of the 32 raw bytes of the public half.
  std::string publicKey() const;
  // The manifest's "signature" member for what it announces, checked with the launcher's own
  // verification before it is handed out.
  Result<std::string> sign(std::string_view manifestName, std::string_view sha256,
                           std::int64_t size, std::int64_t build) const;

 private:
  explicit SigningKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// The launcher's one top folder in a release archive, and the executable it must hold.
inline constexpr std::string_view kClientFolder = "Merva-Online";

// Writes the launcher release archive of root/Merva-Online to out (a new, empty file open for
// reading and writing): every folder and file below it, deflated, with their Unix modes and one
// fixed time stamp, in byte order of the full names (a folder's with its trailing "/"), so that the
// same folder always gives the same archive.
// Finder's litter (".DS_Store", "__MACOSX" folders, "._" AppleDouble files) is left out; a symbolic
// link goes in as one, for the check to refuse as the launcher would. A Linux installation's
// "launcher" goes in as "launcher-intel", the name every release gives the executable.
Result<void> writeClientArchive(const std::string& root, int out);

// Whether the launcher would take the archive: it is unpacked with the launcher's own
// extractClient into a scratch folder made (and removed again) inside scratchDir. The error is the
// launcher's own text; for an entry the launcher refuses by its name, kind or size, followed by
// ": " and the entry's name (a control character, or every byte of a name that is not UTF-8, as
// "\xNN").
Result<void> checkClientArchive(const std::string& archive, const std::string& scratchDir);

// Writes a resource pack of the files below assets to out (a new, empty file open for reading
// and writing): stored entries, names relative to assets in byte order, one fixed time stamp. A
// name the launcher would refuse in its own release (validArchivePath: not UTF-8, a backslash, a
// control character...) is refused as checkClientArchive refuses it, named.
Result<void> writePack(const std::string& assets, int out);

// Whether the launcher would serve the pack: indexed with its own indexAssetPack.
Result<void> checkPack(const std::string& pack);

// The pack of assets, checked, at out (replacing what was there): the one shipped beside launcher.
Result<void> makePack(const std::string& assets, const std::string& out);

// What a manifest announces.
struct Published {
  std::string sha256;
  std::int64_t size = 0;
  std::string path;  // the file under its digest in the release folder
};

// Makes the archive of root/Merva-Online, checks it, places it in releaseDir as "<sha256>.zip" and
// then writes the manifest (manifestName: "darwin.json" or "linux.json") announcing it as build,
// signed with key when there is one (otherwise it has no "signature" member).
Result<Published> publishClient(const std::string& root, const std::string& releaseDir,
                                std::string_view manifestName, std::int64_t build,
                                const SigningKey* key = nullptr);

// The same for an archive made elsewhere (by hand, by Finder): checked, never altered.
Result<Published> publishClientArchive(const std::string& archive, const std::string& releaseDir,
                                       std::string_view manifestName, std::int64_t build,
                                       const SigningKey* key = nullptr);

// Patch mode: makes the update archive of the game client in clientDir (every file, deflated),
// places it in releaseDir as "<sha256>.zip", and writes the manifest that describes it and every
// file in it ("lorn-update.json", shipped beside the launcher's pack) at manifestPath, checked
// with the launcher's own readPatch first.
Result<Published> publishPatch(const std::string& clientDir, const std::string& releaseDir,
                               const std::string& manifestPath);

// Makes the pack of assets, checks it, places it in releaseDir as "<sha256>.pack" and then writes
// "resources.json" announcing it, signed with key when there is one.
Result<Published> publishPack(const std::string& assets, const std::string& releaseDir,
                              const SigningKey* key = nullptr);

}  // namespace lorn::release
