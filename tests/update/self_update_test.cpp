// The launcher self-update against a loopback release server that misbehaves on purpose: the
// manifest's rules, the download's length and digest checks, bad archives, the cached release and
// the running launcher recognising itself. Whatever fails, the clients folder stays as it was.
#include "update/self_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <set>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "platform/platform.hpp"
#include "support/archives.hpp"
#include "support/bytes.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using test::gzip;
using test::sha256;

using namespace testing_archives;

const std::string kLauncher = "#!/bin/sh\necho the new launcher\n";
// The leading slash matches what the server's handler keeps of a request: "/launcher/" plus the
// name arrives there, and "/" plus the name is left. Routes and recorded requests are both in this
// form, so they can be compared directly.
const std::string kManifestPath = "/" + std::string(kClientManifestName);

// The digest goes in as it is, unescaped and unchecked, and the numbers are signed, so a test can
// announce values that break the rules. manifest("ab", -1, 7) gives {"sha256": "ab", "size": -1,
// "build": 7}.
std::string manifest(const std::string& digest, std::int64_t size, std::int64_t build) {
  return R"({"sha256": ")" + digest + R"(", "size": )" + std::to_string(size) + R"(, "build": )" +
         std::to_string(build) + "}";
}

// Names of the direct children, dot files included, so a leftover temporary shows up. Because of
// the error code a missing folder gives an empty set just like an empty one; a test that must tell
// them apart asks fs::exists as well.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// How the server answers a path.
struct Route {
  // lengthOneShort announces and sends the same size() - 1 bytes, so the response agrees with
  // itself and only the manifest contradicts it. stall promises the whole body and sends half.
  // gzipped and chunked set no Content-Length of their own.
  enum Mode { exact, lengthOneShort, gzipped, chunked, stall } mode = exact;
  std::string body;
  // Anything but 200 is answered with the bare status; body and mode are then ignored.
  unsigned status = 200;
};

