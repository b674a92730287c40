#include "assets/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "assets/asset_pack.hpp"
#include "base/file_handle.hpp"
#include "support/bytes.hpp"
#include "support/scratch_dir.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;

const std::string kNotZip = "zip: not a valid zip file";
const std::string kInvalidPack = "invalid game asset pack";

// ---- a small zip writer whose every field a test can bend

using test::put16;
using test::put32;
using test::put64;
// Encodes the value with the same helper the builder uses, then replaces exactly as many bytes as
// it wrote. The archive keeps its length, so the positions recorded in Zip stay right after any
// number of such edits. The 32-bit and 64-bit versions below work the same way.
void set16(std::string& b, std::size_t at, std::uint16_t v) {
  std::string s;
  put16(s, v);
  b.replace(at, 2, s);
}
void set32(std::string& b, std::size_t at, std::uint32_t v) {
  std::string s;
  put32(s, v);
  b.replace(at, 4, s);
}
void set64(std::string& b, std::size_t at, std::uint64_t v) {
  std::string s;
  put64(s, v);
  b.replace(at, 8, s);
}

// One entry to write. The method is only a label: the data goes in unchanged whatever it says, so
// method 8 gives an entry that claims to be deflated without any compressed data behind it. The
// zip64 flag changes the central record alone; the local header still carries the real sizes.
struct Item {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::string localExtra;  // in the local header only
  bool zip64 = false;      // sizes and offset saturated, their values in a zip64 extra block
};

// Where the writer put each part, so that a case can damage exactly one field.
struct Zip {
  std::string bytes;
  // Both lists run parallel to the items: local[i] and central[i] are where the two headers of
  // items[i] start.
  std::vector<std::size_t> local, central;
  // The positions end64 and locator stay 0 unless the zip64 end records were asked for, so only
  // cases that set zip64End may use them. All positions describe the archive as built; inserting
  // bytes in front makes them stale.
  std::size_t directory = 0, end64 = 0, locator = 0, end = 0;
};

