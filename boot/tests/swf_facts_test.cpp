// Reads the built boot movie (and, in a build with launcher, the copy embedded in it) the way a
// Flash player does, and checks the container facts the projector relies on: the header, the
// tag sequence of frame 1, the document class and the shape of the two classes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef LORN_BOOT_EMBEDDED
#include "game/embedded_boot.hpp"
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// Throws when the file can't be opened, which GoogleTest reports as a failed test; an empty result
// would only fail later, in parse, with a less telling message.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Little-endian reader over a byte range; every read checks the bounds.
class Reader {
 public:
  // Keeps a pointer and does not own the bytes, so the range must outlive the Reader and must not
  // be resized while it is in use.
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit Reader(const Bytes& bytes) : Reader(bytes.data(), bytes.size()) {}

  std::uint8_t u8() { return need(1), data_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  // The lowest group comes first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. In a fifth byte
  // the bits above bit 31 fall off without an error; only a continuation bit there throws.
  std::uint32_t u30() {  // ABC's variable-length integer: 7 bits a byte, at most 5 bytes
    std::uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      std::uint8_t byte = u8();
      value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return value;
    }
    throw std::runtime_error("u30 longer than 5 bytes");
  }
  // Consumes the closing zero but leaves it out of the result. Text with no zero before the end of
  // the range throws in u8().
  std::string cstring() {
    std::string text;
    while (std::uint8_t c = u8()) text.push_back(static_cast<char>(c));
    return text;
  }
  Bytes bytes(std::size_t n) {
    // Checked before the copy is built, so a corrupt length throws here and neither allocates nor
    // reads beyond the range.
    need(n);
    Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { need(n), pos_ += n; }
  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == size_; }

