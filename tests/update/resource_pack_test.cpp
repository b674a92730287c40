// The resource pack update against a loopback release server whose answers each case sets.
#include "update/resource_pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/digest.hpp"
#include "base/process.hpp"
#include "http/server.hpp"
#include "support/bytes.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using test::sha256;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// toupper takes an int that must be EOF or fit an unsigned char, so a negative char has to be cast
// before the call.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A file that can't be opened reads as an empty string, so a missing pack shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the bytes are flushed before the
// caller goes on. Opening truncates, so no tail of a longer earlier file survives.
void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A zip written by Python's zipfile, so that the pack is what a real tool makes.
std::string makeZip(const fs::path& dir, bool deflated) {
  // The two kinds get different names so that both archives can lie in one folder. The path
  // reaches the script as sys.argv[1], since argv[0] is "-c", and so needs no quoting inside the
  // Python text.
  fs::path out = dir / (deflated ? "deflated.zip" : "stored.zip");
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
      std::string(deflated ? "ZIP_DEFLATED" : "ZIP_STORED") +
      ") as z:\n"
      "    z.writestr('swf/a.swf', b'FWS' + bytes(range(256)) * 40)\n"
      "    z.writestr('b.txt', 'hello ' * 500)\n";
  std::string log;
  auto r = runProcess(
      lorn::test::background(),
      {.program = "/usr/bin/python3", .args = {"-c", script, out.string()}, .captureOutput = true},
      &log);
  if (!r) throw std::runtime_error("python3 failed: " + r.error().message() + "\n" + log);
  return readFile(out);
}

struct Answer {
  unsigned status = 200;
  std::string body;
  bool stall = false;  // sends a part, then holds the connection until the client goes
};

// Sets up a scratch folder, a real stored zip with its digest, and a server that looks each
// request path up in answers. The handler, the progress callback and the test body may run on
// different threads, so what they share goes through mu.
class PreparePack : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter does so for
    // the tests within one process. A folder left by an earlier process with the same id is
    // cleared before use.
    root = fs::temp_directory_path() /
           ("prepare-pack-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    // Only the launcher folder is made. The cache path stays absent, so a test can tell whether a
    // run created it.
    fs::create_directories(root / "launcher");
    bundled = (root / "launcher" / "resources.pack").string();
    cache = (root / "cache" / "MervaVintro" / "resources").string();
    pack = makeZip(root, false);
    digest = sha256(pack);
    // Port 0 lets the system pick a free port, so base can be built only once the listener exists
    // and knows its address.
    listener = *http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    base = "http://" + listener->address() + "/launcher/";
    server = http::Server::create(
        lorn::test::io(),
        [this](http::Exchange& ex) -> http::asio::awaitable<void> {
          // The answer is copied out under the lock, and the lock ends before the first co_await.
          // A mutex held across a suspension could block other handlers or be released on another
          // thread.
          Answer a;
          {
            std::lock_guard lock(mu);
            // Recorded before the lookup, so a request answered with 404 counts too.
            requests.push_back(ex.path());
            auto it = answers.find(ex.path());
            if (it == answers.end()) {
              a.status = 404;
            } else {
              a = it->second;
            }
          }
          if (a.stall) {
            // The header promises the whole body while only half is written, so the client is left
            // waiting in the middle of a download. Without the flush that half might stay in a
            // buffer and no progress would be seen.
            ex.header().set("Content-Length", std::to_string(a.body.size()));
            co_await ex.write(std::string_view(a.body).substr(0, a.body.size() / 2));
            co_await ex.flush();
            co_await ex.waitGone(lorn::test::background());
            co_return;
          }
          ex.writeHeader(a.status);
          co_await ex.write(a.body);
        },
        {});
    server->serve(listener);
  }
  // The handler captures this, so the server is closed before the fixture's members go away.
  void TearDown() override {
    server->close();
    fs::remove_all(root);
  }

  // An empty name serves the body under the lower-case digest of the fixture's pack, whatever
  // digest the manifest text holds. The two can therefore disagree on purpose.
  void publish(std::string manifest, std::string body, std::string name = "") {
    std::lock_guard lock(mu);
    answers["/launcher/resources.json"] = {200, std::move(manifest)};
    if (name.empty()) name = digest;
    answers["/launcher/" + name + ".pack"] = {200, std::move(body)};
  }
  // Nothing is checked here, so tests can announce bad values: manifest("ab", -1) gives {"sha256":
  // "ab", "size": -1}.
  std::string manifest(std::string_view hex, std::int64_t size) {
    return R"({"sha256": ")" + std::string(hex) + R"(", "size": )" + std::to_string(size) + "}";
  }
  // Counts over the whole test, not since the last run; a loop that expects 0 after each row thus
  // covers the earlier rows as well.
  int packRequests() {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& r : requests) n += r.ends_with(".pack");
    return n;
  }
  Result<std::string> run(const Context& ctx = lorn::test::background()) {
    return preparePack(ctx, lorn::test::client(), base, bundled, cache,
                       [this](std::int64_t d, std::int64_t t) {
                         std::lock_guard lock(mu);
                         reports.emplace_back(d, t);
                       });
  }
  // Names in the cache folder; a temporary download left behind would show here.
  std::vector<std::string> cacheNames() {
    std::vector<std::string> names;
    // directory_iterator would throw on a missing folder. An empty result therefore means either
    // no folder or no files.
    if (!fs::exists(cache)) return names;
    for (auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline int counter = 0;
  fs::path root;
  std::string bundled, cache, pack, digest, base;
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  // Guards answers, requests and reports. Tests read reports without it only after run() has
  // returned.
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> requests;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
};

TEST_F(PreparePack, BundledPackCurrentNeedsNoCache) {
  writeFile(bundled, pack);
  publish(manifest(digest, std::ssize(pack)), pack);
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, bundled);
  EXPECT_EQ(packRequests(), 0);
  // Looks at the parent of the cache folder, so even a half-built cache path would fail the test.
  EXPECT_FALSE(fs::exists(fs::path(cache).parent_path()));
  EXPECT_TRUE(reports.empty());
}

