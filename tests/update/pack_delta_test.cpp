// The pack update built from an older pack plus ranges, against a loopback release server that
// serves ranges and multipart answers through the launcher's own content serving, or bends them
// the ways a host can: ranges ignored, several ranges answered with the first alone, bytes other
// than the pack's, an answer that never ends.
#include "update/pack_delta.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "http/content.hpp"
#include "http/server.hpp"
#include "support/bytes.hpp"
#include "support/runtime.hpp"
#include "support/stored_zip.hpp"
#include "update/resource_pack.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sha256;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

constexpr int kEntries = 400;
constexpr std::size_t kEntrySize = 16 * 1024;
// One entry in a hundred changes, and grows, so that every entry after it moves.
constexpr int kChangedEvery = 100;
constexpr std::size_t kChangedSize = 20000;

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries oldEntries() {
  Entries e;
  for (int i = 0; i < kEntries; ++i) {
    e.emplace_back("swf/entry-" + std::to_string(i) + ".swf",
                   test::pattern(kEntrySize, static_cast<unsigned>(i)));
  }
  return e;
}

Entries newEntries() {
  Entries e = oldEntries();
  for (int i = kChangedEvery / 2; i < kEntries; i += kChangedEvery) {
    e[i].second = test::pattern(kChangedSize, static_cast<unsigned>(10000 + i));
  }
  return e;
}

constexpr std::size_t kChangedBytes = kChangedSize * (kEntries / kChangedEvery);

// Where entry i's local header starts in a storedZip of these entries.
std::size_t headerOffset(const Entries& entries, std::size_t i) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < i; ++k) at += 30 + entries[k].first.size() + entries[k].second.size();
  return at;
}

// Where the directory record of entry i starts in a storedZip of these entries.
std::size_t centralRecord(const std::string& zip, const Entries& entries, std::size_t i) {
  std::size_t directory = 0;
  for (const auto& [name, data] : entries) directory += 30 + name.size() + data.size();
  EXPECT_EQ(zip.substr(directory, 4), std::string("PK\1\2"));
  for (std::size_t k = 0; k < i; ++k) directory += 46 + entries[k].first.size();
  return directory;
}

void setHeaderOffset(std::string& zip, std::size_t record, std::uint32_t offset) {
  std::string field;
  test::put32(field, offset);
  zip.replace(record + 42, 4, field);
}

// A byte source that counts what is read of it: the data bytes a server sent.
class CountingSource final : public http::ByteSource {
 public:
  CountingSource(std::string_view bytes, std::atomic<std::uint64_t>& count)
      : bytes_(bytes), count_(count) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> readAt(std::span<char> out, std::uint64_t offset) const override {
    const std::size_t n = std::min(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), bytes_.data() + offset, n);
    count_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::atomic<std::uint64_t>& count_;
};

enum class Ranges { served, ignored, firstOnly, stalled };

