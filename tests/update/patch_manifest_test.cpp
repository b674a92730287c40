// The patch manifest's rules, as a table of manifests; the lower-casing that its path set uses,
// against the Unicode character database; special files at the manifest's path.
#include "update/patch_manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace lorn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(63, '0') + "1";

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    auto dir = makeTempDir(t && *t ? t : "/tmp", "patch-manifest-test-");
    if (!dir) throw std::runtime_error(dir.error().message());
    path = *dir;
  }
  ~TempDir() { (void)removeAll(path); }
  std::string path;
};

json entry(std::string path, std::int64_t size = 3, std::int64_t offset = 0,
           std::int64_t packed = -1, int method = 0) {
  return {{"Path", std::move(path)},
          {"SHA256", kDigestB},
          {"Size", size},
          {"Offset", offset},
          {"Packed", packed < 0 ? size : packed},
          {"Method", method}};
}

// A manifest that passes: the two required files and one more, in a 1000-byte archive.
json good() {
  return {
      {"SHA256", kDigestA},
      {"Size", 1000},
      {"Files", json::array({entry("Play.exe"), entry("resources.pack"), entry("data/x.bin")})}};
}

Result<FilePatch> readText(const TempDir& dir, const std::string& text) {
  const std::string path = joinPath(dir.path, "lorn-update.json");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  return readPatch(path);
}