class SelfUpdate : public testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ASSERT_FALSE(dir.path().empty());
    // Only the name is made here. That the folder does not exist yet is what lets the tests check
    // whether prepareClient created it.
    clients = dir / "cache/MervaVintro/clients";
    // Port 0 lets the system pick a free port, so the base URL can be put together only after
    // listening has succeeded.
    auto l = http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener = *l;
    base = "http://" + listener->address() + "/launcher/";
    server = http::Server::create(
        lorn::test::io(),
        [this](http::Exchange& ex) -> http::asio::awaitable<void> {
          // The route is copied out under the lock, and the lock is gone before the first
          // co_await. The handler may be suspended for long, and the test may replace the route in
          // the meantime.
          std::optional<Route> route;
          {
            std::lock_guard lock(mu);
            std::string path = ex.path();
            // "/launcher" is 9 characters long: "/launcher/x.zip" becomes "/x.zip".
            if (path.starts_with("/launcher")) path = path.substr(9);
            // Recorded before the lookup, so requests answered with 404 are listed too.
            // ManifestRules relies on this to see which archive was asked for.
            requests.push_back(path);
            if (auto it = routes.find(path); it != routes.end()) route = it->second;
          }
          if (!route) {
            ex.writeHeader(404);
            co_return;
          }
          if (route->status != 200) {
            ex.writeHeader(route->status);
            co_return;
          }
          const std::string& body = route->body;
          switch (route->mode) {
            case Route::exact:
              ex.header().set("Content-Length", std::to_string(body.size()));
              co_await ex.write(body);
              break;
            case Route::lengthOneShort:
              // Needs a body of at least one byte: size() is unsigned, and 0 - 1 would wrap round.
              ex.header().set("Content-Length", std::to_string(body.size() - 1));
              co_await ex.write(std::string_view(body).substr(0, body.size() - 1));
              break;
            case Route::gzipped: {
              ex.header().set("Content-Encoding", "gzip");
              const std::string packed = gzip(body);
              co_await ex.write(packed);
              break;
            }
            case Route::chunked:
              co_await ex.flush();  // the header goes out without a length
              co_await ex.write(body);
              break;
            case Route::stall:
              ex.header().set("Content-Length", std::to_string(body.size()));
              co_await ex.write(std::string_view(body).substr(0, body.size() / 2));
              // Half the body has to be on its way before the handler waits; the cancellation test
              // acts only once some bytes have been reported.
              co_await ex.flush();
              co_await ex.waitGone(lorn::test::background());
              break;
          }
        },
        {});
    server->serve(listener);

    // The release as a user's zip tool makes it.
    const std::string stage = dir / "stage";
    fs::create_directories(stage + "/Merva-Online/data");
    writeFile(stage + "/Merva-Online/launcher-intel", kLauncher);
    ::chmod((stage + "/Merva-Online/launcher-intel").c_str(), 0755);
    writeFile(stage + "/Merva-Online/data/notes.txt", std::string(20000, 'n'));
    infoZip(stage, dir / "release.zip");
    archive = readFile(dir / "release.zip");
    // Computed from the archive just built, not a constant: zip entries carry modification times,
    // so the bytes can differ from run to run.
    digest = sha256(archive);
  }
  void TearDown() override {
    if (server) server->close();
  }

  // Replaces whatever was served at the path before, which lets table tests reuse one server. The
  // lock is the one the handler takes to look routes up.
  void serve(const std::string& path, Route route) {
    std::lock_guard lock(mu);
    routes[path] = std::move(route);
  }
  // Announces body as the release and serves it at its digest's name in the given way.
  void release(const std::string& body, Route::Mode mode = Route::exact) {
    // Build 7 is the lowest that the launcher under test takes for newer; ManifestRules shows 6
    // counting as current. Digest and size are the true ones of body whatever the mode, so a
    // failure comes from the delivery or from the archive's contents, not from the manifest.
    serve(kManifestPath,
          {.body = manifest(sha256(body), static_cast<std::int64_t>(body.size()), 7)});
    serve("/" + sha256(body) + ".zip", {.mode = mode, .body = body});
  }
  std::vector<std::string> takeRequests() {
    std::lock_guard lock(mu);
    // Emptied on reading, so the next check sees only the requests made since.
    return std::exchange(requests, {});
  }

  Result<std::string> prepare(const Context& ctx = lorn::test::background()) {
    // Reports are those of the latest call only, which lets a test judge one attempt by them.
    reports.clear();
    return prepareClient(ctx, lorn::test::client(), base, clients,
                         [this](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
  }

  // Where the executable of release d ends up: the digest names the folder, and the archive's own
  // top folder lies inside it.
  std::string target(const std::string& d) const {
    return clients + "/" + d + "/Merva-Online/launcher-intel";
  }

  ScratchDir dir;
  std::string clients, base, archive, digest;
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::Server> server;
  std::mutex mu;
  std::map<std::string, Route> routes;
  std::vector<std::string> requests;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
};

// The rows also fix the order of the checks. The build comes first: below 1 is invalid, and 1 to 6
// ends the run successfully even with a nonsense digest and size 0. Only from 7 on do size and
// digest matter.
TEST_F(SelfUpdate, ManifestRules) {
  const std::string d = std::string(64, 'a');
  const std::string upper = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  std::string lowered = upper;
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // 2147483648, the largest size accepted; one more is refused. The shift is done in 64 bits
  // because the value does not fit a 32-bit int.
  const std::int64_t gib2 = std::int64_t{1} << 31;
  const std::string invalid = "invalid client release";
  const std::string current = "";       // nothing to do
  const std::string fetched = "fetch";  // validated, then the archive was asked for
  struct Row {
    std::string name, manifest, outcome, fetchedDigest;
  } rows[] = {
      {"build -1", manifest(d, 10, -1), invalid, ""},
      {"build 0", manifest(d, 10, 0), invalid, ""},
      {"build 1", manifest(d, 10, 1), current, ""},
      {"build 6", manifest(d, 10, 6), current, ""},
      {"build 6 needs no valid digest", manifest("nonsense", 0, 6), current, ""},
      {"build 7", manifest(d, 10, 7), fetched, d},
      {"size 1", manifest(d, 1, 7), fetched, d},
      {"size 2 GiB", manifest(d, gib2, 7), fetched, d},
      {"size 0", manifest(d, 0, 7), invalid, ""},
      {"size -1", manifest(d, -1, 7), invalid, ""},
      {"size 2 GiB + 1", manifest(d, gib2 + 1, 7), invalid, ""},
      {"63 hex digits", manifest(d.substr(1), 10, 7), invalid, ""},
      {"65 hex digits", manifest(d + "a", 10, 7), invalid, ""},
      {"66 hex digits", manifest(d + "aa", 10, 7), invalid, ""},
      {"a non-hex digit", manifest(d.substr(1) + "g", 10, 7), invalid, ""},
      {"no digest", R"({"size": 10, "build": 7})", invalid, ""},
      {"upper-case digest", manifest(upper, 10, 7), fetched, lowered},
      {"member names in any case", R"({"SHA256": ")" + d + R"(", "Size": 10, "BUILD": 7})", fetched,
       d},
      {"only the first value is read", manifest(d, 10, 6) + " and then nonsense", current, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve(kManifestPath, {.body = row.manifest});
    takeRequests();
    auto r = prepare();
    const auto asked = takeRequests();
    if (row.outcome == fetched) {
      // No archive is served here, so a validated release ends at its download.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::http_status);
      EXPECT_EQ(r.error().message(), "HTTP 404");
      EXPECT_EQ(asked, (std::vector<std::string>{kManifestPath, "/" + row.fetchedDigest + ".zip"}));
      EXPECT_EQ(listing(clients), std::set<std::string>{}) << "temporaries left behind";
      // The fetch created the folder. It has to go, or the check at the end of the loop would fail
      // for the next row that must not create it. fs::remove takes only an empty folder.
      fs::remove(clients);
      continue;
    }
    EXPECT_EQ(asked, std::vector<std::string>{kManifestPath});
    if (row.outcome == current) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::format);
      EXPECT_EQ(r.error().message(), row.outcome);
    }
    EXPECT_FALSE(fs::exists(clients)) << "the clients folder is made only to fetch";
  }
}

