// lorn-release: the publisher's tool. From an installed launcher folder and an asset folder it
// fills a release folder for the game server, checking each archive by the launcher's own rules
// before it is published:
//
//   lorn-release client INSTALLED_DIR RELEASE_DIR [--build N] [--manifest NAME]
//       the release archive of INSTALLED_DIR/Merva-Online as "<sha256>.zip", then the launcher
//       manifest (default: this platform's, "darwin.json" or "linux.json") announcing build N
//       (default: this tool's own build number, the launcher's it was built with)
//   lorn-release client-archive ARCHIVE RELEASE_DIR [--build N] [--manifest NAME]
//       the same for an archive made elsewhere, checked and published as it is
//   lorn-release pack ASSET_DIR RELEASE_DIR
//       a resource pack of the files below ASSET_DIR as "<sha256>.pack", then "resources.json"
//   lorn-release patch CLIENT_DIR RELEASE_DIR MANIFEST
//       patch mode: the update archive of the game client in CLIENT_DIR as "<sha256>.zip", and
//       the manifest describing it ("lorn-update.json", shipped beside the launcher's pack) at
//       MANIFEST
//   lorn-release pack-file ASSET_DIR FILE
//       the same pack at FILE, unpublished (the one the build ships beside launcher)
//
// Prints "<sha256> <size> <path>" of what it published. Exit status 1 with the reason (for an
// archive the launcher would refuse, the launcher's own words) on standard error; 2 for a wrong
// command line.
#include <charconv>
#include <cstdio>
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
      "usage: lorn-release client INSTALLED_DIR RELEASE_DIR [--build N] [--manifest NAME]\n"
      "       lorn-release client-archive ARCHIVE RELEASE_DIR [--build N] [--manifest NAME]\n"
      "       lorn-release pack ASSET_DIR RELEASE_DIR\n"
      "       lorn-release pack-file ASSET_DIR FILE\n"
      "       lorn-release patch CLIENT_DIR RELEASE_DIR MANIFEST\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 3) return usage();
  const std::string_view command = args[0];
  const std::string from(args[1]);
  const std::string to(args[2]);
  // Only the client commands take options; patch takes the manifest's path as its fourth word.
  const bool client = command.starts_with("client");
  const std::size_t fixed = command == "patch" ? 4 : 3;
  if (args.size() < fixed || (!client && args.size() != fixed)) return usage();
  std::int64_t build = lorn::config::buildNumber;
  std::string manifest(lorn::kClientManifestName);
  for (std::size_t i = fixed; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    const std::string_view value = args[i + 1];
    if (args[i] == "--build") {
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
  if (command == "client") {
    published = lorn::release::publishClient(from, to, manifest, build);
  } else if (command == "client-archive") {
    published = lorn::release::publishClientArchive(from, to, manifest, build);
  } else if (command == "pack") {
    published = lorn::release::publishPack(from, to);
  } else if (command == "patch") {
    published = lorn::release::publishPatch(from, to, std::string(args[3]));
  } else if (command == "pack-file") {
    if (auto made = lorn::release::makePack(from, to); !made) {
      std::fprintf(stderr, "lorn-release: %s\n", made.error().message().c_str());
      return 1;
    }
    return 0;
  } else {
    return usage();
  }
  if (!published) {
    std::fprintf(stderr, "lorn-release: %s\n", published.error().message().c_str());
    return 1;
  }
  std::printf("%s %lld %s\n", published->sha256.c_str(), static_cast<long long>(published->size),
              published->path.c_str());
  return 0;
}