TEST(PatchManifest, Rules) {
  const std::string pkg = "invalid update package";
  const std::string bad = "invalid update entry";
  const std::string incomplete = "incomplete update package";
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;  // empty: passes
  };
  auto addFile = [](json e) { return [e](json& m) { m["Files"].push_back(e); }; };
  auto setEntry = [](const char* key, json v) {
    return [key, v](json& m) { m["Files"][2][key] = v; };
  };
  std::vector<Case> cases = {
      {"as written", [](json&) {}, ""},
      {"lower-case keys",
       [](json& m) {
         json out = {{"sha256", m["SHA256"]}, {"size", m["Size"]}, {"files", json::array()}};
         for (auto& f : m["Files"]) {
           json e;
           for (auto& [k, v] : f.items()) {
             std::string lower = k;
             for (auto& c : lower) c = static_cast<char>(std::tolower(c));
             e[lower] = v;
           }
           out["files"].push_back(e);
         }
         m = out;
       },
       ""},
      {"required files in another case",
       [](json& m) {
         m["Files"][0]["Path"] = "PLAY.EXE";
         m["Files"][1]["Path"] = "Resources.Pack";
       },
       ""},
      {"play.exe only below the top", [](json& m) { m["Files"][0]["Path"] = "bin/play.exe"; },
       incomplete},
      {"no resources.pack", [](json& m) { m["Files"].erase(1); }, incomplete},
      {"paths equal in lower case", addFile(entry("Data/X.BIN")), bad},
      {"Cyrillic paths equal in lower case",
       [](json& m) {
         m["Files"].push_back(entry("Данные/Ф.bin"));
         m["Files"].push_back(entry("дАННЫЕ/ф.bin"));
       },
       bad},
      {"Greek and Latin Extended differ", addFile(entry("ΣΩ/Ǆ")), ""},
      {"Greek and Latin Extended equal in lower case",
       [](json& m) {
         m["Files"].push_back(entry("ΣΩ/Ǆ"));
         m["Files"].push_back(entry("σω/ǅ"));
       },
       bad},
      {"Kelvin sign lowers to k", [](json& m) { m["Files"][1]["Path"] = "resources.pac\u212A"; },
       ""},
      {"upper-case package digest", [](json& m) { m["SHA256"] = std::string(64, 'A'); }, pkg},
      {"short package digest", [](json& m) { m["SHA256"] = std::string(63, 'a'); }, pkg},
      {"upper-case entry digest", setEntry("SHA256", std::string(64, 'B')), bad},
      {"non-hex entry digest", setEntry("SHA256", std::string(63, 'a') + "g"), bad},
      {"archive size 2^31", [](json& m) { m["Size"] = std::int64_t{1} << 31; }, ""},
      {"archive size 2^31 + 1", [](json& m) { m["Size"] = (std::int64_t{1} << 31) + 1; }, pkg},
      {"archive size 0", [](json& m) { m["Size"] = 0; }, pkg},
      {"no files", [](json& m) { m["Files"] = json::array(); }, pkg},
      {"files null", [](json& m) { m["Files"] = nullptr; }, pkg},
      {"4096 files",
       [](json& m) {
         for (int i = 3; i < 4096; ++i) m["Files"].push_back(entry("f" + std::to_string(i), 0));
       },
       ""},
      {"4097 files",
       [](json& m) {
         for (int i = 3; i < 4097; ++i) m["Files"].push_back(entry("f" + std::to_string(i), 0));
       },
       pkg},
      {"entry size 2^31",
       [](json& m) { m["Files"][2] = entry("big", std::int64_t{1} << 31, 0, 10, 8); }, ""},
      {"entry size 2^31 + 1",
       [](json& m) { m["Files"][2] = entry("big", (std::int64_t{1} << 31) + 1, 0, 10, 8); }, bad},
      {"negative entry size", setEntry("Size", -1), bad},
      {"total above 2^32",
       [](json& m) {
         for (int i = 0; i < 3; ++i) {
           m["Files"].push_back(entry("big" + std::to_string(i), std::int64_t{1} << 31, 0, 1, 8));
         }
       },
       incomplete},
      {"total exactly 2^32",
       [](json& m) {
         m["Files"][2] = entry("big0", (std::int64_t{1} << 31) - 6, 0, 1, 8);
         m["Files"].push_back(entry("big1", std::int64_t{1} << 31, 0, 1, 8));
       },
       ""},
      {"stored with packed != size", setEntry("Packed", 2), bad},
      {"deflated with packed 0", [](json& m) { m["Files"][2] = entry("d", 5, 0, 0, 8); }, ""},
      {"method 1", setEntry("Method", 1), bad},
      {"stored bytes end at the archive's end", setEntry("Offset", 997), ""},
      {"one byte beyond", setEntry("Offset", 998), bad},
      {"packed beyond the archive", [](json& m) { m["Files"][2] = entry("d", 5, 0, 1001, 8); },
       bad},
      {"offset overflowing with packed",
       [](json& m) {
         m["Files"][2] = entry("d", 5, std::numeric_limits<std::int64_t>::max(), 1000, 8);
       },
       bad},
      {"negative offset", setEntry("Offset", -1), bad},
      {"negative packed",
       [](json& m) {
         m["Files"][2] = entry("d", 5, 0, 1, 8);
         m["Files"][2]["Packed"] = -1;
       },
       bad},
      {"size as text", [](json& m) { m["Size"] = "1000"; }, "json:"},
      {"size not an integer", [](json& m) { m["Size"] = 1000.5; }, "json:"},
      {"files not a list", [](json& m) { m["Files"] = json::object(); }, "json:"},
      {"entry not an object", addFile(json(5)), "json:"},
  };
  for (const char* path :
       {"", ".", "/a", "a/", "a//b", "a/./b", "a/../b", "..", "a\\b", "c:a", "a/..", "./a"}) {
    cases.push_back({path, setEntry("Path", path), bad});
  }
  // Text that is not UTF-8 never gets past the decoder.
  cases.push_back({"invalid UTF-8 path", setEntry("Path", "a\xff"), "json:"});
  cases.push_back({"overlong UTF-8 path", setEntry("Path", "a\xc0\xaf"), "json:"});
  cases.push_back({"surrogate in a path", setEntry("Path", "a\xed\xa0\x80"), "json:"});

  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = good();
    c.change(m);
    // Invalid UTF-8 cannot pass through the JSON library's writer; only those cases need this.
    std::string text = m.dump(-1, ' ', false, json::error_handler_t::ignore);
    if (std::string(c.name).find("UTF-8") != std::string::npos ||
        std::string(c.name).find("surrogate") != std::string::npos) {
      const std::string path = m["Files"][2]["Path"].get<std::string>();
      m["Files"][2]["Path"] = "@@PATH@@";
      text = m.dump();
      text.replace(text.find("@@PATH@@"), 8, path);
    }
    auto r = readText(dir, text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->sha256, m.contains("SHA256") ? m["SHA256"] : m["sha256"]);
      EXPECT_EQ(r->files.size(), (m.contains("Files") ? m["Files"] : m["files"]).size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::format) << r.error().message();
      if (c.error == "json:") {
        EXPECT_TRUE(r.error().message().starts_with("json:")) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

TEST(PatchManifest, FieldsComeBackInOrder) {
  TempDir dir;
  json m = good();
  m["Files"][2] = entry("data/x.bin", 7, 990, 10, 8);
  m["Unknown"] = {1, 2};
  auto r = readText(dir, m.dump() + " trailing text is never read {");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sha256, kDigestA);
  EXPECT_EQ(r->size, 1000);
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_EQ(r->files[0].path, "Play.exe");
  const PatchFile& f = r->files[2];
  EXPECT_EQ(f.path, "data/x.bin");
  EXPECT_EQ(f.sha256, kDigestB);
  EXPECT_EQ(f.size, 7);
  EXPECT_EQ(f.offset, 990);
  EXPECT_EQ(f.packed, 10);
  EXPECT_EQ(f.method, 8);
}