// Appends the parts in file order: local headers with their data, the central directory, the
// optional zip64 end record and locator, then the end record. Each position is noted just before
// its part is written, because later parts refer back to it. Checks are left to the reader: sizes
// are cast down to their field width, and with no items the result is just the 22-byte end record.
Zip buildZip(const std::vector<Item>& items, bool zip64End = false,
             const std::string& comment = "") {
  Zip z;
  for (const auto& it : items) {
    z.local.push_back(z.bytes.size());
    // The fixed part of a local header is 30 bytes, with the extra length at offset 28. Tests
    // compute data positions as header + 30 + name + local extra, so fields must not be added or
    // dropped here.
    put32(z.bytes, 0x04034b50);
    put16(z.bytes, 20);
    put16(z.bytes, 0);
    put16(z.bytes, it.method);
    put32(z.bytes, 0);
    // The CRC is left at zero here and in the central record, so the valid packs below index only
    // as long as the index does not compare checksums.
    put32(z.bytes, 0);
    put32(z.bytes, static_cast<std::uint32_t>(it.data.size()));
    put32(z.bytes, static_cast<std::uint32_t>(it.data.size()));
    put16(z.bytes, static_cast<std::uint16_t>(it.name.size()));
    put16(z.bytes, static_cast<std::uint16_t>(it.localExtra.size()));
    z.bytes += it.name + it.localExtra + it.data;
  }
  z.directory = z.bytes.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    std::string extra;
    if (it.zip64) {
      // Block id 1 with 24 bytes of payload: uncompressed size, compressed size, local header
      // offset, 8 bytes each. The order is fixed by the format, and cases reach into it by offset:
      // for a one-letter name the payload length is at central + 46 + 1 + 2 and the uncompressed
      // size at central + 46 + 1 + 4.
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, it.data.size());
      put64(extra, it.data.size());
      put64(extra, z.local[i]);
    }
    // A 32-bit field with all bits set tells the reader to take the value from the zip64 extra
    // block instead.
    const std::uint32_t size = it.zip64 ? 0xffffffff : static_cast<std::uint32_t>(it.data.size());
    z.central.push_back(z.bytes.size());
    // The fixed part of a central record is 46 bytes. The cases use these offsets in it:
    // compressed size 20, uncompressed size 24, name length 28, local header offset 42.
    put32(z.bytes, 0x02014b50);
    put16(z.bytes, 0x031e);
    put16(z.bytes, it.zip64 ? 45 : 20);
    put16(z.bytes, 0);
    put16(z.bytes, it.method);
    put32(z.bytes, 0);
    put32(z.bytes, 0);
    put32(z.bytes, size);
    put32(z.bytes, size);
    put16(z.bytes, static_cast<std::uint16_t>(it.name.size()));
    put16(z.bytes, static_cast<std::uint16_t>(extra.size()));
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    // The upper 16 bits of the external attributes hold the Unix mode, here a regular file with
    // permissions 0644; it goes with the host number 3 in the high byte of the version field
    // above.
    put32(z.bytes, 0100644u << 16);
    put32(z.bytes, it.zip64 ? 0xffffffff : static_cast<std::uint32_t>(z.local[i]));
    z.bytes += it.name + extra;
  }
  const std::size_t directorySize = z.bytes.size() - z.directory;
  if (zip64End) {
    z.end64 = z.bytes.size();
    put32(z.bytes, 0x06064b50);
    // The record's own length leaves out the signature and this field: 56 bytes in all less 4 + 8
    // gives 44. Offsets used by the cases are entry count 32, directory size 40 and directory
    // offset 48.
    put64(z.bytes, 44);
    put16(z.bytes, 45);
    put16(z.bytes, 45);
    put32(z.bytes, 0);
    put32(z.bytes, 0);
    put64(z.bytes, items.size());
    put64(z.bytes, items.size());
    put64(z.bytes, directorySize);
    put64(z.bytes, z.directory);
    z.locator = z.bytes.size();
    // The locator is 20 bytes and must stand directly before the end record, since that is where a
    // reader looks for it. Its pointer to the zip64 end record is at offset 8.
    put32(z.bytes, 0x07064b50);
    put32(z.bytes, 0);
    put64(z.bytes, z.end64);
    put32(z.bytes, 1);
  }
  z.end = z.bytes.size();
  put32(z.bytes, 0x06054b50);
  put16(z.bytes, 0);
  put16(z.bytes, 0);
  // With zip64 end records the old fields are all saturated, so the real count, size and offset
  // can come only from the zip64 record. Offsets in this record are total count 10, directory size
  // 12, directory offset 16 and comment length 20.
  put16(z.bytes, zip64End ? 0xffff : static_cast<std::uint16_t>(items.size()));
  put16(z.bytes, zip64End ? 0xffff : static_cast<std::uint16_t>(items.size()));
  put32(z.bytes, zip64End ? 0xffffffff : static_cast<std::uint32_t>(directorySize));
  put32(z.bytes, zip64End ? 0xffffffff : static_cast<std::uint32_t>(z.directory));
  put16(z.bytes, static_cast<std::uint16_t>(comment.size()));
  z.bytes += comment;
  return z;
}

// ---- files

