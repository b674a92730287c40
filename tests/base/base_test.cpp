#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/backoff.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/memory.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/wait_group.hpp"
#include "platform/platform.hpp"
#include "support/fake_clock.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

// Protocol tokens fold A-Z only: the same answer in any locale (a Latin-1 locale would fold 0xC9
// and 0xE9, É and é), and bytes of 0x80 and above are compared as they are.
TEST(Ascii, CaseRules) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"GZIP", "gzip", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"\xc9", "\xe9", false},
      {"[", "{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiIEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(asciiLower("Location: HTTPS://A\xc3\x89"), "location: https://a\xc3\x89");
  EXPECT_TRUE(asciiIStartsWith("LOCATION: x", "location:"));
  EXPECT_FALSE(asciiIStartsWith("Loc", "location:"));
}

TEST(Paths, ExecutablePathAndDirectory) {
  const Result<std::string> applications = std::string("/Applications/Game");
  const Result<std::string> ab = std::string("/a/b");
  const Result<std::string> opt = std::string("/opt");
  const Result<std::string> broken = fail(ErrorKind::system, "getwd: permission denied");
  struct Case {
    std::string reported;
    const Result<std::string>* wd;
    std::string path;  // empty: an error is expected
    std::string dir;
    std::string error;
  } cases[] = {
      {"./launcher", &applications, "/Applications/Game/launcher", "/Applications/Game", ""},
      {"../x/launcher", &ab, "/a/b/../x/launcher", "/a/x", ""},
      {"bin/launcher", &opt, "/opt/bin/launcher", "/opt/bin", ""},
      {"/opt/bin/launcher", &ab, "/opt/bin/launcher", "/opt/bin", ""},
      // A link is reported as the link; nothing resolves it.
      {"/usr/local/bin/launcher", &opt, "/usr/local/bin/launcher", "/usr/local/bin", ""},
      // "./" is dropped once only, and only from a path longer than two bytes.
      {"././launcher", &opt, "/opt/./launcher", "/opt", ""},
      {"./", &opt, "/opt/./", "/opt", ""},
      {"", &opt, "", "", "cannot find executable path"},
      {"launcher", &broken, "", "", "getwd: permission denied"},
      {"/abs/launcher", &broken, "/abs/launcher", "/abs", ""},
  };
  for (const auto& c : cases) {
    auto path = resolveExecutablePath(c.reported, *c.wd);
    if (c.path.empty()) {
      ASSERT_FALSE(path) << c.reported;
      EXPECT_EQ(path.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(path) << c.reported;
    EXPECT_EQ(*path, c.path);
    EXPECT_EQ(dirPath(*path), c.dir) << c.reported;
  }
  EXPECT_EQ(joinPath("/Applications/Game", "resources.pack"), "/Applications/Game/resources.pack");
}

TEST(Paths, CleanTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"/a/..", "/"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Paths, RunningExecutableIsThisTest) {
  auto path = platform::executablePath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/"));
  EXPECT_TRUE(path->ends_with("base_tests")) << *path;
}

// One place under the XDG base-directory rules: the variable when it is set and absolute, else
// the default below $HOME; a table of HOME and the variable against the path wanted (nullptr for
// "$HOME is not defined"). The environment is put back afterwards.
struct XdgCase {
  const char* home;
  const char* xdg;
  const char* want;
};
void expectXdgPlace(const char* variable, Result<std::string> (*lookup)(),
                    const std::vector<XdgCase>& cases) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv(variable);
  const std::string savedHome = home ? home : "", savedXdg = xdg ? xdg : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + (c.xdg ? c.xdg : "(unset)"));
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    c.xdg ? setenv(variable, c.xdg, 1) : unsetenv(variable);
    auto place = lookup();
    if (c.want == nullptr) {
      ASSERT_FALSE(place) << *place;
      EXPECT_EQ(place.error().message(), "$HOME is not defined");
    } else {
      ASSERT_TRUE(place) << place.error().message();
      EXPECT_EQ(*place, c.want);
    }
  }
  home ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
  xdg ? setenv(variable, savedXdg.c_str(), 1) : unsetenv(variable);
}

