// make-icns: packs PNG images into a Mac icon file (.icns), for the window host's bundle. Apple's
// iconutil only exists on a Mac and wants a folder of fixed names; this does the one thing the
// build needs, on any machine, from the PNGs the build has just drawn.
//
//   make-icns OUTPUT.icns IMAGE.png...
//
// Each image is stored under every icon type of its pixel size (a 256-pixel image is both the
// 256-point icon and the 128-point one at twice the density). A file that is not a PNG, an image
// that is not square or has a size no type has, or two images of one size are refused, and then
// no output is written. The tool stands alone, like the window host: it links nothing of launcher.
//
// The format: "icns" and the file's length, then entries of a type, the entry's length (its
// 8-byte head included) and the PNG file itself; every number is 32-bit big-endian.
#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct IconType {
  std::string_view name;  // the four-character type code
  std::uint32_t pixels;   // width and height of its image
};

// The icon types that hold a PNG file, smallest first. ic08 and ic09 date from 10.5, the others
// from 10.7 (ic11 to ic14, the @2x ones, from 10.8): all older than any Mac the host runs on.
constexpr std::array<IconType, 10> kTypes{{
    {"icp4", 16},
    {"ic11", 32},  // 16 points @2x
    {"icp5", 32},
    {"ic12", 64},  // 32 points @2x
    {"ic07", 128},
    {"ic08", 256},
    {"ic13", 256},  // 128 points @2x
    {"ic09", 512},
    {"ic14", 512},   // 256 points @2x
    {"ic10", 1024},  // 512 points @2x
}};

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

using Bytes = std::string;

std::uint32_t readBigEndian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void appendBigEndian(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
}

// The width of a square PNG image, from its header chunk (which a PNG file must start with);
// an error naming the file for anything else.
std::expected<std::uint32_t, std::string> squarePngSize(const std::string& name,
                                                        std::string_view png) {
  // Signature, then the header chunk: length 13, "IHDR", width, height, ...
  if (png.size() < 8 + 8 + 13 + 4 || !png.starts_with(kPngSignature) ||
      readBigEndian(png, 8) != 13 || png.substr(12, 4) != "IHDR") {
    return std::unexpected(name + ": not a PNG file");
  }
  const std::uint32_t width = readBigEndian(png, 16);
  const std::uint32_t height = readBigEndian(png, 20);
  if (width != height) {
    return std::unexpected(name + ": the image is " + std::to_string(width) + "x" +
                           std::to_string(height) + ", not square");
  }
  return width;
}

std::expected<Bytes, std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be opened");
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(path + ": cannot be read");
  return bytes;
}

// The whole icon file for the given images (path and contents), or the reason it cannot be made.
std::expected<Bytes, std::string> packIcns(const std::vector<std::string>& paths,
                                           const std::vector<Bytes>& images) {
  Bytes entries;
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto pixels = squarePngSize(paths[i], images[i]);
    if (!pixels) return std::unexpected(pixels.error());
    if (!seen.insert(*pixels).second) {
      return std::unexpected(paths[i] + ": a second image of " + std::to_string(*pixels) +
                             " pixels");
    }
    bool stored = false;
    for (const IconType& type : kTypes) {
      if (type.pixels != *pixels) continue;
      if (images[i].size() > std::numeric_limits<std::uint32_t>::max() - 8) {
        return std::unexpected(paths[i] + ": too large for an icon file");
      }
      entries += type.name;
      appendBigEndian(entries, static_cast<std::uint32_t>(8 + images[i].size()));
      entries += images[i];
      stored = true;
    }
    if (!stored) {
      return std::unexpected(paths[i] + ": no icon type has " + std::to_string(*pixels) +
                             " pixels");
    }
  }
  if (entries.size() > std::numeric_limits<std::uint32_t>::max() - 8) {
    return std::unexpected("the images are too large for one icon file");
  }
  Bytes file = "icns";
  appendBigEndian(file, static_cast<std::uint32_t>(8 + entries.size()));
  return file + entries;
}

// Writes beside the target and renames, so that a failed run leaves no half file for the build
// to take as done.
std::expected<void, std::string> writeFile(const std::string& path, const Bytes& bytes) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(partial);
      return std::unexpected(path + ": cannot be written");
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::filesystem::remove(partial);
    return std::unexpected(path + ": " + error.message());
  }
  return {};
}

std::expected<void, std::string> run(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::unexpected("usage: make-icns OUTPUT.icns IMAGE.png...");
  const std::vector<std::string> paths(args.begin() + 1, args.end());
  std::vector<Bytes> images;
  for (const std::string& path : paths) {
    auto bytes = readFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    images.push_back(std::move(*bytes));
  }
  const auto icns = packIcns(paths, images);
  if (!icns) return std::unexpected(icns.error());
  return writeFile(args[0], *icns);
}

}  // namespace

int main(int argc, char** argv) {
  const auto result = run(std::vector<std::string>(argv + 1, argv + argc));
  if (!result) {
    std::fprintf(stderr, "make-icns: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
