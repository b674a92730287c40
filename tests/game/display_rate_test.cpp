// The display refresh query against real X servers: none at all, and Xvfb with RandR modes set
// by xrandr, with and without a window manager, and windows of small client processes.
#include "game/display_rate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "game/display_x11.hpp"
#include "support/runtime.hpp"

extern char** environ;

namespace lorn {
namespace {

using namespace std::chrono_literals;

// Xvfb on a display number it picks itself (-displayfd); DISPLAY points at it while it lives.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-noreset",   "-nolisten",
                                     "tcp",  "-screen",    "0", "1024x768x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start Xvfb (tools/install-deps installs it)");
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("Xvfb did not report its display");
    }
    name = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", name.c_str(), 1);
  }
  ~VirtualDisplay() { stop(); }

  pid_t pid() const { return pid_; }
  std::string name;

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

void run(std::vector<std::string> command) {
  ProcessOptions o;
  o.program = "/usr/bin/" + command.front();
  o.args.assign(command.begin() + 1, command.end());
  o.captureOutput = true;
  std::string output;
  auto result = runProcess(lorn::test::background(), o, &output);
  if (!result) {
    throw std::runtime_error(command.front() + " " + (o.args.empty() ? "" : o.args.front()) + ": " +
                             result.error().message() + ": " + output);
  }
}

// A new mode of the given timings on Xvfb's one output, made current.
void setMode(const std::string& name, const std::string& clockMHz, const std::string& htotal,
             const std::string& vtotal) {
  run({"xrandr", "--newmode", name, clockMHz, "1024", "1048", "1184", htotal, "768", "771", "777",
       vtotal, "-hsync", "+vsync"});
  run({"xrandr", "--addmode", "screen", name});
  run({"xrandr", "--output", "screen", "--mode", name});
}

// A started child that is killed when the test ends.
struct Child {
  std::unique_ptr<Process> process;
  pid_t pid() const { return process->pid(); }
};

Child startWaitingFor(const std::string& program, std::vector<std::string> args,
                      const std::string& ready) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.captureOutput = true;
  auto p = Process::start(lorn::test::background(), o);
  if (!p) throw std::runtime_error(program + ": " + p.error().message());
  const auto end = std::chrono::steady_clock::now() + 15s;
  while ((*p)->output().find(ready) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error(program + " never became ready: " + (*p)->output());
    }
    std::this_thread::sleep_for(20ms);
  }
  return Child{std::move(*p)};
}

Child window(int x, int y, int w, int h, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {std::to_string(x), std::to_string(y), std::to_string(w),
                                   std::to_string(h)};
  args.insert(args.end(), options.begin(), options.end());
  return startWaitingFor(LORN_X_WINDOW_PROBE, args, "ready");
}

// openbox, once it has taken the screen and publishes its stacking list.
Child windowManager() {
  ProcessOptions o;
  o.program = "/usr/bin/openbox";
  o.args = {"--sm-disable"};
  auto p = Process::start(lorn::test::background(), o);
  if (!p) throw std::runtime_error("openbox: " + p.error().message());
  const auto end = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    ProcessOptions probe;
    probe.program = "/usr/bin/xprop";
    probe.args = {"-root", "_NET_CLIENT_LIST_STACKING"};
    probe.captureOutput = true;
    std::string out;
    if (runProcess(lorn::test::background(), probe, &out) &&
        out.find("window id") != std::string::npos)
      break;
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("openbox never started");
    std::this_thread::sleep_for(50ms);
  }
  return Child{std::move(*p)};
}

// An X connection over TCP that reaches the virtual display through a relay which, once the
// client has sent a given number of chunks after the connection setup, either hangs up (the X
// server seems to die in the middle of a query) or stops passing anything on while it keeps the
// connection open (the server seems to hang after it has answered the setup).
enum class Failure { hangUp, stall };