class Scratch : public testing::Test {
 protected:
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the path is returned. Writing to a name again replaces its content, which lets table
  // tests reuse one name.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // An archive written by Python's own zipfile module; script sees the archive as z.
  std::string python(const std::string& name, const std::string& script) {
    // The script is pasted behind the with line, so it has to start with a line break and its
    // lines must be indented to fall inside the block. The archive is complete only once that
    // block ends and the interpreter has exited, which std::system waits for.
    const std::string path = dir_ + "/" + name;
    write(name + ".py",
          "import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:" + script);
    const std::string command = "python3 " + dir_ + "/" + name + ".py " + path;
    // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function
    // returning void.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }
  // Must be declared before dir_, whose initialiser calls path() on it; members are initialised in
  // order of declaration.
  test::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

FileHandle openRead(const std::string& path) { return FileHandle(::open(path.c_str(), O_RDONLY)); }

// The buffer is sized from the slice before anything is read, so this is meant for slices from an
// index that was accepted. A failed read marks the test as failed and still returns the
// zero-filled buffer.
std::string readSlice(int fd, AssetSlice s) {
  std::string out(static_cast<std::size_t>(s.size), '\0');
  auto r = zip::readAt(fd, {reinterpret_cast<unsigned char*>(out.data()), out.size()},
                       static_cast<std::uint64_t>(s.offset));
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// Every entry's bytes as the index finds them, read straight from the file.
std::map<std::string, std::string> contents(int fd, const AssetIndex& index) {
  std::map<std::string, std::string> out;
  for (const auto& [name, slice] : index.items()) out[std::string(name)] = readSlice(fd, slice);
  return out;
}

// The index of the pack at path: the expected error, or exactly the expected entries.
void expectIndex(const std::string& path, const std::string& error,
                 const std::map<std::string, std::string>& expected) {
  auto file = openRead(path);
  auto index = indexAssetPack(file.get());
  if (!error.empty()) {
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), ErrorKind::format) << index.error().message();
    EXPECT_EQ(index.error().message(), error);
    return;
  }
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(contents(file.get(), *index), expected);
}

// The count includes the descriptor that the directory iteration itself holds open, so only the
// difference between two calls has a meaning.
int openFileCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// ---- the reader

using ZipReader = Scratch;

TEST_F(ZipReader, EntryFieldsFromPython) {
  const auto path = python("fields.zip", R"(
    i = zipfile.ZipInfo('bin/run.sh', (2024, 5, 6, 7, 8, 10))
    i.create_system = 3
    i.external_attr = 0o100755 << 16
    z.writestr(i, b'hello')
    z.writestr('big.txt', b'x' * 1000, compress_type=zipfile.ZIP_DEFLATED)
)");
  auto file = openRead(path);
  auto entries = zip::readDirectory(file.get(), fs::file_size(path));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  const auto& run = (*entries)[0];
  EXPECT_EQ(run.name, "bin/run.sh");
  EXPECT_EQ(run.hostSystem(), zip::kHostUnix);
  EXPECT_EQ(run.unixMode(), 0100755u);
  EXPECT_EQ(run.method, zip::kMethodStored);
  EXPECT_EQ(run.crc32, 0x3610a686u);  // CRC-32 of "hello"
  EXPECT_EQ(run.uncompressedSize, 5u);
  EXPECT_EQ(run.localHeaderOffset, 0u);
  EXPECT_EQ(run.versionNeeded, 20u);
  EXPECT_EQ(run.modDate, (2024 - 1980) << 9 | 5 << 5 | 6);
  EXPECT_EQ(run.modTime, 7 << 11 | 8 << 5 | 10 / 2);
  const auto& big = (*entries)[1];
  EXPECT_EQ(big.method, zip::kMethodDeflated);
  EXPECT_EQ(big.uncompressedSize, 1000u);
  EXPECT_LT(big.compressedSize, 100u);
  EXPECT_GT(big.localHeaderOffset, 0u);
}

// A directory read from the file's tail alone (as a suffix fetched over the network holds it)
// reads as it does from the whole file, zip64 end records included; a tail that stops one byte
// short of what the reader needs is a format error, never a read outside it.
TEST_F(ZipReader, DirectoryFromTheTailAlone) {
  const std::string plain = buildZip({{"a", "1"}, {"bb", std::string(5000, 'x')}}).bytes;
  const auto many = python("many.zip", R"(
    for i in range(65537): z.writestr('f%d' % i, str(i))
)");
  std::ifstream in(many, std::ios::binary);
  const std::string zip64{std::istreambuf_iterator<char>(in), {}};
  for (const std::string* bytes : {&plain, &zip64}) {
    const auto size = static_cast<std::uint64_t>(bytes->size());
    auto file = openRead(write("t.zip", *bytes));
    auto whole = zip::readDirectory(file.get(), size);
    ASSERT_TRUE(whole) << whole.error().message();
    auto span = zip::findDirectory(zip::fileReader(file.get()), size);
    ASSERT_TRUE(span) << span.error().message();
    EXPECT_EQ(span->records, whole->size());
    // The end record's search takes the last 22 + 65535 bytes, whatever the directory's size.
    const std::uint64_t from = std::min(span->offset, size - std::min<std::uint64_t>(size, 65557));
    const std::string tailBytes = bytes->substr(static_cast<std::size_t>(from));
    const std::span tail(reinterpret_cast<const unsigned char*>(tailBytes.data()),
                         tailBytes.size());
    std::vector<zip::Entry> entries;
    auto r = zip::forEachEntry(zip::tailReader(tail, size), size, [&](const zip::Entry& e) {
      entries.push_back(e);
      return Result<void>{};
    });
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(entries.size(), whole->size());
    for (std::size_t i = 0; i < entries.size(); i += 997) {
      EXPECT_EQ(entries[i].name, (*whole)[i].name);
      EXPECT_EQ(entries[i].localHeaderOffset, (*whole)[i].localHeaderOffset);
      EXPECT_EQ(entries[i].crc32, (*whole)[i].crc32);
    }
    auto short_ = zip::forEachEntry(zip::tailReader(tail.subspan(1), size), size,
                                    [](const zip::Entry&) { return Result<void>{}; });
    ASSERT_FALSE(short_);
    EXPECT_EQ(short_.error().kind(), ErrorKind::format) << short_.error().message();
  }
}

TEST_F(ZipReader, NeverMovesTheFilePosition) {
  const auto path = write("a.zip", buildZip({{"a", "1"}, {"b", "22"}}).bytes);
  auto file = openRead(path);
  // Any position other than 0 would do: a reader that used seek and read, or that rewound the file
  // when done, would leave a different value than 7.
  ASSERT_EQ(::lseek(file.get(), 7, SEEK_SET), 7);
  auto index = indexAssetPack(file.get());
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 7);
}

