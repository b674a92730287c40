// Release archives for the self-update tests, made by real zip tools (Info-ZIP zip, Python's
// zipfile) where they can express a case, and by a small writer of our own where they cannot
// (bad names, declared sizes, damaged data); plus a snapshot of a tree.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/scratch_dir.hpp"

namespace lorn::testing_archives {

using ::lorn::test::rawDeflate;
using ::lorn::test::ScratchDir;

namespace fs = std::filesystem;

using ::lorn::test::put16;
using ::lorn::test::put32;

inline std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// One entry of a hand-built archive; every field a case may need to bend.
struct RawEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // 0 stored, 8 deflated, anything else as it is
  std::uint8_t host = 3;
  std::uint32_t attributes = 0100644u << 16;
  std::optional<std::uint32_t> crc;           // the data's real CRC-32 when absent
  std::optional<std::uint32_t> declaredSize;  // the data's length when absent
  std::optional<std::size_t> keepCompressed;  // cut the compressed data to this many bytes
};

inline std::string buildRawZip(const std::vector<RawEntry>& entries) {
  std::string b;
  std::vector<std::uint32_t> offsets;
  std::vector<std::string> stored;
  for (const auto& e : entries) {
    std::string body = e.method == 8 ? rawDeflate(e.data) : e.data;
    if (e.keepCompressed) body.resize(*e.keepCompressed);
    stored.push_back(body);
    offsets.push_back(static_cast<std::uint32_t>(b.size()));
    put32(b, 0x04034b50);
    put16(b, 20);
    put16(b, 0);
    put16(b, e.method);
    put32(b, 0);
    put32(b, e.crc.value_or(crcOf(e.data)));
    put32(b, static_cast<std::uint32_t>(body.size()));
    put32(b, e.declaredSize.value_or(static_cast<std::uint32_t>(e.data.size())));
    put16(b, static_cast<std::uint16_t>(e.name.size()));
    put16(b, 0);
    b += e.name + body;
  }
  const auto directory = static_cast<std::uint32_t>(b.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    put32(b, 0x02014b50);
    put16(b, static_cast<std::uint16_t>(e.host << 8 | 20));
    put16(b, 20);
    put16(b, 0);
    put16(b, e.method);
    put32(b, 0);
    put32(b, e.crc.value_or(crcOf(e.data)));
    put32(b, static_cast<std::uint32_t>(stored[i].size()));
    put32(b, e.declaredSize.value_or(static_cast<std::uint32_t>(e.data.size())));
    put16(b, static_cast<std::uint16_t>(e.name.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    put32(b, e.attributes);
    put32(b, offsets[i]);
    b += e.name;
  }
  const auto directorySize = static_cast<std::uint32_t>(b.size()) - directory;
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  put16(b, static_cast<std::uint16_t>(entries.size()));
  put16(b, static_cast<std::uint16_t>(entries.size()));
  put32(b, directorySize);
  put32(b, directory);
  put16(b, 0);
  return b;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A required tool that is missing fails the test loudly; it never turns into a skip.
inline void requireTool(const std::string& probe, const std::string& what) {
  ASSERT_EQ(std::system((probe + " >/dev/null 2>&1").c_str()), 0)
      << what << " is missing; tools/install-deps installs it";
}

inline void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Every path below root with its kind, size and content digest, links not followed: two equal
// snapshots mean nothing was created, removed or changed in between.
inline std::map<std::string, std::string> snapshot(const std::string& root,
                                                   const std::string& skip = "") {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (!skip.empty() && (path == skip || path.starts_with(skip + "/"))) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) what += " " + std::to_string(crcOf(readFile(path)));
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path, ec).string();
    out[path.substr(root.size())] = what;
  }
  return out;
}

// An archive written by Info-ZIP zip from a staging folder that setup fills with real files,
// folders and links ("-y" stores links as links). Entries come out in the staging tree's order.
inline void infoZip(const std::string& staging, const std::string& archive,
                    const std::string& args = "-r -y") {
  requireTool("zip -v", "Info-ZIP zip");
  run("cd '" + staging + "' && zip -q " + args + " '" + archive + "' Merva-Online");
}

// Archives written by Python's zipfile, all in one interpreter run (starting one per archive costs
// more than the rest of a test). Each script's lines see the open archive as z, and ZipInfo,
// zipfile and info(name, system, attributes) by name.
class PythonZips {
 public:
  void add(const std::string& archive, const std::string& script) {
    program_ += "with zipfile.ZipFile(" + quote(archive) + ", 'w') as z:\n";
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) program_ += "    " + line + "\n";
  }
  // Writes every archive added since the last run, into folder/zips.py first.
  void run(const std::string& folder) {
    if (program_.empty()) return;
    requireTool("python3 -c 'import zipfile'", "python3");
    const std::string py = folder + "/zips.py";
    writeFile(py,
              "import zipfile\nfrom zipfile import ZipInfo\n"
              "def info(name, system, attributes):\n"
              "    i = ZipInfo(name)\n"
              "    i.create_system = system\n"
              "    i.external_attr = attributes\n"
              "    return i\n" +
                  program_);
    program_.clear();
    testing_archives::run("python3 -W ignore '" + py + "'");
  }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  std::string program_;
};

}  // namespace lorn::testing_archives
