#include "base/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/file_handle.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat ('R', 'S', 'T' stopped, 'Z' zombie), 0 when gone.
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || line.size() <= close + 2) return 0;
  return line[close + 2];
}

// Gone or a zombie waiting for whoever inherited it.
bool alive(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    const char state = stateOf(pid);
    if (state == 0 || state == 'Z') return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Polls until the process is in the state, for at most about two seconds.
bool reachesState(pid_t pid, char wanted) {
  for (int i = 0; i < 200; ++i) {
    if (stateOf(pid) == wanted) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

ProcessOptions sh(std::string script, bool capture = true, bool group = false) {
  return ProcessOptions{.program = "/bin/sh",
                        .args = {"-c", std::move(script)},
                        .captureOutput = capture,
                        .ownProcessGroup = group};
}

TEST(Process, ExitStatusAndOutputInWriteOrder) {
  std::string out;
  auto r = runProcess(lorn::test::background(), sh("echo one; echo two >&2; printf three; exit 3"),
                      &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::exit);
  EXPECT_EQ(r.error().message(), "exit status 3");
  EXPECT_EQ(out, "one\ntwo\nthree");
  EXPECT_TRUE(runProcess(lorn::test::background(), sh("exit 0")));
}

TEST(Process, StandardErrorCanBeLeftOut) {
  std::string out;
  auto o = sh("echo warning >&2; echo 60; echo late warning >&2");
  o.captureErrors = false;
  ASSERT_TRUE(runProcess(lorn::test::background(), std::move(o), &out));
  EXPECT_EQ(out, "60\n");
}

TEST(Process, StandardInputIsTheNullDevice) {
  std::string out;
  ASSERT_TRUE(runProcess(lorn::test::background(), sh("cat; echo end"), &out));
  EXPECT_EQ(out, "end\n");
}

TEST(Process, MissingProgramKeepsTheSystemError) {
  auto r =
      runProcess(lorn::test::background(), ProcessOptions{.program = "/nonexistent/window-host"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(r.error().kind(), ErrorKind::system);
  EXPECT_NE(r.error().message().find("/nonexistent/window-host"), std::string::npos);
}

TEST(Process, SignalIsReported) {
  auto r = runProcess(lorn::test::background(), sh("kill -TERM $$"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::exit);
  EXPECT_EQ(r.error().message(), "signal: terminated");
}

TEST(Process, ContextEndKillsTheWholeGroupPromptly) {
  // The child starts a helper that inherits the output pipe and would outlive it.
  auto [ctx, cancel] = lorn::test::background().withCancel();
  auto proc = Process::start(ctx, sh("sleep 300 & echo $! ; wait", true, true));
  ASSERT_TRUE(proc);
  pid_t leader = (*proc)->pid();
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto r = (*proc)->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::exit);
  EXPECT_EQ(r.error().message(), "signal: killed");
  pid_t helper = std::stoi((*proc)->output());
  EXPECT_FALSE(alive(helper)) << "helper " << helper << " of " << leader << " survived";
}

TEST(Process, OutputCollectionIsBoundedWhenAHelperHoldsThePipe) {
  // The leader exits at once, its helper keeps the pipe open for minutes.
  ProcessOptions options = sh("sleep 300 & echo started", true, true);
  options.outputGrace = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto proc = Process::start(lorn::test::background(), options);
  ASSERT_TRUE(proc);
  EXPECT_TRUE((*proc)->wait());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ((*proc)->output(), "started\n");
  ::kill(-(*proc)->pid(), SIGKILL);
}

// The first size bytes of "1\n2\n3\n...", as `seq 1 2000000 | head -c size` writes them.
std::string numbers(std::size_t size) {
  std::string out;
  for (int n = 1; out.size() < size; ++n) out += std::to_string(n) + "\n";
  out.resize(size);
  return out;
}

// With a bound the first and the last bytes are kept and the middle is said in a count; the whole
// output is read all the same (the child finishes and exits 0 rather than blocking on the pipe).
TEST(Process, OutputKeepsItsEndsWithinTheBound) {
  constexpr std::size_t k32KiB = 32 * 1024;
  struct Case {
    std::size_t keep, size;
    std::string left;  // the count in the marker, empty: no marker
  } cases[] = {
      {k32KiB, 10 * 1024 * 1024, "10420224"},
      {k32KiB, 2 * k32KiB + 1, "1"},
      {k32KiB, 2 * k32KiB, ""},
      {k32KiB, 100, ""},
      {0, 200 * 1024, ""},  // no bound: everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keep << ", size " << c.size);
    auto o = sh("seq 1 2000000 | head -c " + std::to_string(c.size));
    o.outputKeep = c.keep;
    std::string out;
    ASSERT_TRUE(runProcess(lorn::test::background(), std::move(o), &out));
    const std::string all = numbers(c.size);
    if (c.left.empty()) {
      EXPECT_TRUE(out == all) << out.size() << " bytes instead of " << all.size();
    } else {
      EXPECT_TRUE(out == all.substr(0, c.keep) + "\n[... " + c.left + " bytes left out ...]\n" +
                             all.substr(all.size() - c.keep))
          << out.size() << " bytes:\n"
          << out.substr(c.keep - 20, 80);
    }
  }
}

// A loopback listener as a library leaves it: without close-on-exec, as Asio opens its sockets.
FileHandle inheritableListener(unsigned short port = 0) {
  FileHandle fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return FileHandle();
  }
  return fd;
}

unsigned short portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Whatever the launcher holds open without close-on-exec (a library's sockets, a pipe, what its
// own parent left it), its children get the three standard streams and nothing else.
TEST(Process, ChildGetsOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle pipeRead(fds[0]), pipeWrite(fds[1]);
  FileHandle listener = inheritableListener();
  ASSERT_TRUE(listener);
  for (int fd : {pipeRead.get(), pipeWrite.get(), listener.get()})
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the fixture must leak descriptor " << fd;

  char dir[] = "/tmp/lorn-process-fd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  struct Case {
    const char* name;
    bool capture, captureErrors;
  } cases[] = {
      {"null device streams", false, true},
      {"captured output and errors", true, true},
      {"captured output, errors to the null device", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listing = std::string(dir) + "/listing";
    // ls reads the shell's table from outside, so its own directory descriptor is not in it; the
    // shell's standard output goes to the file for good first, as a redirection of ls alone would
    // park the shell's own in a descriptor of its choosing meanwhile.
    ProcessOptions o{.program = "/bin/sh",
                     .args = {"-c", "exec >\"$1\"; ls /proc/$$/fd; exit 0", "sh", listing},
                     .captureOutput = c.capture,
                     .captureErrors = c.captureErrors};
    ASSERT_TRUE(runProcess(lorn::test::background(), o));
    std::ifstream in(listing);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "0\n1\n2\n");
  }
  std::filesystem::remove_all(dir);
}

// A child that outlives its use (a projector's background helper) must not hold the launcher's
// listener: the next listen on that port would fail with "address already in use".
TEST(Process, ChildDoesNotKeepTheLaunchersPortBusy) {
  FileHandle listener = inheritableListener();
  ASSERT_TRUE(listener);
  const unsigned short port = portOf(listener.get());
  auto [ctx, cancel] = lorn::test::background().withCancel();
  auto proc = Process::start(ctx, ProcessOptions{.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(proc);
  listener.reset();
  FileHandle again = inheritableListener(port);
  EXPECT_TRUE(again) << "port " << port << ": " << std::strerror(errno);
  cancel();
  EXPECT_FALSE((*proc)->wait());
}

// wait() on a thread of its own, given a few seconds; a wait that hangs fails the test instead of
// blocking it, once the child is killed from outside so that the thread can end.
Result<void> waitBounded(Process& proc) {
  auto waited = std::async(std::launch::async, [&proc] { return proc.wait(); });
  if (waited.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "wait() did not return";
    ::kill(proc.pid(), SIGKILL);
  }
  return waited.get();
}

// A stopped child has not ended: wait() goes on waiting through the stop and the continue, and
// a context that ends meanwhile kills it and ends the wait (the kill must get past whatever
// wait() holds while the child is stopped).
TEST(Process, AStoppedChildIsWaitedForUntilItEnds) {
  struct Case {
    const char* name;
    bool cancel;  // else continued with SIGCONT
    const char* result;
  } cases[] = {
      {"continued, then exits", false, "exit status 7"},
      {"context ends while stopped", true, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = lorn::test::background().withCancel();
    auto proc = Process::start(ctx, sh("kill -STOP $$; exit 7"));
    ASSERT_TRUE(proc);
    const pid_t pid = (*proc)->pid();
    ASSERT_TRUE(reachesState(pid, 'T')) << "the child never stopped";
    std::thread later([&, pid] {
      std::this_thread::sleep_for(300ms);  // wait() is waiting on the stopped child by now
      if (c.cancel) {
        cancel();
      } else {
        ::kill(pid, SIGCONT);
      }
    });
    auto r = waitBounded(**proc);
    later.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::exit);
    EXPECT_EQ(r.error().message(), c.result);
  }
}

TEST(Process, EndedContextStartsNothing) {
  auto [ctx, cancel] = lorn::test::background().withCancel();
  cancel();
  EXPECT_FALSE(Process::start(ctx, sh("exit 0")));
}

}  // namespace
}  // namespace lorn