TEST(Paths, UserCacheDirectory) {
  expectXdgPlace("XDG_CACHE_HOME", platform::userCacheDirectory,
                 {
                     {"/home/u", nullptr, "/home/u/.cache"},
                     {"/home/u", "/var/cache/u", "/var/cache/u"},
                     {"/home/u", "relative/cache", "/home/u/.cache"},
                     {"/home/u", "", "/home/u/.cache"},
                     {"", nullptr, nullptr},
                     {nullptr, nullptr, nullptr},
                     {nullptr, "/xdg", "/xdg"},
                 });
}

TEST(Paths, LogFilePath) {
  expectXdgPlace("XDG_STATE_HOME", platform::logFilePath,
                 {
                     {"/home/u", nullptr, "/home/u/.local/state/lorn-merva/launcher.log"},
                     {"/home/u/", "", "/home/u/.local/state/lorn-merva/launcher.log"},
                     {"/home/u", "state", "/home/u/.local/state/lorn-merva/launcher.log"},
                     {"/home/u", "/var/state/u/", "/var/state/u/lorn-merva/launcher.log"},
                     {nullptr, "/xdg", "/xdg/lorn-merva/launcher.log"},
                     {"", "state", nullptr},
                     {nullptr, nullptr, nullptr},
                 });
}

TEST(Error, SystemCodeSurvivesEveryWrap) {
  Error base = Error::fromSystem(std::make_error_code(std::errc::address_in_use),
                                 "listen tcp 127.0.0.1:18190");
  Error wrapped = base.wrap("local port 18190").wrap("game").rewrite("launcher: " + base.message());
  EXPECT_TRUE(wrapped.is(std::errc::address_in_use));
  EXPECT_FALSE(wrapped.is(std::errc::connection_refused));
  EXPECT_EQ(base.wrap("local port 18190").message(),
            "local port 18190: listen tcp 127.0.0.1:18190: " +
                std::make_error_code(std::errc::address_in_use).message());
  EXPECT_FALSE(Error(ErrorKind::other, "plain").is(std::errc::address_in_use));
}

// The kind callers decide on: its own, else the nearest cause's through wraps and rewrites; and
// the one a system code plainly means.
TEST(Error, KindTable) {
  auto sys = [](std::errc code) { return Error::fromSystem(std::make_error_code(code), "op"); };
  const Error digest(ErrorKind::digest, "client download failed integrity check");
  const Error inUse = sys(std::errc::address_in_use);
  errno = ETIMEDOUT;
  const Error fromErrno = Error::fromErrno("read");
  auto [cancelled, cancel] = lorn::test::background().withCancel();
  cancel();
  auto [expired, stop] = lorn::test::background().withTimeout(std::chrono::milliseconds(0));
  EXPECT_FALSE(expired.sleepFor(std::chrono::seconds(10)));
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
    std::errc is;  // a condition the error must carry; {} for none
  } cases[] = {
      {"own kind", digest, ErrorKind::digest, {}},
      {"wrap keeps the cause's", digest.wrap("update").wrap("run"), ErrorKind::digest, {}},
      {"rewrite keeps the cause's", digest.rewrite("other words"), ErrorKind::digest, {}},
      {"a rewrite keeps the code too", inUse.rewrite("ports taken").wrap("game"), ErrorKind::system,
       std::errc::address_in_use},
      {"ETIMEDOUT", sys(std::errc::timed_out), ErrorKind::timeout, std::errc::timed_out},
      {"ECANCELED", sys(std::errc::operation_canceled), ErrorKind::cancelled,
       std::errc::operation_canceled},
      {"ECONNRESET", sys(std::errc::connection_reset), ErrorKind::closed,
       std::errc::connection_reset},
      {"EPIPE", sys(std::errc::broken_pipe), ErrorKind::closed, std::errc::broken_pipe},
      {"ECONNREFUSED", sys(std::errc::connection_refused), ErrorKind::dial,
       std::errc::connection_refused},
      {"EADDRINUSE", inUse, ErrorKind::system, std::errc::address_in_use},
      {"ENOENT", sys(std::errc::no_such_file_or_directory), ErrorKind::system,
       std::errc::no_such_file_or_directory},
      {"a kind given beside the code",
       Error::fromSystem(ErrorKind::tls, std::make_error_code(std::errc::io_error), "handshake"),
       ErrorKind::tls, std::errc::io_error},
      {"errno", fromErrno, ErrorKind::timeout, std::errc::timed_out},
      {"context canceled", cancelled.err(), ErrorKind::cancelled, {}},
      {"context deadline exceeded", expired.err(), ErrorKind::timeout, std::errc::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.message();
    if (c.is != std::errc{}) {
      EXPECT_TRUE(c.error.is(c.is)) << c.error.message();
    }
  }
  // Texts stay as they were made; the kind adds nothing to them.
  EXPECT_EQ(digest.wrap("update").message(), "update: client download failed integrity check");
  EXPECT_EQ(fromErrno.message(), "read: " + std::system_category().message(ETIMEDOUT));
  EXPECT_EQ(cancelled.err().message(), "context canceled");
  EXPECT_EQ(expired.err().message(), "context deadline exceeded");
}

