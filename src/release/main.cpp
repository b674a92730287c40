// lorn-release: the publisher's tool. From an installed launcher folder and an asset folder it
// fills a release folder for the game server, checking each archive by the launcher's own rules
// before it is published:
//
//   lorn-release client INSTALLED_DIR RELEASE_DIR [--build N] [--manifest NAME] [--sign KEY]
//       the release archive of INSTALLED_DIR/Merva-Online as "<sha256>.zip", then the launcher
//       manifest (default: this platform's, "darwin.json" or "linux.json") announcing build N
//       (default: this tool's own build number, the launcher's it was built with)
//   lorn-release client-archive ARCHIVE RELEASE_DIR [--build N] [--manifest NAME] [--sign KEY]
//       the same for an archive made elsewhere, checked and published as it is
//   lorn-release pack ASSET_DIR RELEASE_DIR [--sign KEY]
//       a resource pack of the files below ASSET_DIR as "<sha256>.pack", then "resources.json"
//   lorn-release patch CLIENT_DIR RELEASE_DIR MANIFEST
//       patch mode: the update archive of the game client in CLIENT_DIR as "<sha256>.zip", and
//       the manifest describing it ("lorn-update.json", shipped beside the launcher's pack) at
//       MANIFEST
//   lorn-release pack-file ASSET_DIR FILE
//       the same pack at FILE, unpublished (the one the build ships beside launcher)
//   lorn-release keygen PRIVATE_KEY_FILE
//       a new release signing key (PEM, 0600) at PRIVATE_KEY_FILE, never over an existing file;
//       prints its public key, the build's LORN_RELEASE_PUBLIC_KEY (base64 of 32 bytes), and
//       writes it beside as PRIVATE_KEY_FILE.pub
//
// --sign KEY signs the manifest with the private key in the file KEY (its "signature" member).
// Prints "<sha256> <size> <path>" of what it published. Exit status 1 with the reason (for an
// archive the launcher would refuse, the launcher's own words) on standard error; 2 for a wrong
// command line.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/release.hpp"
#include "update/program_settings.hpp"
#include "update/self_update.hpp"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: lorn-release client INSTALLED_DIR RELEASE_DIR [--build N] [--manifest NAME] "
      "[--sign KEY]\n"
      "       lorn-release client-archive ARCHIVE RELEASE_DIR [--build N] [--manifest NAME] "
      "[--sign KEY]\n"
      "       lorn-release pack ASSET_DIR RELEASE_DIR [--sign KEY]\n"
      "       lorn-release pack-file ASSET_DIR FILE\n"
      "       lorn-release patch CLIENT_DIR RELEASE_DIR MANIFEST\n"
      "       lorn-release keygen PRIVATE_KEY_FILE\n");
  return 2;
}

int failed(const lorn::Error& error) {
  std::fprintf(stderr, "lorn-release: %s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") {
    auto publicKey = lorn::release::SigningKey::generate(std::string(args[1]));
    if (!publicKey) return failed(publicKey.error());
    std::printf("%s\n", publicKey->c_str());
    return 0;
  }
  if (args.size() < 3) return usage();
  const std::string_view command = args[0];
  const std::string from(args[1]);
  const std::string to(args[2]);
  // The client commands take options, pack only --sign; patch takes the manifest's path as its
  // fourth word.
  const bool client = command.starts_with("client");
  const bool signs = client || command == "pack";
  const std::size_t fixed = command == "patch" ? 4 : 3;
  if (args.size() < fixed || (!signs && args.size() != fixed)) return usage();
  std::int64_t build = lorn::config::buildNumber;
  std::string manifest(lorn::kClientManifestName);
  std::optional<lorn::release::SigningKey> key;
  for (std::size_t i = fixed; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    const std::string_view value = args[i + 1];
    if (args[i] == "--sign") {
      // Loaded before anything is made, so that a wrong key file costs no archive.
      auto loaded = lorn::release::SigningKey::load(std::string(value));
      if (!loaded) return failed(loaded.error());
      key = std::move(*loaded);
    } else if (!client) {
      return usage();
    } else if (args[i] == "--build") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), build);
      if (ec != std::errc() || end != value.data() + value.size()) return usage();
    } else if (args[i] == "--manifest") {
      // A name in the release folder, not a path elsewhere.
      if (value.empty() || value.find('/') != std::string_view::npos || value.starts_with(".")) {
        return usage();
      }
      manifest = std::string(value);
    } else {
      return usage();
    }
  }

  lorn::Result<lorn::release::Published> published =
      std::unexpected(lorn::Error(lorn::ErrorKind::other, "unset"));
  const lorn::release::SigningKey* signing = key ? &*key : nullptr;
  if (command == "client") {
    published = lorn::release::publishClient(from, to, manifest, build, signing);
  } else if (command == "client-archive") {
    published = lorn::release::publishClientArchive(from, to, manifest, build, signing);
  } else if (command == "pack") {
    published = lorn::release::publishPack(from, to, signing);
  } else if (command == "patch") {
    published = lorn::release::publishPatch(from, to, std::string(args[3]));
  } else if (command == "pack-file") {
    if (auto made = lorn::release::makePack(from, to); !made) return failed(made.error());
    return 0;
  } else {
    return usage();
  }
  if (!published) return failed(published.error());
  std::printf("%s %lld %s\n", published->sha256.c_str(), static_cast<long long>(published->size),
              published->path.c_str());
  return 0;
}