TEST_F(SelfUpdate, ManifestThatCannotBeRead) {
  struct Row {
    std::string name;
    Route route;
    std::string error;  // exact text, or the start of a JSON reader's error
    ErrorKind kind;
  } rows[] = {
      {"not found", {.status = 404}, "HTTP 404", ErrorKind::http_status},
      {"not JSON", {.body = "build 7"}, "json:", ErrorKind::format},
      {"an array", {.body = "[1, 2]"}, "json: cannot unmarshal array", ErrorKind::format},
      {"a string for the size",
       {.body = R"({"size": "10", "build": 7})"},
       "json:",
       ErrorKind::format},
      {"a fraction for the build", {.body = R"({"build": 7.5})"}, "json:", ErrorKind::format},
      {"over 4096 bytes",
       {.body = R"({"build": 7, "x": ")" + std::string(5000, 'x') + "\"}"},
       "json:",
       ErrorKind::size},
  };
  // The oversized row is 19 + 5000 + 2 = 5021 bytes of valid JSON with an acceptable build, so
  // only the cap can refuse it. Its message starts like a parse error; the kind, size, tells the
  // two apart.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve(kManifestPath, row.route);
    auto r = prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(row.error)) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(clients));
}

TEST_F(SelfUpdate, DownloadsUnpacksAndThenReusesTheRelease) {
  release(archive);
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, target(digest));
  EXPECT_EQ(readFile(*r), kLauncher);
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  // The file was packed as 0755, and a umask of 022 would leave that unchanged, so 0711 is the
  // mode set by the installation itself. The mask 07777 also rules out setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(readFile(clients + "/" + digest + "/Merva-Online/data/notes.txt"),
            std::string(20000, 'n'));
  EXPECT_EQ(listing(clients), std::set<std::string>{digest}) << "temporaries left behind";
  const auto size = static_cast<std::int64_t>(archive.size());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, size));
  EXPECT_EQ(reports.back(), std::make_pair(size, size));
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{kManifestPath, "/" + digest + ".zip"}));

  // The next run of an older launcher finds the release and downloads nothing.
  auto again = prepare();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, target(digest));
  EXPECT_EQ(takeRequests(), std::vector<std::string>{kManifestPath});
}