// Test output and logs name a kind; two kinds sharing a name could not be told apart there.
TEST(Error, KindNamesAreDistinct) {
  std::set<std::string_view> names;
  std::size_t kinds = 0;
#define ERROR_KIND(kind, text) \
  ++kinds;                     \
  names.insert(name(ErrorKind::kind));
#include "base/error_kinds.hpp"
#undef ERROR_KIND
  EXPECT_EQ(names.size(), kinds);
  std::ostringstream out;
  out << ErrorKind::http_status;
  EXPECT_EQ(out.str(), "http_status");
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [root, cancelRoot] = lorn::test::background().withCancel();
  auto [child, cancelChild] = root.withCancel();
  int calls = 0;
  auto reg = child.onDone([&] { ++calls; });
  EXPECT_FALSE(child.done());
  cancelRoot();
  EXPECT_TRUE(root.done());
  EXPECT_TRUE(child.done());
  EXPECT_EQ(calls, 1);
  cancelChild();
  cancelRoot();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child.err().message(), "context canceled");
  // Registering after the end runs at once.
  auto late = child.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

// A child made on one thread while its parent ends on another: the parent's end reaches the child
// before withCancel has finished linking it (ThreadSanitizer saw the link written by both).
TEST(Context, ChildMadeWhileItsParentEndsElsewhereEndsWithIt) {
  for (int round = 0; round < 100; ++round) {
    auto [parent, cancel] = lorn::test::background().withCancel();
    // Ends the parent at some point while the loop below is making children.
    std::thread ender([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
      cancel();
    });
    std::vector<ContextScope> children;
    for (int i = 0; i < 500; ++i) children.push_back(parent.withCancel());
    ender.join();
    for (const auto& scope : children) EXPECT_TRUE(scope.context().done());
  }
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = lorn::test::background().withCancel();
  bool ran = false;
  {
    auto reg = ctx.onDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DeadlineWakesWaitersAndTellsWhy) {
  test::FakeClock clock;
  Timers timers(clock);
  auto [ctx, cancel] = timers.background().withTimeout(std::chrono::milliseconds(50));
  // The sleep's own ten seconds wait too; the deadline is the earlier and ends it.
  auto moved = std::async(std::launch::async, [&] { return clock.advanceToNextWait(); });
  EXPECT_FALSE(ctx.sleepFor(std::chrono::seconds(10)));
  EXPECT_EQ(moved.get(), std::chrono::milliseconds(50));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err().is(std::errc::timed_out));
  auto [child, c2] = ctx.withCancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err().message(), "context deadline exceeded") << "the parent's reason";
  // A child's deadline is never later than its parent's.
  auto [p, c3] = timers.background().withTimeout(std::chrono::seconds(1));
  auto [q, c4] = p.withTimeout(std::chrono::hours(1));
  EXPECT_LE(*q.deadline(), *p.deadline());
  // A sleep that its context outlasts takes its whole time, by the clock of its Timers. Timers of
  // their own, where nothing but the sleep waits for a point in time.
  test::FakeClock other;
  Timers otherTimers(other);
  auto [r, c5] = otherTimers.background().withCancel();
  const auto before = other.now();
  moved = std::async(std::launch::async, [&] { return other.advanceToNextWait(); });
  EXPECT_TRUE(r.sleepFor(std::chrono::milliseconds(30)));
  EXPECT_EQ(moved.get(), std::chrono::milliseconds(30));
  EXPECT_EQ(other.now() - before, std::chrono::milliseconds(30));
  EXPECT_FALSE(r.done());
}