TEST_F(PreparePack, DownloadsIntoTheCacheUnderTheLowerCaseDigest) {
  // Dropping the first byte changes both the length and the digest.
  writeFile(bundled, pack.substr(1));  // an older pack beside the launcher
  // The manifest names the digest in upper case while the server knows the pack only in lower
  // case, so asking for the name as announced would get a 404.
  publish(manifest(upper(digest), std::ssize(pack)), pack);
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, cache + "/" + digest + ".pack");
  EXPECT_EQ(readFile(*r), pack);
  EXPECT_EQ(cacheNames(), std::vector<std::string>{digest + ".pack"});
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms::owner_all);
  // Masks out the owner's read and write bits and expects nothing else: 0600 passes, 0644 does
  // not.
  EXPECT_EQ(fs::status(*r).permissions() & ~fs::perms::owner_read & ~fs::perms::owner_write,
            fs::perms::none);
  const auto n = static_cast<std::int64_t>(pack.size());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, n));
  EXPECT_EQ(reports.back(), std::make_pair(n, n));

  // The next run finds the cached copy and downloads nothing.
  reports.clear();
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // The count spans both runs, so 1 means that the second added none.
  EXPECT_EQ(packRequests(), 1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(PreparePack, ManifestTable) {
  const std::string h = digest;
  // The size rows sit on both sides of each bound: 1 and 4294967296 are accepted, 0 and 4294967297
  // are refused. The 66-digit row has an even number of digits, so it is wrong by length alone.
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::string error;  // empty: the release is accepted (the pack request then answers 404)
    ErrorKind kind;
  } cases[] = {
      {"size 0", 200, manifest(h, 0), "invalid resource release", ErrorKind::format},
      {"size -1", 200, manifest(h, -1), "invalid resource release", ErrorKind::format},
      {"size 2^32 + 1", 200, manifest(h, 4294967297), "invalid resource release",
       ErrorKind::format},
      {"size 2^32", 200, manifest(h, 4294967296), "", ErrorKind::http_status},
      {"size 1", 200, manifest(h, 1), "", ErrorKind::http_status},
      {"63 hex", 200, manifest(h.substr(1), 10), "invalid resource release", ErrorKind::format},
      {"65 hex", 200, manifest(h + "a", 10), "invalid resource release", ErrorKind::format},
      {"66 hex", 200, manifest(h + "ab", 10), "invalid resource release", ErrorKind::format},
      {"not hex", 200, manifest("g" + h.substr(1), 10), "invalid resource release",
       ErrorKind::format},
      {"missing members", 200, "{}", "invalid resource release", ErrorKind::format},
      {"null document", 200, "null", "invalid resource release", ErrorKind::format},
      {"members in any case, trailing text ignored", 200,
       R"({"SHA256": ")" + h + R"(", "Size": 10} trailing {)", "", ErrorKind::http_status},
      {"last of two matching members wins", 200,
       R"({"sha256": "x", "Sha256": ")" + h + R"(", "size": 10})", "", ErrorKind::http_status},
      {"manifest status", 500, manifest(h, 10), "HTTP 500", ErrorKind::http_status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Only the manifest is served. An accepted one leads on to a pack request that gets 404,
      // which is how acceptance shows although each row ends in an error.
      answers.clear();
      answers["/launcher/resources.json"] = {c.status, c.body};
    }
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_EQ(r.error().message(), c.error.empty() ? "HTTP 404" : c.error);
    // Whatever went wrong, nothing lies in the cache under any name.
    EXPECT_TRUE(cacheNames().empty());
  }
}