class PackDelta : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("pack-delta-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    fs::create_directories(root / "launcher");
    bundled = (root / "launcher" / "resources.pack").string();
    cache = (root / "cache" / "resources").string();
    older = test::storedZip(oldEntries());
    pack = test::storedZip(newEntries());
    digest = sha256(pack);
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    base = "http://" + listener->address() + "/launcher/";
    server = http::Server::create(
        lorn::test::io(),
        [this](http::Exchange& ex) -> http::asio::awaitable<void> {
          const std::string path = ex.path();
          const std::string range(ex.requestHeader()["Range"]);
          Ranges how;
          std::string_view body = pack;
          {
            std::lock_guard lock(mu);
            how = mode;
            if (path.ends_with(".pack")) ranges.push_back(range);
            if (!rangeBody.empty() && !range.empty()) body = rangeBody;
          }
          if (path == "/launcher/resources.json") {
            const std::string manifest =
                R"({"sha256": ")" + digest + R"(", "size": )" + std::to_string(pack.size()) + "}";
            co_await ex.write(manifest);
            co_return;
          }
          if (path != "/launcher/" + digest + ".pack") {
            ex.writeHeader(404);
            co_return;
          }
          if (range.empty() || how == Ranges::ignored) {
            if (range.empty()) ++fullGets;
            fullBytes += pack.size();
            ex.header().set("Content-Length", std::to_string(pack.size()));
            co_await ex.write(pack);
            co_return;
          }
          auto asked = http::parseRange(range, pack.size());
          if (how == Ranges::stalled && asked && !asked->empty()) {
            const http::ByteRange r = asked->front();
            ex.header().set("Content-Range", http::contentRange(r, pack.size()));
            ex.header().set("Content-Length", std::to_string(r.length));
            ex.writeHeader(206);
            co_await ex.write(body.substr(r.start, r.length / 2));
            co_await ex.flush();
            co_await ex.waitGone(lorn::test::background());
            co_return;
          }
          if (how == Ranges::firstOnly && asked && asked->size() > 1) {
            const http::ByteRange r = asked->front();
            ex.header().set("Content-Range", http::contentRange(r, pack.size()));
            ex.header().set("Content-Length", std::to_string(r.length));
            ex.writeHeader(206);
            rangeBytes += r.length;
            co_await ex.write(body.substr(r.start, r.length));
            co_return;
          }
          CountingSource source(body, rangeBytes);
          // Named: GCC 12 frees a braced temporary inside co_await twice.
          const http::ContentOptions options{.name = "resources.pack"};
          co_await http::serveContent(ex, source, options);
        },
        {});
    server->serve(listener);
  }
  void TearDown() override {
    server->close();
    fs::remove_all(root);
  }

  Result<std::string> run(const Context& ctx = lorn::test::background()) {
    return preparePack(ctx, lorn::test::client(), base, bundled, cache,
                       [this](std::int64_t d, std::int64_t t) {
                         std::lock_guard lock(mu);
                         reports.emplace_back(d, t);
                       });
  }
  std::vector<std::string> cacheNames() {
    std::vector<std::string> names;
    if (!fs::exists(cache)) return names;
    for (auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline int counter = 0;
  fs::path root;
  std::string bundled, cache, older, pack, digest, base;
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  std::mutex mu;
  Ranges mode = Ranges::served;
  std::string rangeBody;  // what ranges are cut from, when not the pack itself
  std::vector<std::string> ranges;
  std::atomic<int> fullGets = 0;
  std::atomic<std::uint64_t> rangeBytes = 0;
  std::atomic<std::uint64_t> fullBytes = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
};

TEST_F(PackDelta, BuildsFromAnOlderPackOrFallsBackToTheFullDownload) {
  const std::string unrelated = [] {
    Entries e = oldEntries();
    for (std::size_t i = 0; i < e.size(); ++i) e[i].second = test::pattern(kEntrySize, 777 + i);
    return test::storedZip(e);
  }();
  const Entries fresh = newEntries();
  // The same pack with one byte of a changed entry's data altered.
  const std::string tampered = [&] {
    std::string t = pack;
    const std::size_t at = headerOffset(fresh, 50) + 30 + fresh[50].first.size() + 99;
    t[at] = static_cast<char>(t[at] ^ 1);
    return t;
  }();
  const std::string pastTheEnd = [&] {
    std::string t = pack;
    setHeaderOffset(t, centralRecord(t, fresh, kEntries - 1), 0x7fff0000);
    return t;
  }();
  const std::string overlapping = [&] {
    std::string t = pack;
    setHeaderOffset(t, centralRecord(t, fresh, 2),
                    static_cast<std::uint32_t>(headerOffset(fresh, 1) + 30));
    return t;
  }();

  struct Case {
    std::string name;
    std::string olderPack;  // beside the launcher, or in the cache when inCache
    bool inCache = false;
    Ranges mode = Ranges::served;
    std::string rangeBody;  // empty: ranges of the pack itself
    bool delta = true;      // the pack comes from the older one plus ranges
  } cases[] = {
      {"1% changed, older pack bundled", older},
      {"1% changed, older pack cached", older, true},
      // Its data is copied, but not its headers, which are not the new pack's.
      {"1% changed, older pack with other local headers",
       test::storedZip(oldEntries(), std::string("\xfe\xca\x04\x00pad!", 8))},
      {"nothing in common", unrelated, false, Ranges::served, "", false},
      {"no older pack", "", false, Ranges::served, "", false},
      {"older pack is no pack", older.substr(0, older.size() - 1), false, Ranges::served, "",
       false},
      {"ranges answered with 200", older, false, Ranges::ignored, "", false},
      {"several ranges answered with the first", older, false, Ranges::firstOnly},
      {"a tampered range", older, false, Ranges::served, tampered, false},
      {"an entry past the end", older, false, Ranges::served, pastTheEnd, false},
      {"overlapping entries", older, false, Ranges::served, overlapping, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "cache");
    fs::remove(bundled);
    {
      std::lock_guard lock(mu);
      mode = c.mode;
      rangeBody = c.rangeBody;
      ranges.clear();
      reports.clear();
    }
    fullGets = 0;
    rangeBytes = 0;
    fullBytes = 0;
    if (!c.olderPack.empty()) {
      if (c.inCache) {
        fs::create_directories(cache);
        writeFile(fs::path(cache) / (sha256(c.olderPack) + ".pack"), c.olderPack);
      } else {
        writeFile(bundled, c.olderPack);
      }
    }
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, cache + "/" + digest + ".pack");
    EXPECT_TRUE(readFile(*r) == pack);
    const auto n = static_cast<std::int64_t>(pack.size());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, n));
    EXPECT_EQ(reports.back(), std::make_pair(n, n));
    for (std::size_t i = 1; i < reports.size(); ++i) {
      // Progress only restarts at 0, when the full download takes over.
      if (reports[i].first != 0) {
        EXPECT_GE(reports[i].first, reports[i - 1].first) << i;
      }
    }
    if (c.delta) {
      EXPECT_EQ(fullGets, 0);
      EXPECT_EQ(fullBytes, 0u);
      // The changed entries and one suffix holding the directory; nothing of what is unchanged.
      EXPECT_GE(rangeBytes, kChangedBytes);
      EXPECT_LT(rangeBytes, kChangedBytes + 100 * 1024) << "of " << pack.size();
    } else {
      EXPECT_EQ(fullGets, 1);
    }
    if (c.olderPack.empty() || c.olderPack == older.substr(0, older.size() - 1)) {
      // Without a usable older pack, not a single range is asked for.
      std::lock_guard lock(mu);
      EXPECT_EQ(ranges, std::vector<std::string>{""});
    }
    if (c.mode == Ranges::firstOnly) {
      // Once a host answered several ranges with one, every later request asks for one.
      std::lock_guard lock(mu);
      auto several = std::ranges::find_if(ranges, [](auto& r) { return r.contains(','); });
      ASSERT_NE(several, ranges.end());
      EXPECT_TRUE(std::none_of(several + 1, ranges.end(), [](auto& r) { return r.contains(','); }));
      EXPECT_GT(std::distance(several, ranges.end()), 2);
    }
    if (c.delta && c.mode == Ranges::served) {
      // Several ranges at a time: one suffix and one multipart request.
      std::lock_guard lock(mu);
      EXPECT_EQ(ranges.size(), 2u);
    }
  }
}

TEST_F(PackDelta, CancellationWhileRangesArriveRemovesTheTemporaryFile) {
  writeFile(bundled, older);
  {
    std::lock_guard lock(mu);
    mode = Ranges::stalled;
  }
  auto [ctx, cancel] = lorn::test::background().withCancel();
  std::jthread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!ranges.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto r = run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("context canceled")) << r.error().message();
  EXPECT_TRUE(cacheNames().empty());
  EXPECT_EQ(fullGets, 0);
}

}  // namespace
}  // namespace lorn