// The scope ends its context on every way out unless it was moved on, and only the owner of the
// timers makes deadlines fire.
TEST(Context, ScopeEndsItsContextUnlessMovedAndTimersServeTheirOwnTree) {
  Context kept, ended;
  ContextScope moved;
  {
    auto [ctx, cancel] = lorn::test::background().withCancel();
    ended = ctx;
    ContextScope outer = lorn::test::background().withCancel();
    kept = outer.context();
    moved = std::move(outer);
  }
  EXPECT_TRUE(ended.done());
  EXPECT_FALSE(kept.done()) << "a moved-from scope cancelled what it no longer owns";
  moved.cancel();
  EXPECT_TRUE(kept.done());

  // Timers of its own: its thread ends its contexts at their deadlines and is joined when it
  // goes, after the scopes above it have ended theirs.
  Context pending;
  test::FakeClock clock;
  {
    Timers timers(clock);
    auto [soon, c1] = timers.background().withTimeout(std::chrono::milliseconds(20));
    auto moved = std::async(std::launch::async, [&] { return clock.advanceToNextWait(); });
    EXPECT_FALSE(soon.sleepFor(std::chrono::seconds(10)));
    EXPECT_EQ(moved.get(), std::chrono::milliseconds(20));
    EXPECT_EQ(soon.err().message(), "context deadline exceeded");
    auto late = timers.background().withTimeout(std::chrono::hours(1));
    pending = late.context();
  }
  EXPECT_TRUE(pending.done());
  EXPECT_EQ(pending.err().message(), "context canceled");
}

TEST(ContextDeathTest, DeadlineWithoutTimersStopsLoudly) {
  EXPECT_DEATH({ auto scope = Context().withTimeout(std::chrono::seconds(1)); }, "no Timers made");
}

TEST(Backoff, GrowsToItsMaximumJittersDownwardAndStartsAgainAfterAReset) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    BackoffPolicy policy;
    double unit;  // what the jitter's random source gives
    std::vector<long> waits;
  } cases[] = {
      // The accept loop's: 5 ms doubling to a second, and staying there.
      {"accept", {ms(5), 2, ms(1000), 0}, 0, {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}},
      {"factor that does not divide", {ms(3), 1.5, ms(10), 0}, 0, {3, 5, 8, 10, 10}},
      {"first wait above the maximum", {ms(50), 2, ms(20), 0}, 0, {20, 20}},
      // Jitter takes up to its part off each wait, never adds, and does not slow the growth.
      {"half jitter, most taken", {ms(100), 2, ms(400), 0.5}, 0.999, {50, 100, 200, 200}},
      {"half jitter, none taken", {ms(100), 2, ms(400), 0.5}, 0, {100, 200, 400, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff backoff(c.policy, [&] { return c.unit; });
    std::vector<long> got;
    for (std::size_t i = 0; i < c.waits.size(); ++i) got.push_back(backoff.next().count());
    EXPECT_EQ(got, c.waits);
    backoff.reset();
    EXPECT_EQ(backoff.next().count(), c.waits.front()) << "a reset starts from the first wait";
  }
  // The backoff's own random source keeps every wait within its bounds.
  Backoff own({ms(100), 2, ms(100), 0.25});
  for (int i = 0; i < 100; ++i) {
    const auto w = own.next();
    EXPECT_GE(w, ms(75));
    EXPECT_LE(w, ms(100));
  }
}

TEST(TaskGroup, WaitJoinsEveryTaskStartedBeforeIt) {
  std::atomic<int> done{0};
  {
    TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(group.start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
      }));
    }
    group.wait();
    EXPECT_EQ(done.load(), 8);
    // Finished tasks are reaped by the next start; the group goes on taking tasks.
    ASSERT_TRUE(group.start([&] { ++done; }));
  }  // and going out of scope waits too
  EXPECT_EQ(done.load(), 9);
}