// The directory is read a window at a time: a directory of several windows, with records that
// straddle their edges and names of the greatest length a record can hold, reads as a whole one
// does, and so does the index built from it.
TEST_F(ZipReader, DirectoryLargerThanItsReadWindow) {
  std::vector<Item> items;
  for (int i = 0; i < 6000; ++i) {
    items.push_back({std::string(1 + i % 97, static_cast<char>('a' + i % 26)) + std::to_string(i),
                     std::to_string(i)});
  }
  // These names are 65532 bytes for entry 7 and 65535, the most a 16-bit length can express, for
  // the other two. They replace the names before the archive is built, so lengths and offsets
  // agree with them.
  for (int i : {7, 3001, 5999}) items[i].name = std::string(0xffff - 4, 'n') + std::to_string(i);
  const Zip z = buildZip(items);
  // Guards the premise of the test. The 6000 fixed parts take 276000 bytes and the names 512719,
  // together 788719, which is little more than the 786432 required; fewer items or shorter names
  // would fail here.
  ASSERT_GT(z.end - z.directory, 3u * 256 * 1024);
  auto file = openRead(write("wide.zip", z.bytes));
  auto entries = zip::readDirectory(file.get(), z.bytes.size());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ((*entries)[i].name, items[i].name) << i;
  auto index = indexAssetPack(file.get());
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->size(), items.size());
  for (int i : {0, 7, 2999, 3001, 5999}) {
    const AssetSlice* slice = index->find(items[i].name);
    ASSERT_NE(slice, nullptr) << i;
    EXPECT_EQ(readSlice(file.get(), *slice), items[i].data);
  }
  // One character less of a 65532-byte name must find nothing, so a lookup may not settle for a
  // matching tail.
  EXPECT_EQ(index->find(items[7].name.substr(1)), nullptr);
}