 private:
  void need(std::size_t n) const {
    // pos_ never passes size_, so the subtraction can't wrap; pos_ + n could, for a huge n.
    if (size_ - pos_ < n) throw std::runtime_error("read past the end");
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Tag {
  int code;
  Bytes body;
};

struct Movie {
  std::string signature;
  int version = 0;
  // Length of the whole uncompressed file, the 8 header bytes included, as the header states it.
  std::uint32_t declaredLength = 0;
  std::size_t inflatedLength = 0;  // header included
  std::int32_t rect[4] = {};       // xmin, xmax, ymin, ymax in twips
  std::uint16_t frameRate = 0;     // 8.8 fixed point
  std::uint16_t frameCount = 0;
  std::vector<Tag> tags;
};

// The result must be exactly `expected` bytes. More output, damaged data or a cut stream makes
// uncompress return something other than Z_OK; a complete but shorter stream is caught by the
// comparison of lengths.
Bytes inflate(const std::uint8_t* data, std::size_t size, std::size_t expected) {
  Bytes out(expected);
  uLongf length = static_cast<uLongf>(expected);
  int status = uncompress(out.data(), &length, data, static_cast<uLong>(size));
  if (status != Z_OK)
    throw std::runtime_error("zlib stream does not inflate within the declared length");
  if (length != expected) throw std::runtime_error("zlib stream shorter than the declared length");
  return out;
}

Movie parse(const Bytes& file) {
  Movie movie;
  Reader head(file);
  // A braced list is evaluated from left to right, so the three reads keep the order of the file.
  movie.signature = {static_cast<char>(head.u8()), static_cast<char>(head.u8()),
                     static_cast<char>(head.u8())};
  movie.version = head.u8();
  movie.declaredLength = head.u32();
  if (movie.signature != "CWS")
    throw std::runtime_error("not a zlib-compressed SWF: " + movie.signature);
  // Keeps the subtraction below from wrapping: a declared length of 7 would turn into 4294967295.
  // The other one, file.size() - 8, can't wrap, because `head` has already read 8 bytes.
  if (movie.declaredLength < 8) throw std::runtime_error("declared length below the header");
  Bytes body = inflate(file.data() + 8, file.size() - 8, movie.declaredLength - 8);
  movie.inflatedLength = body.size() + 8;

  Reader in(body);
  std::uint8_t first = in.u8();
  int bits = first >> 3;
  // The RECT record: 5 bits of field width, then four signed fields, padded to a byte.
  std::uint64_t acc = first & 0x07;
  // `have` counts the unread bits in the low end of `acc`. With a field width of 16, the 3 left
  // from the first byte grow to 11 and 19, the field takes the top 16, and 3 remain for the next
  // one. The four fields then end after 9 bytes, with 3 bits of padding.
  int have = 3;
  for (int i = 0; i < 4; ++i) {
    while (have < bits) acc = acc << 8 | in.u8(), have += 8;
    std::uint32_t raw = static_cast<std::uint32_t>(acc >> (have - bits)) & ((1u << bits) - 1);
    have -= bits;
    // Drops the bits just used, so that `acc` holds only the leftover ones and can't overflow as
    // more bytes are shifted in.
    acc &= (std::uint64_t{1} << have) - 1;
    // Sign extension: if the top bit of the field is set, 2^bits is subtracted. With 16 bits,
    // 0xFFFF becomes 65535 - 65536 = -1.
    movie.rect[i] = (raw & (1u << (bits - 1))) ? static_cast<std::int32_t>(raw) - (1 << bits)
                                               : static_cast<std::int32_t>(raw);
  }
  movie.frameRate = in.u16();
  movie.frameCount = in.u16();
  while (!in.atEnd()) {
    // The upper 10 bits are the tag code, the lower 6 the length. Code 69 with a 4-byte body is 69
    // * 64 + 4 = 4420. A length of 63 is a marker that the real length follows in 32 bits.
    std::uint16_t codeAndLength = in.u16();
    std::uint32_t length = codeAndLength & 0x3F;
    if (length == 0x3F) length = in.u32();
    movie.tags.push_back({codeAndLength >> 6, in.bytes(length)});
    // Ends at the End tag, so that bytes behind it are noticed below. A movie without one leaves
    // the loop at the end of the data, and the tag sequence check in expectBootMovie then rejects
    // it.
    if (movie.tags.back().code == 0) break;
  }
  if (!in.atEnd()) throw std::runtime_error("bytes after the End tag");
  return movie;
}

// Just enough of an ABC block to name each class, its superclass, its flags and its traits.
struct AbcClass {
  std::string name, package, superName, superPackage;
  std::uint8_t flags = 0;
  // Names only, without their kind; two traits that share a name count once.
  std::set<std::string> traits;
};

struct Abc {
  std::vector<std::string> strings;
  std::vector<AbcClass> classes;
};

// The block has no table of offsets: a section is found only by reading all that comes before it.
// Hence even unwanted entries must be consumed field by field, and one misread field shifts
// everything after it. Reading stops after the instance records, so static members are not
// collected.
Abc parseAbc(const Bytes& block) {
  Reader in(block);
  in.u16(), in.u16();  // minor, major
  Abc abc;
  // Constant pools store their count plus one, since entry 0 is implied and not written: 5 means
  // four entries follow, while 0 and 1 both mean none. The method, metadata and class counts
  // further down are plain and must not go through this.
  auto count = [&] {
    std::uint32_t n = in.u30();
    return n ? n - 1 : 0;
  };
  for (std::uint32_t i = count(); i; --i) in.u30();    // ints
  for (std::uint32_t i = count(); i; --i) in.u30();    // uints
  for (std::uint32_t i = count(); i; --i) in.skip(8);  // doubles
  // Stands for the implied entry 0, so that indices from the block can be used unchanged; nsName
  // and names start with such an entry too.
  abc.strings.push_back("");
  for (std::uint32_t i = count(); i; --i) {
    std::uint32_t n = in.u30();
    Bytes text = in.bytes(n);
    abc.strings.emplace_back(text.begin(), text.end());
  }
  std::vector<std::uint32_t> nsName{0};
  for (std::uint32_t i = count(); i; --i) in.u8(), nsName.push_back(in.u30());
  for (std::uint32_t i = count(); i; --i)
    for (std::uint32_t n = in.u30(); n; --n) in.u30();
  struct Name {
    std::uint32_t ns = 0, name = 0;
  };
  std::vector<Name> names{{}};
  for (std::uint32_t i = count(); i; --i) {
    Name entry;
    // The kind decides how many fields follow. Kinds that carry no single namespace or no name
    // leave 0 there, which resolves to the empty string. An unknown kind has to throw, as its size
    // is unknown and the rest could not be read.
    switch (std::uint8_t kind = in.u8()) {
      case 0x07:
      case 0x0D:
        entry.ns = in.u30(), entry.name = in.u30();
        break;
      case 0x0F:
      case 0x10:
        entry.name = in.u30();
        break;
      case 0x11:
      case 0x12:
        break;
      case 0x09:
      case 0x0E:
        entry.name = in.u30(), in.u30();
        break;
      case 0x1B:
      case 0x1C:
        in.u30();
        break;
      case 0x1D: {
        in.u30();
        for (std::uint32_t n = in.u30(); n; --n) in.u30();
        break;
      }
      default:
        throw std::runtime_error("unknown multiname kind " + std::to_string(kind));
    }
    names.push_back(entry);
  }
  for (std::uint32_t i = in.u30(); i; --i) {  // methods
    std::uint32_t params = in.u30();
    in.u30();
    for (std::uint32_t p = params; p; --p) in.u30();
    in.u30();
    std::uint8_t flags = in.u8();
    if (flags & 0x08)
      for (std::uint32_t n = in.u30(); n; --n) in.u30(), in.u8();
    // These have no count of their own: there is one per parameter, which is why `params` was
    // kept.
    if (flags & 0x80)
      for (std::uint32_t p = params; p; --p) in.u30();
  }
  for (std::uint32_t i = in.u30(); i; --i) {  // metadata
    in.u30();
    for (std::uint32_t n = in.u30(); n; --n) in.u30(), in.u30();
  }
  auto text = [&](std::uint32_t index) { return abc.strings.at(index); };
  auto traitNames = [&](std::set<std::string>* into) {
    for (std::uint32_t n = in.u30(); n; --n) {
      std::uint32_t name = in.u30();
      std::uint8_t kind = in.u8();
      if (into) into->insert(text(names.at(name).name));
      // The low four bits choose the layout, the high ones are flags. In the first group a third
      // field other than 0 brings one more byte; flag 0x40 adds a counted list after either
      // layout.
      switch (kind & 0x0F) {
        case 0:
        case 6: {
          in.u30(), in.u30();
          if (in.u30()) in.u8();
          break;
        }
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
          in.u30(), in.u30();
          break;
        default:
          throw std::runtime_error("unknown trait kind");
      }
      if (kind & 0x40)
        for (std::uint32_t m = in.u30(); m; --m) in.u30();
    }
  };
  std::uint32_t classCount = in.u30();
  for (std::uint32_t i = 0; i < classCount; ++i) {
    AbcClass c;
    const Name& name = names.at(in.u30());
    const Name& super = names.at(in.u30());
    c.name = text(name.name), c.package = text(nsName.at(name.ns));
    c.superName = text(super.name), c.superPackage = text(nsName.at(super.ns));
    c.flags = in.u8();
    // Present only with this flag. This field, the interface list and the initialiser are read
    // just to reach the traits.
    if (c.flags & 0x08) in.u30();
    for (std::uint32_t n = in.u30(); n; --n) in.u30();
    in.u30();
    traitNames(&c.traits);
    abc.classes.push_back(std::move(c));
  }
  return abc;
}

// Matches only classes in the unnamed package. The pointer refers into `abc`, so it is valid only
// while that lives unchanged; null means not found.
const AbcClass* findClass(const Abc& abc, const std::string& name) {
  for (const AbcClass& c : abc.classes)
    if (c.name == name && c.package.empty()) return &c;
  return nullptr;
}

void expectBootMovie(const Bytes& file) {
  Movie movie = parse(file);
  EXPECT_EQ(movie.signature, "CWS");
  EXPECT_EQ(movie.version, 42);
  EXPECT_EQ(movie.declaredLength, movie.inflatedLength);
  EXPECT_EQ(movie.rect[0], 0);
  // Twips are twentieths of a pixel: 20480 / 20 = 1024 wide and 15360 / 20 = 768 high.
  EXPECT_EQ(movie.rect[1], 20480);
  EXPECT_EQ(movie.rect[2], 0);
  EXPECT_EQ(movie.rect[3], 15360);
  // In 8.8 fixed point this is 0x3C = 60 frames a second with no fraction.
  EXPECT_EQ(movie.frameRate, 0x3C00);
  EXPECT_EQ(movie.frameCount, 1);

  // The whole tag sequence: anything more (metadata, debugger tags, a second frame) is a fault.
  std::vector<int> codes;
  for (const Tag& tag : movie.tags) codes.push_back(tag.code);
  const std::vector<int> expected{69, 65, 9, 43, 82, 76, 1, 0};
  // Must be an ASSERT: body() below indexes with the result of std::find and relies on every code
  // it is asked for being there.
  ASSERT_EQ(codes, expected)
      << "FileAttributes, ScriptLimits, SetBackgroundColor, FrameLabel, DoABC, "
         "SymbolClass, ShowFrame, End";
  auto body = [&](int code) -> const Bytes& {
    return movie.tags[std::find(codes.begin(), codes.end(), code) - codes.begin()].body;
  };

  Reader attributes(body(69));
  EXPECT_EQ(attributes.u32(), 0x09u) << "ActionScript 3 and network use, nothing else";
  Reader limits(body(65));
  EXPECT_EQ(limits.u16(), 1000) << "maximum recursion depth";
  EXPECT_EQ(limits.u16(), 60) << "script time-out in seconds";
  EXPECT_EQ(body(9), (Bytes{0x15, 0x15, 0x15}));
  Bytes label = body(43);
  // Compares the whole body with its closing zero, so any byte after the label fails as well.
  EXPECT_EQ(std::string(label.begin(), label.end()), std::string("VintroLan") + '\0');

  Reader symbols(body(76));
  EXPECT_EQ(symbols.u16(), 1);
  EXPECT_EQ(symbols.u16(), 0) << "character 0 is the main timeline";
  EXPECT_EQ(symbols.cstring(), "VintroLan");
  EXPECT_TRUE(symbols.atEnd());

  const Bytes& doAbc = body(82);
  Reader block(doAbc);
  EXPECT_EQ(block.u32(), 1u) << "lazy-initialise flag only";
  EXPECT_EQ(block.cstring(), "frame1");
  // The block starts right after the flags and the name: 4 bytes plus "frame1" with its zero,
  // offset 11.
  Bytes abcBytes(doAbc.begin() + static_cast<std::ptrdiff_t>(block.pos()), doAbc.end());
  Abc abc = parseAbc(abcBytes);

  // Debug records name their source file; none may be left in the constant pool.
  for (const std::string& s : abc.strings) EXPECT_EQ(s.find(".hx"), std::string::npos) << s;

  const AbcClass* vintro = findClass(abc, "VintroLan");
  ASSERT_NE(vintro, nullptr);
  EXPECT_EQ(vintro->superPackage + ":" + vintro->superName, "flash.display:Sprite");
  EXPECT_TRUE(vintro->flags & 0x01) << "sealed";
  EXPECT_FALSE(vintro->flags & 0x02) << "not final";
  // Checks that the members exist, whatever their kind; further ones are allowed.
  for (const char* member :
       {"targetRate", "rateURL", "ratePoll", "pending", "loadGame", "applyRate", "queryRate",
        "restoreRate", "readRate", "rateReceived", "rateFailed", "onError"})
    EXPECT_TRUE(vintro->traits.count(member)) << "VintroLan." << member;

  const AbcClass* probe = findClass(abc, "FrameRateProbe");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->superPackage + ":" + probe->superName, ":Object");
  EXPECT_TRUE(probe->flags & 0x01) << "sealed";
  EXPECT_FALSE(probe->flags & 0x02) << "not final";
  for (const char* member :
       {"screen", "loadGame", "monitorRate", "panel", "phase", "slot", "testContext", "plain",
        "minimal", "frames", "start", "focused", "show", "reset", "focus", "tick", "ready",
        "unavailable", "finishTest"})
    EXPECT_TRUE(probe->traits.count(member)) << "FrameRateProbe." << member;
}

TEST(BootMovie, BuiltFileHasTheContainerFacts) { expectBootMovie(readFile(LORN_BOOT_SWF_PATH)); }

// The reader itself must reject what a player would: otherwise the test above proves little.
TEST(BootMovie, ReaderRejectsBrokenMovies) {
  Bytes good = readFile(LORN_BOOT_SWF_PATH);
  // Each case is meant for a different check in parse: the signature, the inflated length, and the
  // status of zlib.
  struct Case {
    const char* what;
    void (*spoil)(Bytes&);
  } cases[] = {
      {"uncompressed signature", [](Bytes& b) { b[0] = 'F'; }},
      {"declared length too long", [](Bytes& b) { b[4] += 1; }},
      {"truncated stream", [](Bytes& b) { b.resize(b.size() - 10); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the damage does not add up.
    Bytes bad = good;
    c.spoil(bad);
    EXPECT_ANY_THROW(parse(bad)) << c.what;
  }
}

#ifdef LORN_BOOT_EMBEDDED
// The launcher serves exactly what it embedded; it must be the movie that was built and checked.
TEST(BootMovie, LauncherEmbedsTheBuiltMovie) {
  auto files = lorn::embedded::boot();
  // ASSERT, since files[0] is used next.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "boot.swf");
  Bytes embedded(files[0].bytes.begin(), files[0].bytes.end());
  EXPECT_EQ(embedded, readFile(LORN_BOOT_SWF_PATH));
  expectBootMovie(embedded);
}
#endif

}  // namespace
