// make-icns, run as the Mac build runs it, on the logo drawn at every icon size; the icon file is
// read back here by a reader of its own with its own table of types, so that a wrong type code,
// size or length in the tool cannot agree with itself.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_dir.hpp"

extern char** environ;

namespace {

// Every icon type that holds a PNG file, with the pixel size of its image.
const std::map<std::string, std::uint32_t> kPixelsOfType{
    {"icp4", 16},  {"icp5", 32},  {"ic11", 32},  {"ic12", 64},  {"ic07", 128},
    {"ic08", 256}, {"ic13", 256}, {"ic09", 512}, {"ic14", 512}, {"ic10", 1024},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string bigEndianBytes(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
  return out;
}

// The tool's exit status, or -1 when it could not be started or did not exit.
int runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(LORN_MAKE_ICNS)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, LORN_MAKE_ICNS, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string iconPng(std::uint32_t pixels) {
  return std::string(LORN_ICON_DIR) + "/" + std::to_string(pixels) + ".png";
}

// The start of a PNG file: signature and header chunk (CRC not checked by the tool, so zero).
std::string pngHead(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + bigEndianBytes(13) + "IHDR" + bigEndianBytes(width) +
         bigEndianBytes(height) + std::string("\x08\x06\0\0\0", 5) + bigEndianBytes(0);
}

TEST(MakeIcns, PacksEveryTypeFromTheRenderedLogo) {
  lorn::test::ScratchDir dir;
  const std::string output = dir / "Lorn Merva.icns";
  std::vector<std::string> args{output};
  for (std::uint32_t pixels : {16, 32, 64, 128, 256, 512, 1024}) args.push_back(iconPng(pixels));
  ASSERT_EQ(runTool(args), 0);

  const std::string icns = readFile(output);
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(bigEndian(icns, 4), icns.size());

  std::map<std::string, int> count;
  std::size_t at = 8;
  while (at + 8 <= icns.size()) {
    const std::string type = icns.substr(at, 4);
    const std::uint32_t length = bigEndian(icns, at + 4);
    ASSERT_GE(length, 8u) << type;
    ASSERT_LE(at + length, icns.size()) << type << " runs past the end of the file";
    const std::string_view payload = std::string_view(icns).substr(at + 8, length - 8);
    ASSERT_TRUE(kPixelsOfType.contains(type)) << "unknown type " << type;
    const std::uint32_t pixels = kPixelsOfType.at(type);
    ASSERT_GE(payload.size(), 24u) << type;
    EXPECT_EQ(payload.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << type;
    EXPECT_EQ(payload.substr(12, 4), "IHDR") << type;
    EXPECT_EQ(bigEndian(payload, 16), pixels) << type << " width";
    EXPECT_EQ(bigEndian(payload, 20), pixels) << type << " height";
    // The image goes in as it was drawn, not re-encoded or cut.
    EXPECT_EQ(payload, readFile(iconPng(pixels))) << type;
    ++count[type];
    at += length;
  }
  EXPECT_EQ(at, icns.size()) << "bytes after the last entry";
  for (const auto& [type, pixels] : kPixelsOfType) EXPECT_EQ(count[type], 1) << type;
}

TEST(MakeIcns, RefusesWhatNoIconTypeCanHoldAndWritesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // contents, one file each
  };
  const std::string png16 = readFile(iconPng(16));
  const std::string png32 = readFile(iconPng(32));
  ASSERT_FALSE(png16.empty());
  const std::vector<Case> cases{
      {"two images of one size", {png16, png32, png16}},
      {"a size no type has", {pngHead(48, 48)}},
      {"an image that is not square", {pngHead(32, 16)}},
      {"not a PNG", {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}},
      {"a PNG cut inside its header", {pngHead(32, 32).substr(0, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lorn::test::ScratchDir dir;
    const std::string output = dir / "out.icns";
    std::vector<std::string> args{output};
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      args.push_back(dir / ("image" + std::to_string(i) + ".png"));
      std::ofstream(args.back(), std::ios::binary) << c.files[i];
    }
    EXPECT_EQ(runTool(args), 1);
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_FALSE(std::filesystem::exists(output + ".partial"));
  }
  lorn::test::ScratchDir dir;
  EXPECT_EQ(runTool({dir / "out.icns", dir / "missing.png"}), 1) << "a missing image";
  EXPECT_EQ(runTool({dir / "out.icns"}), 1) << "no image at all";
  EXPECT_FALSE(std::filesystem::exists(dir / "out.icns"));
}

}  // namespace