// Local headers read many at a time give what one read each gives: headers close together and
// far apart (a gap wider than any window), out of directory order, one that is not a header, one
// whose extra field moves the data, and one that would run past the end of the file.
TEST_F(ZipReader, DataOffsetsAgreeWithOneReadPerHeader) {
  std::vector<Item> items;
  for (int i = 0; i < 4000; ++i)
    items.push_back({"f" + std::to_string(i), std::string(i % 7, 'x')});
  items[1500].data = std::string(300 * 1024, 'y');
  items[10].localExtra = "extra";
  Zip z = buildZip(items);
  set32(z.bytes, z.local[2000], 0);
  // Entries 3 and 3900 swap their headers; entry 5 points at the file's last 10 bytes.
  set32(z.bytes, z.central[3] + 42, static_cast<std::uint32_t>(z.local[3900]));
  set32(z.bytes, z.central[3900] + 42, static_cast<std::uint32_t>(z.local[3]));
  set32(z.bytes, z.central[5] + 42, static_cast<std::uint32_t>(z.bytes.size() - 10));
  auto file = openRead(write("windows.zip", z.bytes));
  const auto size = static_cast<std::uint64_t>(z.bytes.size());
  auto entries = zip::readDirectory(file.get(), size);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::uint64_t> headers;
  for (const auto& e : *entries) headers.push_back(e.localHeaderOffset);
  const auto offsets = zip::dataOffsets(file.get(), size, headers);
  ASSERT_EQ(offsets.size(), entries->size());
  int unreadable = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    SCOPED_TRACE(i);
    auto one = zip::dataOffset(file.get(), size, (*entries)[i].localHeaderOffset);
    if (!one) {
      ++unreadable;
      EXPECT_EQ(offsets[i], zip::kNoDataOffset);
      continue;
    }
    EXPECT_EQ(offsets[i], *one);
  }
  EXPECT_EQ(unreadable, 2);  // entries 5 and 2000
  EXPECT_EQ(offsets[10], z.local[10] + 30 + 3 + 5);
  EXPECT_EQ(offsets[3], z.local[3900] + 30 + 5);
}

TEST_F(ZipReader, FormatErrorIsRecognisable) {
  auto file = openRead(write("x", "not a zip archive at all, just some text"));
  auto entries = zip::readDirectory(file.get(), 41);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), kNotZip);
  EXPECT_EQ(entries.error().kind(), ErrorKind::format);
  EXPECT_EQ(entries.error().wrap("pack").kind(), ErrorKind::format);
  EXPECT_EQ(entries.error().code().category(), zip::formatCategory());
}

// ---- the pack index: hostile and valid archives, as a table

using Mutation = std::function<void(Zip&)>;

struct PackCase {
  const char* what;
  std::vector<Item> items;
  bool zip64End = false;
  // Runs on the finished archive before it is written to disk; a null function leaves the archive
  // as built.
  Mutation damage;
  std::string error;                            // empty: the pack is valid
  std::map<std::string, std::string> expected;  // name -> bytes the index must point at
};

const std::string junk("\x07\x07\x07\x07\x07\x07\x07\x07", 8);