class FailingRelay {
 public:
  FailingRelay(const std::string& display, int chunksBeforeFailure, Failure failure)
      : socketPath_("/tmp/.X11-unix/X" + display.substr(1)),
        chunks_(chunksBeforeFailure),
        failure_(failure) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 40; n < 100; ++n) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<unsigned short>(6000 + n));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        number_ = n;
        break;
      }
    }
    if (number_ < 0 || ::listen(fd_, 8) != 0) throw std::runtime_error("no port for the relay");
    thread_ = std::thread([this] { serve(); });
  }
  ~FailingRelay() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }
  // Chunks the client sent on the last connection, the setup included.
  int chunksSeen() const { return seen_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        relay(client, server);
      ::close(server);
      ::close(client);
    }
  }
  void relay(int client, int server) {
    seen_ = 0;
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 5000) <= 0) return;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return;
        // The first chunk is the connection setup; fail before passing on a later one.
        if (seen_++ > chunks_) {
          if (failure_ == Failure::stall) stall(client);
          return;
        }
        if (::write(server, buf, static_cast<std::size_t>(n)) != n) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0 || ::write(client, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }
  // Holds the connection open, reading and answering nothing, until the client hangs up.
  void stall(int client) {
    while (!stop_) {
      pollfd p{client, 0, 0};
      if (::poll(&p, 1, 100) != 0) return;
    }
  }

  std::string socketPath_;
  int chunks_;
  Failure failure_;
  int fd_ = -1;
  int number_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

TEST(DisplayRate, LostOrStuckConnectionGivesZeroAndLeavesTheProcessRunning) {
  VirtualDisplay x;
  setMode("m75", "78.75", "1312", "800");
  int queryChunks = 0;
  {
    FailingRelay healthy(x.name, 1000, Failure::hangUp);
    ::setenv("DISPLAY", healthy.display().c_str(), 1);
    ASSERT_EQ(displayRate(lorn::test::background(), 0), 75)
        << "the relay itself passes a whole query";
    queryChunks = healthy.chunksSeen();
  }
  ASSERT_GE(queryChunks, 2) << "a query is the setup and at least one batch of requests";
  // The failure falls at every point from the first request after the setup to the last.
  for (Failure failure : {Failure::hangUp, Failure::stall}) {
    for (int chunks = 0; chunks + 1 < queryChunks; ++chunks) {
      SCOPED_TRACE(testing::Message() << (failure == Failure::stall ? "stall" : "hang-up")
                                      << " after chunk " << chunks);
      FailingRelay relay(x.name, chunks, failure);
      ::setenv("DISPLAY", relay.display().c_str(), 1);
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(displayRate(lorn::test::background(), 0), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, kDisplayQueryLimit + 1s);
      if (failure == Failure::hangUp) {
        EXPECT_FALSE(frontmostWindowBounds(::getpid()).has_value());
      }
    }
  }
  ::setenv("DISPLAY", x.name.c_str(), 1);
  EXPECT_EQ(displayRate(lorn::test::background(), 0), 75)
      << "the process and its next query are unharmed";
}