TEST_F(PreparePack, ManifestDecodingErrors) {
  const std::string h = digest;
  const struct {
    std::string body;
    ErrorKind kind;
  } cases[] = {
      {R"({"sha256": ")" + h + R"(", "size": "10"})", ErrorKind::format},  // a string for a number
      {R"({"sha256": ")" + h + R"(", "size": 10.0})", ErrorKind::format},  // not an integer
      {R"({"sha256": ")" + h + R"(", "size": 1e3})", ErrorKind::format},
      {R"({"sha256": 5, "size": 10})", ErrorKind::format},
      {R"([1, 2])", ErrorKind::format},
      {R"({"sha256": ")" + h + R"(", "size": 10)", ErrorKind::format},  // cut short
      // The first value longer than 4096 bytes.
      {R"({"pad": ")" + std::string(4096, 'x') + R"("})", ErrorKind::size},
      {"", ErrorKind::format},
  };
  for (const auto& [body, kind] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    // The right pack is on offer, so only the manifest can stop the run.
    publish(body, pack);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind) << r.error().message();
    // Separates a manifest that can't be decoded from one that decodes but holds unacceptable
    // values.
    EXPECT_NE(r.error().message(), "invalid resource release");
    EXPECT_EQ(packRequests(), 0);
  }
  // A manifest that ends exactly at the limit is still read.
  std::string m = manifest(h, std::ssize(pack));
  // Spaces after the opening brace mean nothing in JSON, so they pad without changing the values.
  // With a five-digit size the manifest is 93 bytes and takes 4003 spaces.
  m.insert(1, std::string(4096 - m.size(), ' '));
  ASSERT_EQ(m.size(), 4096u);
  publish(m, pack);
  auto r = run();
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(PreparePack, DamagedCacheCopyIsReplaced) {
  fs::create_directories(cache);
  std::string damaged = pack;
  // Flips bits of one byte and keeps the length, so a check of the size alone would accept this
  // copy.
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string target = cache + "/" + digest + ".pack";
  writeFile(target, damaged);
  publish(manifest(digest, std::ssize(pack)), pack);
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(target), pack);
  EXPECT_EQ(cacheNames(), std::vector<std::string>{digest + ".pack"});
}

TEST_F(PreparePack, RejectedDownloadsLeaveTheCacheAsItWas) {
  const std::string deflated = makeZip(root, true);
  // The first and last rows announce the true digest and size of what is sent, so they get past
  // the integrity check and fail on the archive itself.
  struct Case {
    std::string name;
    std::string body;       // what the server sends
    std::string announced;  // the digest the manifest names
    std::int64_t size;
    unsigned status;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"deflated entry", deflated, sha256(deflated), std::ssize(deflated), 200,
       "invalid game asset pack", ErrorKind::format},
      {"wrong digest", pack, sha256("other"), std::ssize(pack), 200,
       "resource download failed integrity check", ErrorKind::digest},
      {"one byte longer", pack + "x", digest, std::ssize(pack), 200,
       "resource download failed integrity check", ErrorKind::digest},
      {"one byte shorter", pack.substr(1), digest, std::ssize(pack), 200,
       "resource download failed integrity check", ErrorKind::digest},
      {"pack missing", pack, digest, std::ssize(pack), 404, "HTTP 404", ErrorKind::http_status},
      {"a digest-true file that is no zip", "x", sha256("x"), 1, 200, "zip: not a valid zip file",
       ErrorKind::format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      answers.clear();
      answers["/launcher/resources.json"] = {200, manifest(c.announced, c.size)};
      // Served under the announced digest, not the real one; otherwise the wrong-digest row would
      // end in a 404 before any bytes were compared.
      answers["/launcher/" + c.announced + ".pack"] = {c.status, c.body};
    }
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_EQ(r.error().message(), c.error);
    // cacheNames() is also empty for a missing folder, so the folder's presence is checked
    // separately.
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_TRUE(cacheNames().empty());
  }
}