TEST(CrowdMemory, ReleasesOnceACrowdHasShrunkToAQuarter) {
  int releases = 0;
  CrowdMemory memory(64, [&] { ++releases; });
  // A game's handful coming and going never releases.
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 5; ++i) memory.opened();
    for (int i = 0; i < 5; ++i) memory.closed();
  }
  EXPECT_EQ(releases, 0);
  // A crowd of 400: released when 100 are left, again at 25 (a crowd of 100 shrank), not after.
  for (int i = 0; i < 400; ++i) memory.opened();
  for (int i = 0; i < 299; ++i) memory.closed();
  EXPECT_EQ(releases, 0);
  memory.closed();
  EXPECT_EQ(releases, 1);
  for (int i = 0; i < 75; ++i) memory.closed();
  EXPECT_EQ(releases, 2);
  for (int i = 0; i < 25; ++i) memory.closed();
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(memory.open(), 0u);
  // The next crowd counts from where the last release left it.
  for (int i = 0; i < 64; ++i) memory.opened();
  for (int i = 0; i < 48; ++i) memory.closed();
  EXPECT_EQ(releases, 3);
}

TEST(Random, HexIsLowerCaseAndRandomIsFresh) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexLower(bytes), "000fa5ff");
  unsigned char a[24], b[24];
  ASSERT_TRUE(cryptoRandom(a));
  ASSERT_TRUE(cryptoRandom(b));
  EXPECT_NE(hexLower(a), hexLower(b));
  EXPECT_EQ(hexLower(a).size(), 48u);
}

// The system as the fakes play it: what the full flush (F_FULLFSYNC) and fsync answer, and the
// calls made, in order.
struct FakeSync {
  static inline int fullFlushAnswer = 0;
  static inline int flushAnswer = 0;
  static inline std::string made;
  static SyncCalls calls() {
    made.clear();
    return {
        .fullFlush =
            [](int) {
              made += "full ";
              return fullFlushAnswer;
            },
        .flush =
            [](int) {
              made += "fsync ";
              return flushAnswer;
            },
    };
  }
};

// macOS asks for the full flush and falls back to fsync only where the volume refuses it, never
// after an I/O error; elsewhere fsync alone.
TEST(SyncFile, FullFlushOnDarwinFsyncWhereRefusedAndElsewhere) {
  struct Case {
    const char* what;
    SyncPlan plan;
    int fullFlush;
    int flush;
    const char* made;
    int want;  // 0: flushed, or the error
  };
  const Case cases[] = {
      {"darwin", kDarwinSyncPlan, 0, EIO, "full ", 0},
      {"darwin, ENOTSUP", kDarwinSyncPlan, ENOTSUP, 0, "full fsync ", 0},
      {"darwin, EINVAL", kDarwinSyncPlan, EINVAL, 0, "full fsync ", 0},
      {"darwin, ENOTTY", kDarwinSyncPlan, ENOTTY, 0, "full fsync ", 0},
      {"darwin, refused, then fsync fails", kDarwinSyncPlan, ENOTSUP, EIO, "full fsync ", EIO},
      {"darwin, I/O error", kDarwinSyncPlan, EIO, 0, "full ", EIO},
      {"posix", kPosixSyncPlan, EIO, 0, "fsync ", 0},
      {"posix, I/O error", kPosixSyncPlan, 0, EIO, "fsync ", EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSync::fullFlushAnswer = c.fullFlush;
    FakeSync::flushAnswer = c.flush;
    auto r = syncFile(3, "pack", c.plan, FakeSync::calls());
    EXPECT_EQ(FakeSync::made, c.made);
    if (c.want == 0) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "sync pack: " + std::system_category().message(c.want));
    }
  }
}

}  // namespace
}  // namespace lorn