TEST(DisplayRate, StuckServerGivesZeroAfterTheLimit) {
  VirtualDisplay x;
  setMode("m75", "78.75", "1312", "800");
  ASSERT_EQ(displayRate(lorn::test::background(), 0), 75);
  ::kill(x.pid(), SIGSTOP);
  const auto t0 = std::chrono::steady_clock::now();
  const int stuck = displayRate(lorn::test::background(), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(x.pid(), SIGCONT);
  EXPECT_EQ(stuck, 0);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  // The abandoned query finishes on its own once the server moves again, and the next one works.
  EXPECT_EQ(displayRate(lorn::test::background(), 0), 75);
}

TEST(DisplayRate, NoDisplayGivesZeroAtOnce) {
  for (const char* display : {static_cast<const char*>(nullptr), ":4093", "nohost.invalid:0"}) {
    SCOPED_TRACE(display == nullptr ? "unset" : display);
    if (display == nullptr) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display, 1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(displayRate(lorn::test::background(), 0), 0);
    EXPECT_EQ(displayRate(lorn::test::background(), ::getpid()), 0);
    EXPECT_FALSE(frontmostWindowBounds(::getpid()).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  }
}

TEST(DisplayRate, ModesOfTheMainDisplay) {
  VirtualDisplay x;
  // Xvfb's own mode carries no timings: no answer.
  EXPECT_EQ(displayRate(lorn::test::background(), 0), 0);
  struct Case {
    std::string name, clock, htotal, vtotal;
    int hz;
  };
  const std::vector<Case> cases = {
      {"m75", "78.75", "1312", "800", 75},        // 75.03 Hz
      {"m5994", "64.93", "1344", "806", 60},      // 59.94 Hz
      {"m745", "78.1952", "1312", "800", 75},     // 74.5 Hz exactly: halves go up
      {"m7449", "78.184704", "1312", "800", 74},  // 74.49 Hz
      {"m120", "130.2528", "1312", "826", 120},   // 120.02 Hz
  };
  const pid_t windowless = ::getpid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setMode(c.name, c.clock, c.htotal, c.vtotal);
    EXPECT_EQ(displayRate(lorn::test::background(), 0), c.hz);
    EXPECT_EQ(displayRate(lorn::test::background(), -1), c.hz)
        << "below 0 asks for the main display too";
    EXPECT_EQ(displayRate(lorn::test::background(), windowless), c.hz)
        << "a process without a window gets the main display";
  }
}

// The frontmost ordinary window of a process, found by its _NET_WM_PID, with no window manager
// (the root's children in stacking order) and under openbox (its stacking list, frames around
// the clients).
void windowLookup(bool managed) {
  VirtualDisplay x;
  std::unique_ptr<Child> wm;
  if (managed) wm = std::make_unique<Child>(windowManager());
  // Positions under a manager move by its decoration; sizes stay.
  auto near = [managed](const DisplayRect& r, const DisplayRect& want) {
    const long slack = managed ? 64 : 0;
    return r.width == want.width && r.height == want.height && std::labs(r.x - want.x) <= slack &&
           std::labs(r.y - want.y) <= slack;
  };

  // A window manager places and stacks windows when it gets round to it: wait for the answer to
  // settle. A wrong window never becomes the right one, so the wait hides no fault.
  auto settlesAt = [&](pid_t pid, const DisplayRect& want) {
    std::optional<DisplayRect> found;
    const auto end = std::chrono::steady_clock::now() + 5s;
    do {
      found = frontmostWindowBounds(pid);
      if (found && near(*found, want)) return testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    if (!found) return testing::AssertionFailure() << "no window found";
    return testing::AssertionFailure()
           << found->x << "," << found->y << " " << found->width << "x" << found->height;
  };

  Child first = window(100, 80, 300, 200);
  EXPECT_TRUE(settlesAt(first.pid(), {100, 80, 300, 200}));

  // A second window of the same process, mapped later and so in front, is the one measured.
  Child second = window(400, 300, 320, 240, {"pid=" + std::to_string(first.pid())});
  EXPECT_TRUE(settlesAt(first.pid(), {400, 300, 320, 240}));

  // Windows that do not count: a dock, an override-redirect popup, an unmapped window, one
  // without a pid; and another process's window is never taken.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"dock"}, {"override"}, {"unmapped"}, {"nopid"}}) {
    SCOPED_TRACE(options.front());
    Child other = window(10, 10, 200, 100, options);
    EXPECT_FALSE(frontmostWindowBounds(other.pid()).has_value());
  }
  EXPECT_FALSE(frontmostWindowBounds(::getpid()).has_value());

  // The whole query on the window's process gives its display's rate.
  setMode("w60", "65.00", "1344", "806");
  EXPECT_EQ(displayRate(lorn::test::background(), first.pid()), 60);
}

TEST(DisplayRate, WindowLookupWithoutWindowManager) { windowLookup(false); }
TEST(DisplayRate, WindowLookupUnderOpenbox) { windowLookup(true); }

}  // namespace
}  // namespace lorn