std::vector<PackCase> packCases() {
  const std::vector<Item> one = {{"a.txt", "alpha"}};
  const std::vector<Item> two = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};
  return {
      // Valid packs.
      {"no entries", {}, false, nullptr, "", {}},
      {"plain", two, false, nullptr, "", {{"a.txt", "alpha"}, {"b.txt", "bravo"}}},
      {"directory entry indexed like a file",
       {{"dir/", ""}, {"dir/x", "x"}},
       false,
       nullptr,
       "",
       {{"dir/", ""}, {"dir/x", "x"}}},
      {"local extra longer than the central one",
       {{"a", "data", 0, junk + junk}},
       false,
       nullptr,
       "",
       {{"a", "data"}}},
      {"later duplicate wins",
       {{"a", "first"}, {"b", "bb"}, {"a", "second"}},
       false,
       nullptr,
       "",
       {{"a", "second"}, {"b", "bb"}}},
      {"names differing in case are different",
       {{"Lan.swf", "upper"}, {"lan.swf", "lower"}},
       false,
       nullptr,
       "",
       {{"Lan.swf", "upper"}, {"lan.swf", "lower"}}},
      // The index only maps names to bytes; nothing is written under them, so names that would
      // escape a folder are kept byte for byte.
      {"escaping names kept as stored",
       {{"../../evil.txt", "1"}, {"/etc/passwd", "2"}, {"..\\..\\evil.exe", "3"}, {"a//./b", "4"}},
       false,
       nullptr,
       "",
       {{"../../evil.txt", "1"}, {"/etc/passwd", "2"}, {"..\\..\\evil.exe", "3"}, {"a//./b", "4"}}},
      {"zip64 extra fields",
       {{"a", "alpha", 0, "", true}, {"b", "bravo", 0, "", true}},
       false,
       nullptr,
       "",
       {{"a", "alpha"}, {"b", "bravo"}}},
      {"zip64 end record and locator",
       two,
       true,
       nullptr,
       "",
       {{"a.txt", "alpha"}, {"b.txt", "bravo"}}},
      {"comment",
       one,
       false,
       [](Zip& z) {
         z.bytes += "made by hand";
         set16(z.bytes, z.end + 20, 12);
       },
       "",
       {{"a.txt", "alpha"}}},
      {"end signature inside the comment is passed over",
       one,
       false,
       [](Zip& z) {
         // A fake end record in the comment whose own comment would run past the file.
         std::string fake;
         put32(fake, 0x06054b50);
         fake += std::string(16, '\0');
         put16(fake, 500);
         set16(z.bytes, z.end + 20, static_cast<std::uint16_t>(fake.size()));
         z.bytes += fake;
       },
       "",
       {{"a.txt", "alpha"}}},
      // Archives that are not readable zip archives.
      {"empty file", {}, false, [](Zip& z) { z.bytes.clear(); }, kNotZip, {}},
      {"truncated end record",
       one,
       false,
       [](Zip& z) { z.bytes.resize(z.bytes.size() - 5); },
       kNotZip,
       {}},
      {"comment length runs past the file",
       one,
       false,
       [](Zip& z) { set16(z.bytes, z.end + 20, 1); },
       kNotZip,
       {}},
      {"directory offset beyond the file",
       one,
       false,
       [](Zip& z) { set32(z.bytes, z.end + 16, 0x7fffffff); },
       kNotZip,
       {}},
      {"directory runs into the end record",
       one,
       false,
       [](Zip& z) { set32(z.bytes, z.end + 12, static_cast<std::uint32_t>(z.bytes.size())); },
       kNotZip,
       {}},
      {"directory size and offset overflow",
       one,
       true,
       [](Zip& z) {
         set64(z.bytes, z.end64 + 40, 0x40);
         set64(z.bytes, z.end64 + 48, ~std::uint64_t{0} - 0x20);
       },
       kNotZip,
       {}},
      {"entry count too high",
       two,
       false,
       [](Zip& z) { set16(z.bytes, z.end + 10, 3); },
       kNotZip,
       {}},
      {"entry count too low",
       two,
       false,
       [](Zip& z) { set16(z.bytes, z.end + 10, 1); },
       kNotZip,
       {}},
      {"zip64 entry count near 2^64",
       two,
       true,
       [](Zip& z) { set64(z.bytes, z.end64 + 32, ~std::uint64_t{0}); },
       kNotZip,
       {}},
      {"zip64 locator points past the file",
       two,
       true,
       [](Zip& z) { set64(z.bytes, z.locator + 8, 1ull << 40); },
       kNotZip,
       {}},
      {"zip64 locator points at itself",
       two,
       true,
       [](Zip& z) { set64(z.bytes, z.locator + 8, z.locator); },
       kNotZip,
       {}},
      {"zip64 end record signature wrong",
       two,
       true,
       [](Zip& z) { set32(z.bytes, z.end64, 0x06064b51); },
       kNotZip,
       {}},
      {"central signature wrong",
       two,
       false,
       [](Zip& z) { set32(z.bytes, z.central[1], 0x02014b51); },
       kNotZip,
       {}},
      {"name runs past the directory",
       one,
       false,
       [](Zip& z) { set16(z.bytes, z.central[0] + 28, 0xffff); },
       kNotZip,
       {}},
      {"local header offset beyond the file",
       one,
       false,
       [](Zip& z) { set32(z.bytes, z.central[0] + 42, 0xfffffff0); },
       kNotZip,
       {}},
      {"saturated compressed size without zip64 extra",
       one,
       false,
       [](Zip& z) { set32(z.bytes, z.central[0] + 20, 0xffffffff); },
       kNotZip,
       {}},
      {"saturated offset without zip64 extra",
       one,
       false,
       [](Zip& z) { set32(z.bytes, z.central[0] + 42, 0xffffffff); },
       kNotZip,
       {}},
      {"zip64 extra too short for the offset",
       {{"a", "alpha", 0, "", true}},
       false,
       [](Zip& z) { set16(z.bytes, z.central[0] + 46 + 1 + 2, 16); },
       kNotZip,
       {}},
      // Offsets count from the start of the file; a stub ahead of the archive is not skipped.
      {"bytes ahead of the archive",
       two,
       false,
       [](Zip& z) { z.bytes.insert(0, 100, 'x'); },
       kNotZip,
       {}},
      {"local signature wrong",
       two,
       false,
       [](Zip& z) { set32(z.bytes, z.local[1], 0); },
       kNotZip,
       {}},
      // Readable archives that are not packs.
      {"deflated entry", {{"a", "alpha"}, {"b", "bravo", 8}}, false, nullptr, kInvalidPack, {}},
      {"bad local header before a deflated entry",
       {{"a", "alpha", 8}, {"b", "bravo"}},
       false,
       [](Zip& z) { set32(z.bytes, z.local[0], 0); },
       kNotZip,
       {}},
      {"deflated entry before a bad local header",
       {{"a", "alpha", 8}, {"b", "bravo"}},
       false,
       [](Zip& z) { set32(z.bytes, z.local[1], 0); },
       kInvalidPack,
       {}},
      {"size of 2^63 reads as negative",
       {{"a", "alpha", 0, "", true}},
       false,
       [](Zip& z) { set64(z.bytes, z.central[0] + 46 + 1 + 4, 1ull << 63); },
       kInvalidPack,
       {}},
      {"local extra pushes the data past the end",
       {{"a", ""}},
       false,
       [](Zip& z) { set16(z.bytes, z.local[0] + 28, 0xffff); },
       kInvalidPack,
       {}},
  };
}