TEST_F(SelfUpdate, TheRunningLauncherRecognisesItselfAsTheRelease) {
  auto self = platform::executablePath();
  ASSERT_TRUE(self) << self.error().message();
  // A well-formed digest with no archive served under it: any attempt to download would end in
  // HTTP 404, so a success proves that nothing was fetched.
  const std::string d = std::string(64, 'b');
  serve(kManifestPath, {.body = manifest(d, 10, 7)});
  fs::create_directories(clients + "/" + d + "/Merva-Online");
  // The release's executable is this very program: the same file under another name.
  if (::link(self->c_str(), target(d).c_str()) != 0) {
    // A hard link cannot cross file systems, and the scratch folder may be on another one than the
    // test program. Any other error is a real failure.
    ASSERT_EQ(errno, EXDEV) << "link " << *self;
    fs::create_symlink(*self, target(d));  // stat follows it to the same file
  }
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");

  // An older launcher elsewhere is handed the cached executable, unverified and not downloaded.
  fs::remove(target(d));
  // The link had to be removed first: writing through it would reach the running test program
  // itself.
  writeFile(target(d), "a cached launcher");
  takeRequests();
  r = prepare();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, target(d));
  EXPECT_EQ(takeRequests(), std::vector<std::string>{kManifestPath});

  // A folder, or a link to nothing, in the executable's place is not a release.
  fs::remove(target(d));
  fs::create_directory(target(d));
  r = prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::http_status);  // it went on to fetch
  EXPECT_EQ(r.error().message(), "HTTP 404");
}

// Every way a download or its archive fails leaves the clients folder exactly as it was.
TEST_F(SelfUpdate, FailuresLeaveTheClientsFolderAsItWas) {
  auto rawArchive = [](std::vector<RawEntry> entries) { return buildRawZip(entries); };
  // A zip made on Unix keeps the file mode in the upper 16 bits of the external attributes.
  // 0100755 is a regular file that may be executed, 0120777 a symbolic link, 0100644 a regular
  // file without execute permission.
  RawEntry launcher{
      .name = "Merva-Online/launcher-intel", .data = kLauncher, .attributes = 0100755u << 16};
  std::string changed = archive;
  // One flipped bit keeps the length, so only the digest can tell the difference.
  changed[changed.size() / 2] ^= 1;
  struct Row {
    std::string name;
    std::function<void()> setup;
    // Empty where the text is not compared; the row then relies on kind and condition.
    std::string error;
    ErrorKind kind;
    std::optional<std::errc> condition;
  } rows[] = {
      {"announced length one short",
       [&] { release(archive, Route::lengthOneShort); },
       "invalid client download size",
       ErrorKind::size,
       {}},
      {"another digest",
       [&] {
         serve(kManifestPath,
               {.body = manifest(digest, static_cast<std::int64_t>(archive.size()), 7)});
         serve("/" + digest + ".zip", {.body = changed});
       },
       "client download failed integrity check",
       ErrorKind::digest,
       {}},
      {"longer than announced, without a length",
       [&] {
         // Without a Content-Length there is nothing to hold against the manifest beforehand, so
         // the four surplus bytes show up as a failed digest, not as a wrong size.
         serve(kManifestPath,
               {.body = manifest(digest, static_cast<std::int64_t>(archive.size()), 7)});
         serve("/" + digest + ".zip", {.mode = Route::chunked, .body = archive + "more"});
       },
       "client download failed integrity check",
       ErrorKind::digest,
       {}},
      {"server error",
       [&] {
         serve(kManifestPath, {.body = manifest(digest, 10, 7)});
         serve("/" + digest + ".zip", {.status = 500});
       },
       "HTTP 500",
       ErrorKind::http_status,
       {}},
      {"entry outside the top folder",
       [&] {
         // The archive is announced with its true size and digest, so it passes the download
         // checks and is refused only while unpacking. The launcher entry is valid, which leaves
         // the second entry as the sole cause.
         release(rawArchive({launcher, {.name = "evil.txt", .data = "x"}}));
       },
       "invalid client archive path",
       ErrorKind::path,
       {}},
      {"symbolic link",
       [&] {
         release(rawArchive(
             {launcher,
              {.name = "Merva-Online/l", .data = "/etc/passwd", .attributes = 0120777u << 16}}));
       },
       "invalid client archive entry",
       ErrorKind::path,
       {}},
      {"damaged data after a good file",
       [&] {
         RawEntry bad{.name = "Merva-Online/data", .data = "abc"};
         // The stored checksum belongs to other bytes than the data. The good launcher comes first
         // in the archive, so an already unpacked file has to be cleaned up as well.
         bad.crc = crcOf("abd");
         release(rawArchive({launcher, bad}));
       },
       "zip: checksum error",
       ErrorKind::digest,
       {}},
      {"no executable", [&] { release(rawArchive({{.name = "Merva-Online/other", .data = "x"}})); },
       "", ErrorKind::system, std::errc::no_such_file_or_directory},
      // Installed, it would fail at every start with "Permission denied".
      {"executable without execute permission",
       [&] {
         release(rawArchive({{.name = "Merva-Online/launcher-intel",
                              .data = kLauncher,
                              .attributes = 0100644u << 16},
                             {.name = "Merva-Online/data", .data = "abc"}}));
       },
       "launcher executable is not executable",
       ErrorKind::path,
       {}},
  };
  // An earlier release and a leftover of a process that died; neither is touched.
  fs::create_directories(clients + "/old/Merva-Online");
  writeFile(clients + "/old/Merva-Online/launcher-intel", "old");
  writeFile(clients + "/.client-123.zip", "leftover");
  const auto before = snapshot(clients);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Run just before the attempt, since rows overwrite each other's routes: the manifest's path
    // is shared by all, and several rows use the same archive path.
    row.setup();
    auto r = prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind) << r.error().message();
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().message(), row.error);
    }
    if (row.condition) {
      EXPECT_TRUE(r.error().is(*row.condition)) << r.error().message();
    }
    EXPECT_EQ(snapshot(clients), before);
    if (row.error == "invalid client download size") {
      EXPECT_TRUE(reports.empty()) << "bytes were copied before the length was judged";
    }
  }
}