TEST_F(PreparePack, CancellationMidDownloadRemovesTheTemporaryFile) {
  {
    std::lock_guard lock(mu);
    answers["/launcher/resources.json"] = {200, manifest(digest, std::ssize(pack))};
    answers["/launcher/" + digest + ".pack"] = {200, pack, /*stall=*/true};
  }
  auto [ctx, cancel] = lorn::test::background().withCancel();
  // Cancels once some bytes have been reported, so the download is truly under way. The wait is
  // bounded at 500 rounds of 10 ms, about five seconds, after which it cancels anyway and the
  // stalled run can't hang the test.
  std::jthread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      {
        // Held only for the look at reports and released before the sleep, because the progress
        // callback needs the same mutex.
        std::lock_guard lock(mu);
        if (!reports.empty() && reports.back().first > 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto r = run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("context canceled")) << r.error().message();
  canceller.join();
  EXPECT_TRUE(cacheNames().empty());
}

TEST_F(PreparePack, SpecialFilesAtThePackPathsNeverHang) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The run
  // has to pass over it and download instead.
  ASSERT_EQ(::mkfifo(bundled.c_str(), 0600), 0);
  publish(manifest(digest, std::ssize(pack)), pack);
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, cache + "/" + digest + ".pack");
  EXPECT_FALSE(matches("/dev/zero", sha256(""), 1));  // a device reports length 0: nothing read
}

// The pack test: the whole content and nothing else, read across more than one read's worth.
TEST_F(PreparePack, PackTestTable) {
  // The 17 extra bytes keep the length off any round buffer size, so the last read is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), which doesn't line up with power-of-two
  // blocks, so a block skipped or read twice changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const fs::path file = root / "candidate";
  const std::string bigDigest = sha256(big);
  std::string flipped = big;
  // Only the final byte differs, so stopping before the last short read would miss it.
  flipped.back() ^= 1;
  struct Case {
    const char* what;
    std::string content;
    std::int64_t size;
    bool want;
  };
  const Case cases[] = {
      {"whole", big, std::ssize(big), true},
      {"last byte differs", flipped, std::ssize(big), false},
      {"one byte short", big.substr(1), std::ssize(big), false},
      {"one byte over", big + "x", std::ssize(big), false},
      {"right bytes, wrong size asked", big, std::ssize(big) - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file, c.content);
    // The digest asked for is that of the whole content in each row. The last row's bytes match
    // it, so only the size can refuse them.
    EXPECT_EQ(matches(file.string(), bigDigest, c.size), c.want);
  }
  EXPECT_FALSE(matches((root / "missing").string(), bigDigest, std::ssize(big)));
  EXPECT_FALSE(matches(root.string(), bigDigest, 4096));  // a folder is never a pack
}

TEST_F(PreparePack, RenameOntoAFolderFailsAndCleansUp) {
  const std::string target = cache + "/" + digest + ".pack";
  // A file can't be renamed onto a folder, so the download succeeds and the last step fails.
  fs::create_directories(fs::path(target) / "inside");
  publish(manifest(digest, std::ssize(pack)), pack);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
  // The one name left is the blocking folder itself; a leftover temporary file would be a second.
  EXPECT_EQ(cacheNames(), std::vector<std::string>{digest + ".pack"});
}

TEST_F(PreparePack, ConcurrentRunsOnOneCacheNeverExposeAPartialPack) {
  publish(manifest(digest, std::ssize(pack)), pack);
  const std::string target = cache + "/" + digest + ".pack";
  std::atomic<bool> stop = false;
  std::atomic<int> partial = 0;
  // Whatever lies under the final name at any moment is the whole pack.
  std::jthread watcher([&] {
    while (!stop) {
      std::error_code ec;
      auto size = fs::file_size(target, ec);
      // Until the first run places its pack the lookup sets ec, and that is not counted. Only a
      // file present with another size is.
      if (!ec && size != pack.size()) ++partial;
    }
  });
  std::vector<std::jthread> runs;
  // The vector keeps its size from here on and each thread writes only its own element, so the
  // results need no lock.
  std::vector<Result<std::string>> results(6, fail(ErrorKind::other, "not run"));
  for (std::size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run.
    runs.emplace_back([&, i] {
      results[i] = preparePack(lorn::test::background(), lorn::test::client(), base, bundled, cache,
                               nullptr);
    });
  }
  // Destroying the jthreads joins them, so the results are complete before they are read. The
  // watcher is stopped only afterwards and so covers the whole of the runs; joining it before stop
  // is set would wait forever.
  runs.clear();
  stop = true;
  watcher.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, target);
  }
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(readFile(target), pack);
  EXPECT_EQ(cacheNames(), std::vector<std::string>{digest + ".pack"});
}

}  // namespace
}  // namespace lorn