using AssetPack = Scratch;

TEST_F(AssetPack, IndexTable) {
  for (const auto& c : packCases()) {
    SCOPED_TRACE(c.what);
    Zip z = buildZip(c.items, c.zip64End);
    if (c.damage) c.damage(z);
    expectIndex(write("case.zip", z.bytes), c.error, c.expected);
  }
}

// An entry may end exactly at the end of the file (here its data claims the rest of the file, end
// record included); one byte further is refused.
TEST_F(AssetPack, SizeTestIsInclusive) {
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Zip z = buildZip({{"a", "last"}});
    const std::size_t dataStart = z.local[0] + 30 + 1;
    set32(z.bytes, z.central[0] + 24,
          static_cast<std::uint32_t>(z.bytes.size() - dataStart + extra));
    auto file = openRead(write("edge.zip", z.bytes));
    auto index = indexAssetPack(file.get());
    if (extra == 1) {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().kind(), ErrorKind::format);
      EXPECT_EQ(index.error().message(), kInvalidPack);
      continue;
    }
    ASSERT_TRUE(index) << index.error().message();
    const auto* found = index->find("a");
    ASSERT_NE(found, nullptr);
    const auto slice = *found;
    EXPECT_EQ(slice.offset, static_cast<std::int64_t>(dataStart));
    EXPECT_EQ(slice.offset + slice.size, static_cast<std::int64_t>(z.bytes.size()));
  }
}