// The bytes on the wire are the gzip form, whose length says nothing about the announced size. The
// digest is that of the decoded archive, so success shows that it is checked after decoding.
TEST_F(SelfUpdate, AGzipDecodedBodySkipsTheLengthTest) {
  release(archive, Route::gzipped);
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(*r), kLauncher);
}

TEST_F(SelfUpdate, AnExistingReleaseFolderIsNeverReplaced) {
  release(archive);
  // With no executable inside, the folder does not count as a cached release, so the archive is
  // fetched and unpacked and the last step meets the existing name. A plain rename(2) would
  // silently replace an empty folder. The second attempt shows that the first one left the same
  // state behind.
  fs::create_directories(clients + "/" + digest);  // emptied by hand
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = prepare();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::file_exists)) << r.error().message();
    EXPECT_EQ(listing(clients), std::set<std::string>{digest});
    EXPECT_EQ(listing(clients + "/" + digest), std::set<std::string>{});
  }
}

TEST_F(SelfUpdate, CancellationEndsTheDownloadAndCleansUp) {
  release(archive, Route::stall);
  auto [ctx, cancel] = lorn::test::background().withCancel();
  reports.clear();
  auto r = prepareClient(ctx, lorn::test::client(), base, clients,
                         [&, c = cancel](std::int64_t done, std::int64_t) {
                           // The first report comes with 0 bytes done, before any data. Waiting
                           // for more than 0 puts the cancellation in the middle of the body, when
                           // there is a partial download to clean up.
                           if (done > 0) c();
                         });
  ASSERT_FALSE(r);
  // Only the end is compared, so the error may put its own context in front of the cancellation's
  // message.
  EXPECT_TRUE(r.error().message().ends_with(ctx.err().message())) << r.error().message();
  EXPECT_EQ(listing(clients), std::set<std::string>{});
}

}  // namespace
}  // namespace lorn