TEST(PatchManifest, ReadLimitIsOneMiB) {
  TempDir dir;
  const std::string value = good().dump();
  // The value ends on the last byte of the first MiB: read whole.
  auto fits = readText(dir, std::string((1 << 20) - value.size(), ' ') + value);
  EXPECT_TRUE(fits) << fits.error().message();
  // One byte later: the decoder never sees its end.
  auto over = readText(dir, std::string((1 << 20) - value.size() + 1, ' ') + value);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::size) << over.error().message();
  EXPECT_TRUE(over.error().message().starts_with("json:")) << over.error().message();
}

TEST(PatchManifest, MissingFileGivesTheOpenError) {
  TempDir dir;
  auto r = readPatch(joinPath(dir.path, "lorn-update.json"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory)) << r.error().message();
}

TEST(PatchManifest, SpecialFilesAreRefusedWithoutHanging) {
  TempDir dir;
  const std::string fifo = joinPath(dir.path, "lorn-update.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return readPatch(fifo); });
  if (pending.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "readPatch blocked on a FIFO";
    // Let the blocked open return so the test can end.
    int w = ::open(fifo.c_str(), O_WRONLY);
    if (w >= 0) ::close(w);
  }
  auto r = pending.get();
  EXPECT_FALSE(r);

  // A FIFO with a silent writer attached: reading it would block.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int wr = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(wr, 0);
  auto held = std::async(std::launch::async, [&] { return readPatch(fifo); });
  if (held.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "readPatch blocked reading a FIFO";
    ::close(wr);
    wr = -1;
  }
  EXPECT_FALSE(held.get());
  if (wr >= 0) ::close(wr);
  ::close(rd);

  // A folder is not a manifest either.
  auto folder = readPatch(dir.path);
  EXPECT_FALSE(folder);
}

TEST(PatchManifest, DigestRule) {
  EXPECT_TRUE(validDigest(kDigestA));
  EXPECT_TRUE(validDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validDigest("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validDigest(kDigestA + "a"));
  EXPECT_FALSE(validDigest(""));
  EXPECT_FALSE(validDigest(std::string(62, 'a') + " a"));
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every character of Unicode against the simple lower-case column of the character database
// (package unicode-data).
TEST(PatchManifest, LowerCasingFollowsTheUnicodeDatabase) {
  const char* path = "/usr/share/unicode/UnicodeData.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path << " is missing (package unicode-data; tools/install-deps installs it)";
  std::map<char32_t, char32_t> lower;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, ';');) f.push_back(part);
    if (f.size() > 13 && !f[13].empty()) {
      lower[static_cast<char32_t>(std::stoul(f[0], nullptr, 16))] =
          static_cast<char32_t>(std::stoul(f[13], nullptr, 16));
    }
  }
  ASSERT_GT(lower.size(), 1400u);
  int wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto it = lower.find(c);
    const std::string want = utf8(it == lower.end() ? c : it->second);
    if (patchLowerCase(utf8(c)) != want && ++wrong <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(patchLowerCase("Merva-AIR/ÄÖÜ/ΣΑΣ/ДОМ/İ"), "merva-air/äöü/σασ/дом/i");
}

}  // namespace
}  // namespace lorn