// The same rules on archives that a real zip writer produced, including its zip64 records.
TEST_F(AssetPack, ArchivesWrittenByPython) {
  struct Case {
    const char* what;
    const char* script;
    std::string error;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"stored entries",
       R"(
    z.writestr('lan.swf', b'FWS' + bytes(range(200)))
    z.writestr('img/', b'')
    z.writestr('img/a.png', b'png')
)",
       "",
       {{"lan.swf", "FWS" +
                        [] {
                          std::string s;
                          for (int i = 0; i < 200; ++i) s += static_cast<char>(i);
                          return s;
                        }()},
        {"img/", ""},
        {"img/a.png", "png"}}},
      {"one deflated entry among stored ones",
       R"(
    z.writestr('a', b'alpha')
    z.writestr('b', b'b' * 100, compress_type=zipfile.ZIP_DEFLATED)
)",
       kInvalidPack,
       {}},
      // Lowering the writer's limits makes it use zip64 extras for sizes and offsets in the
      // directory and zip64 local headers whose extra field is longer than the directory's.
      {"zip64 fields",
       R"(
    zipfile.ZIP64_LIMIT = 1
    z.writestr('a.txt', b'hello')
    z.writestr('b/c.bin', b'world!!')
)",
       "",
       {{"a.txt", "hello"}, {"b/c.bin", "world!!"}}},
      {"duplicate names",
       R"(
    import warnings; warnings.simplefilter('ignore')
    z.writestr('x', b'old')
    z.writestr('x', b'newer')
)",
       "",
       {{"x", "newer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectIndex(python("p.zip", c.script), c.error, c.expected);
  }
}

// More than 65535 entries: the end record's fields saturate and only the zip64 end record, found
// through its locator, has the real count.
TEST_F(AssetPack, ManyEntriesThroughZip64EndRecord) {
  const auto path = python("many.zip", R"(
    for i in range(65537): z.writestr('f%d' % i, str(i))
)");
  auto file = openRead(path);
  auto index = indexAssetPack(file.get());
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->size(), 65537u);
  // Entry 65535 is the first past what a 16-bit count can hold, and 65536 is the last of all; a
  // count cut to 16 bits would come out as 1.
  for (int i : {0, 65535, 65536}) {
    const std::string name = "f" + std::to_string(i);
    const AssetSlice* slice = index->find(name);
    ASSERT_NE(slice, nullptr) << name;
    EXPECT_EQ(readSlice(file.get(), *slice), std::to_string(i));
  }
}

TEST_F(AssetPack, OpenKeepsTheFileOnlyOnSuccess) {
  const auto good = write("good.zip", buildZip({{"a", "alpha"}}).bytes);
  const auto bad = write("bad.zip", buildZip({{"a", "alpha", 8}}).bytes);
  const int before = openFileCount();
  {
    auto pack = openAssetPack(good);
    ASSERT_TRUE(pack) << pack.error().message();
    EXPECT_EQ(readSlice(pack->file.get(), *pack->index.find("a")), "alpha");
    EXPECT_EQ(openFileCount(), before + 1);
  }
  EXPECT_EQ(openFileCount(), before);
  auto failed = openAssetPack(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::format);
  EXPECT_EQ(failed.error().message(), kInvalidPack);
  EXPECT_EQ(openFileCount(), before);
  auto missing = openAssetPack(dir_ + "/none.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(AssetPack, LoadLogsEveryFailureButAMissingFile) {
  const auto fifo = dir_ + "/fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    bool pack;
    std::string log;  // the logged line after the time stamp; empty: nothing logged
  } cases[] = {
      {"missing", dir_ + "/none.zip", false, ""},
      {"not a zip archive", write("text.zip", "just text, no archive"), false,
       "Could not open game assets: " + kNotZip},
      {"deflated entry", write("deflated.zip", buildZip({{"a", "alpha", 8}}).bytes), false,
       "Could not open game assets: " + kInvalidPack},
      {"a folder", dir_, false, "Could not open game assets: "},
      // A FIFO has no writer and no length: it must neither hang nor pass.
      {"fifo", fifo, false, "Could not open game assets: " + kNotZip},
      {"valid", write("ok.zip", buildZip({{"a", "alpha"}}).bytes), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    auto pack = loadAssetPack(c.path);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pack != nullptr, c.pack);
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // "YYYY/MM/DD HH:MM:SS " and the line.
      ASSERT_GT(log.size(), 20u);
      EXPECT_EQ(log.substr(20, c.log.size()), c.log);
      EXPECT_EQ(log.back(), '\n');
    }
  }
}

}  // namespace
}  // namespace lorn
