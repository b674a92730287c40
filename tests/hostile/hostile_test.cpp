// Hostile local clients, origins and game servers against the built launcher. Each case is one
// way in which a process on the same machine, or a server the launcher talks to, can try to crash
// it, bloat it or pin it. After each case the launcher must still run, answer its page and have
// stayed within a memory bound. The cases of a group share one launcher (and one game where they
// need it); a case that brought the launcher down leaves the next one a fresh launcher, so that
// every case speaks for itself.
//
// The game server is nginx (tools/game-server/run). Where a server has to misbehave, a test peer
// stands in for it at 127.0.0.3 on the fixed port: the launcher runs in a mount namespace of its
// own whose hosts file names 127.0.0.3 before the game server's address, so whatever the peers do
// not answer still reaches nginx.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file_handle.hpp"
#include "base/process.hpp"
#include "game_server.hpp"
#include "lorn/config.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/tls_origin.hpp"

namespace lorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Growth of the launcher's resident size that any one case may cause. The launcher is built with
// this program's flags; a sanitizer's shadow memory and bookkeeping multiply what each connection
// costs (ThreadSanitizer: 55 MB grew to 139 MB in the descriptor case, 4 MB in a plain build),
// while what these cases guard against grows without any bound.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryBoundKb = 4 * 64 * 1024;
#else
constexpr long kMemoryBoundKb = 64 * 1024;
#endif
// What one idle tunnel may add to the resident size: its sockets, TLS connection and tasks. A
// sanitizer's shadow of many small allocations costs several times their size (ThreadSanitizer:
// 250 kB a tunnel against 35 kB in a plain build).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kIdleTunnelBoundKb = 8 * 48;
#else
constexpr long kIdleTunnelBoundKb = 48;
#endif
// How long the launcher may take to stop once its window has closed.
constexpr auto kShutdownDeadline = 2s;
// Where the test peers listen when a server has to misbehave.
constexpr const char* kPeerAddress = "127.0.0.3";
constexpr unsigned short kGamePorts[] = {config::tunnelPortA, config::tunnelPortB,
                                         config::assetPort};

template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// ---------------------------------------------------------------------------------------------
// What /proc tells about a process.

std::string procPath(pid_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

// Resident size now and its peak, in kB (VmRSS, VmHWM).
struct Memory {
  long rss = 0;
  long peak = 0;
};

Memory memoryOf(pid_t pid) {
  std::ifstream in(procPath(pid, "status"));
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) m.peak = std::stol(line.substr(6));
  }
  return m;
}

// Starts the peak over at the present size, so that the peak read after a case is that case's.
void resetPeak(pid_t pid) {
  std::ofstream out(procPath(pid, "clear_refs"));
  out << "5";
  out.flush();
  if (!out.good()) ADD_FAILURE() << "cannot reset the peak resident size of " << pid;
}

// Whether the process exists and has not ended: a child that ended stays a zombie until reaped.
bool running(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::size_t descriptorCount(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(procPath(pid, "fd"), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The sockets a process holds, as their "socket:[inode]" names.
std::set<std::string> socketsOf(pid_t pid) {
  std::set<std::string> found;
  std::error_code ec;
  auto it = fs::directory_iterator(procPath(pid, "fd"), ec);
  if (ec) ADD_FAILURE() << "cannot read " << procPath(pid, "fd") << ": " << ec.message();
  for (; !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (target.starts_with("socket:")) found.insert(target);
  }
  return found;
}

pid_t readPid(const fs::path& file) {
  std::string text = e2e::readFile(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// ---------------------------------------------------------------------------------------------
// Sockets of the test's own.

sockaddr_in endpoint(const std::string& address, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

FileHandle listenOn(const std::string& address, unsigned short port) {
  FileHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = endpoint(address, port);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.get(), 128) != 0) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  return s;
}

// A connection that is only connected: no request yet. Invalid when the connect failed.
FileHandle connectTo(unsigned short port) {
  FileHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = e2e::loopback(port);
  if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return FileHandle();
  }
  return s;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the peer has closed the connection (end of stream or reset) within the time; whatever
// arrives before is dropped.
bool peerClosed(int fd, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 0L))) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// A fixed address and port where the launcher expects the game server, passed on byte for byte
// to a test peer that listens on a port of the system's choice on 127.0.0.1.
class Relay {
 public:
  Relay(const std::string& address, unsigned short port, unsigned short to)
      : listener_(listenOn(address, port)), to_(to) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      FileHandle in(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!in) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      FileHandle out = connectTo(to_);
      if (!out) continue;
      std::lock_guard lock(mu_);
      open_.push_back(in.get());
      open_.push_back(out.get());
      workers_.emplace_back([this, a = std::move(in), b = std::move(out)]() mutable {
        carry(std::move(a), std::move(b));
      });
    }
  }

  // Both directions until both have ended; the end of one is passed on as a half close, a reset
  // or a side that takes nothing more ends both.
  void carry(FileHandle a, FileHandle b) {
    const int fds[2] = {a.get(), b.get()};
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    char buf[65536];
    int reading = 2;
    while (reading > 0 && ::poll(p, 2, -1) > 0) {
      for (int i = 0; i < 2 && reading > 0; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && sendAll(fds[1 - i], std::string_view(buf, static_cast<std::size_t>(n)))) {
          continue;
        }
        if (n != 0) {
          reading = 0;
          break;
        }
        ::shutdown(fds[1 - i], SHUT_WR);
        p[i].fd = -1;
        --reading;
      }
    }
    std::lock_guard lock(mu_);
    std::erase(open_, fds[0]);
    std::erase(open_, fds[1]);
  }

  FileHandle listener_;
  unsigned short to_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// A plain HTTP port that must never be used: it counts the connections it gets, keeps what the
// last one sent, and closes each.
class PlainPort {
 public:
  PlainPort(const std::string& address, unsigned short port) : listener_(listenOn(address, port)) {
    thread_ = std::thread([this] {
      for (;;) {
        FileHandle c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        ++connections_;
        pollfd p{c.get(), POLLIN, 0};
        char buf[4096];
        ssize_t n = ::poll(&p, 1, 1000) > 0 ? ::recv(c.get(), buf, sizeof buf, 0) : 0;
        std::lock_guard lock(mu_);
        if (n > 0) last_.assign(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~PlainPort() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int connections() const { return connections_; }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  FileHandle listener_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string last_;
};

// ---------------------------------------------------------------------------------------------
// The launcher in panel mode, with stand-ins beside it for the window host and the projector.
// Each stand-in writes its process id and then waits on a named pipe: opening the pipe for
// writing and closing it again is the user closing the window or the game.

const char* const kWindowHost =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "echo $$ > \"$d/window.pid\"\n"
    "echo \"$1\" > \"$d/address.new\" && mv \"$d/address.new\" \"$d/address\"\n"
    "read -r _ < \"$d/close-window\"\n"
    "exit 0\n";

// With a file "leave-child" beside it, the projector leaves a process of its own behind, as a
// projector with a crash reporter or a helper does.
const char* const kProjector =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "if [ -e \"$d/leave-child\" ]; then sleep 60 & echo $! > \"$d/leftover.pid\"; fi\n"
    "echo $$ > \"$d/projector.pid\"\n"
    "read -r _ < \"$d/end-game\"\n"
    "exit 0\n";

// Opens a stand-in's pipe for writing and closes it: the stand-in's read ends. False when no
// stand-in waits on it within the time.
bool release(const fs::path& pipe, std::chrono::milliseconds limit = 5s) {
  return waitUntil(
      [&] {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      limit);
}

struct LaunchOptions {
  int descriptorLimit = 0;  // the launcher's RLIMIT_NOFILE; 0: this program's
  bool peersFirst = false;  // the game host resolves to the test peers first, then to nginx
  bool operator==(const LaunchOptions&) const = default;
};

class Launcher {
 public:
  Launcher(const fs::path& dir, LaunchOptions options) : dir_(dir), options_(options) {
    for (const char* f : {"address", "window.pid", "projector.pid", "close-window", "end-game"}) {
      fs::remove(dir / f);
    }
    for (const char* f : {"close-window", "end-game"}) {
      if (::mkfifo((dir / f).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    std::vector<std::string> args = {"HOME=" + (dir / "home").string(),
                                     "XDG_CACHE_HOME=" + (dir / "home" / ".cache").string()};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in a quarantine of 256 MB, so the launcher's resident
    // size would count what its connections allocated and freed (every handshake, every header
    // buffer), not what they hold, and the memory bounds would measure the quarantine. A small
    // one still catches a use soon after a free.
    const char* asan = std::getenv("ASAN_OPTIONS");
    args.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                   "quarantine_size_mb=16");
#endif
    if (options.descriptorLimit > 0) {
      const std::string n = std::to_string(options.descriptorLimit);
      args.insert(args.end(), {"prlimit", "--nofile=" + n + ":" + n, "--"});
    }
    if (options.peersFirst) {
      // Names resolve in the order the file lists them, so the peers' line goes first.
      const std::string hosts = (dir / "hosts").string();
      std::ofstream(hosts) << "127.0.0.1 localhost\n"
                           << kPeerAddress << " " << config::gameHost << "\n"
                           << e2e::serverPath("LORN_GAME_ADDRESS").string() << " "
                           << config::gameHost << "\n";
      args.insert(args.end(), {"unshare", "--mount", "--", "/bin/sh", "-c",
                               "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts});
    }
    args.push_back((dir / "launcher").string());
    // The context lives as long as this object: a cancel function alone no longer reaches a
    // context whose last holder has gone.
    life_ = lorn::test::background().withCancel();
    auto started = Process::start(
        life_.context(),
        ProcessOptions{.program = "/usr/bin/env", .args = args, .captureOutput = true});
    if (!started)
      throw std::runtime_error("cannot start the launcher: " + started.error().message());
    process_ = std::move(*started);
    if (!waitUntil([&] { return fs::exists(dir / "address") || !running(pid()); }, 20s) ||
        !fs::exists(dir / "address")) {
      throw std::runtime_error("the launcher showed no page: " + finish());
    }
    std::string address = e2e::readFile(dir / "address");
    while (!address.empty() && address.back() == '\n') address.pop_back();
    // http://127.0.0.1:PORT/<48 hex>/
    const auto hostStart = address.find("//") + 2;
    const auto slash = address.find('/', hostStart);
    host = address.substr(hostStart, slash - hostStart);
    port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
    prefix = address.substr(slash);
    origin = address.substr(0, slash);
  }

  ~Launcher() {
    // Window host and projector leave when released; the launcher, if still there, is killed.
    release(dir_ / "end-game", 0ms);
    release(dir_ / "close-window", 0ms);
    if (process_) finish();
  }

  pid_t pid() const { return process_ ? process_->pid() : 0; }
  bool alive() const { return process_ && running(pid()); }
  const LaunchOptions& options() const { return options_; }

  // One request to the page on a fresh connection; throws when nothing answers.
  test::Response get(const std::string& rest) {
    return test::request(port, "GET", prefix + rest, host);
  }
  // "state", or an empty text when the page does not answer.
  std::string state() {
    try {
      auto r = get("state");
      return r.status == 200 ? r.body : "";
    } catch (const std::exception&) {
      return "";
    }
  }
  bool stateHas(std::initializer_list<std::string_view> parts) {
    const std::string s = state();
    if (s.empty()) return false;
    for (auto p : parts) {
      if (s.find(p) == std::string::npos) return false;
    }
    return true;
  }
  // A command as the page's own script sends it.
  int command(const std::string& name) {
    return test::request(port, "POST", prefix + name, host,
                         "Origin: " + origin + "\r\nX-Merva-Launcher: 1\r\n")
        .status;
  }

  // The user closes the window.
  bool closeWindow() { return release(dir_ / "close-window"); }

  // Kills the launcher if it still runs, reaps it, and returns how it ended with its output.
  std::string finish() {
    if (!process_) return result_;
    life_.cancel();
    auto r = process_->wait();
    result_ = (r ? std::string("exit status 0") : r.error().message()) +
              "; output: " + process_->output();
    process_.reset();
    return result_;
  }
  // Waits for the launcher to end by itself: its wait result, or nullopt when it still ran.
  std::optional<std::string> waitExit(std::chrono::milliseconds limit) {
    if (!waitUntil([&] { return !alive(); }, limit, 5ms)) return std::nullopt;
    auto r = process_->wait();
    result_ = r ? "" : r.error().message();
    process_.reset();
    return result_;
  }

  std::string host, prefix, origin;
  unsigned short port = 0;

 private:
  fs::path dir_;
  LaunchOptions options_;
  ContextScope life_;
  std::unique_ptr<Process> process_;
  std::string result_;
};

// ---------------------------------------------------------------------------------------------
// The cases.

enum class Group { panel, game, descriptors, shutdown, release };

class Stage;

struct Case {
  std::string attack;  // what kind of attack the case is
  std::string name;
  Group group;
  std::function<void(Stage&)> run;
  LaunchOptions launch{};
  bool game = false;          // needs a game running
  bool fresh = false;         // needs a launcher (and a cache) that has done nothing yet
  bool endsLauncher = false;  // ends the launcher itself: nothing is left to check afterwards
  std::function<void(Stage&)> setUp{};  // before the launcher that the case gets is started
};

std::string headerOf(std::size_t size) { return std::string(size, 'a'); }

// Sends a request head and then filler for as long as the launcher takes it, watching its
// resident size.
struct Flood {
  std::uint64_t sent = 0;
  bool closed = false;  // the launcher ended the connection
  std::string why;      // why the sending stopped
};

Flood flood(unsigned short port, const std::string& head, pid_t pid, long baseKb,
            std::uint64_t cap) {
  Flood f;
  FileHandle s = connectTo(port);
  if (!s || !sendAll(s.get(), head)) {
    f.why = "cannot send the head";
    return f;
  }
  const std::string filler(64 * 1024, 'a');
  std::uint64_t checked = 0;
  while (f.sent < cap) {
    pollfd p{s.get(), POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      f.why = "the launcher stopped reading but kept the connection";
      f.closed = peerClosed(s.get(), 2s);
      return f;
    }
    const ssize_t n = ::send(s.get(), filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      f.closed = true;
      f.why = "the launcher closed the connection";
      return f;
    }
    f.sent += static_cast<std::uint64_t>(n);
    if (f.sent - checked >= (1 << 20)) {
      checked = f.sent;
      const Memory m = memoryOf(pid);
      if (m.rss - baseKb > kMemoryBoundKb) {
        f.why = "the launcher grew by " + std::to_string((m.rss - baseKb) / 1024) + " MB";
        return f;
      }
    }
  }
  f.why = "everything was taken";
  f.closed = peerClosed(s.get(), 2s);
  return f;
}

// What a group shares: the folder with the launcher's link and stand-ins, the launcher, and the
// test peers that stand in for misbehaving servers.
class Stage {
 public:
  explicit Stage(Group group) : group(group) {
    dir = e2e::launcherFolder(LORN_LAUNCHER_BINARY);
    for (auto [name, text] :
         {std::pair{"lorn-merva", kWindowHost}, std::pair{"flashplayerdebugger", kProjector}}) {
      std::ofstream(dir / name) << text;
      fs::permissions(dir / name, fs::perms::owner_all);
    }
    const fs::path certs = e2e::serverPath("LORN_GAME_SERVER_DIR") / "certs";
    if (group == Group::game || group == Group::descriptors || group == Group::release) {
      const std::string release = e2e::publishRelease();
      packName = release.substr(0, release.find(' ')) + ".pack";
    }
    if (group == Group::game) {
      // The asset origin's stand-in; requests it is not told about go to nothing.
      origin = std::make_unique<test::TlsOrigin>(
          certs / "game.pem", certs / "game.key",
          [this](test::SslStream& s, const test::OriginRequest& r) {
            test::OriginBehaviour b;
            {
              std::lock_guard lock(mu);
              b = originBehaviour;
            }
            return b ? b(s, r) : false;
          });
      originRelay = std::make_unique<Relay>(kPeerAddress, config::assetPort, origin->port());
    }
    if (group == Group::release) {
      // The release base's stand-in: the release folder as nginx would serve it, except for one
      // file that has moved to plain HTTP on the same host.
      release = std::make_unique<test::TlsOrigin>(
          certs / "game.pem", certs / "game.key",
          [this](test::SslStream& s, const test::OriginRequest& r) {
            std::string moved;
            int status;
            {
              std::lock_guard lock(mu);
              moved = movedPath;
              status = movedStatus;
            }
            const std::string path = r.target.substr(0, r.target.find('?'));
            if (path == moved) {
              return test::sendAll(
                  s, "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: http://" +
                         std::string(config::gameHost) + path + "\r\nContent-Length: 0\r\n\r\n");
            }
            const fs::path file = e2e::releaseDir() / path.substr(std::string("/launcher/").size());
            if (!path.starts_with("/launcher/") || !fs::is_regular_file(file)) {
              return test::sendAll(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            }
            const std::string body = e2e::readFile(file);
            return test::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
          });
      releaseRelay = std::make_unique<Relay>(kPeerAddress, 443, release->port());
      plain = std::make_unique<PlainPort>(kPeerAddress, 80);
    }
  }

  ~Stage() {
    launcher.reset();
    // The peers' threads call back into this stage: they end before its members do.
    plain.reset();
    releaseRelay.reset();
    release.reset();
    originRelay.reset();
    origin.reset();
    // The projector's leftover process, if a case made one (the stage's own child's child).
    if (pid_t leftover = readPid(dir / "leftover.pid"); leftover > 0) ::kill(leftover, SIGKILL);
  }

  // A launcher (and a game) as the case needs; false, with a failure, when there is none.
  bool prepare(const Case& c) {
    if (!launcher || !launcher->alive() || launcher->options() != c.launch || c.fresh) {
      if (launcher && !launcher->alive()) {
        // A launcher that died is reported by the case that killed it; here it only goes.
        launcher->finish();
      }
      launcher.reset();
      gameRunning = false;
      if (c.fresh) fs::remove_all(dir / "home" / ".cache");
      try {
        launcher = std::make_unique<Launcher>(dir, c.launch);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return false;
      }
    }
    if (c.game && !gameRunning) {
      if (!startGame()) return false;
    }
    return true;
  }

  // Waits for the page to offer Play, presses it, and waits for the projector.
  bool startGame() {
    fs::remove(dir / "projector.pid");
    if (!waitUntil(
            [&] {
              return launcher->stateHas({R"("phase":"ready")", R"("connection":"online")"});
            },
            30s)) {
      ADD_FAILURE() << "the page never offered Play: " << launcher->state();
      return false;
    }
    const int pressed = launcher->command("play");
    if (pressed != 202) {
      ADD_FAILURE() << "Play answered " << pressed;
      return false;
    }
    if (!waitUntil(
            [&] {
              return launcher->stateHas({R"("phase":"running")"}) &&
                     fs::exists(dir / "projector.pid");
            },
            30s)) {
      ADD_FAILURE() << "the game did not start: " << launcher->state();
      return false;
    }
    gameRunning = true;
    return true;
  }

  void originDoes(test::OriginBehaviour b) {
    std::lock_guard lock(mu);
    originBehaviour = std::move(b);
  }

  void moveToPlainHttp(const std::string& path, int status) {
    std::lock_guard lock(mu);
    movedPath = path;
    movedStatus = status;
  }

  // After a case: still running, the page answers, memory within bounds, the game's ports open.
  void checkSurvived(long baseKb) {
    if (!launcher->alive()) {
      ADD_FAILURE() << "the launcher died: " << launcher->finish();
      return;
    }
    const Memory m = memoryOf(launcher->pid());
    EXPECT_LT(m.peak - baseKb, kMemoryBoundKb)
        << "the launcher's resident size peaked at " << m.peak / 1024 << " MB, from "
        << baseKb / 1024 << " MB";
    EXPECT_NE(launcher->state().find(R"("phase")"), std::string::npos) << "the page did not answer";
    if (gameRunning) {
      for (unsigned short p : kGamePorts) EXPECT_TRUE(e2e::accepting(p)) << "game port " << p;
    }
  }

  Group group;
  fs::path dir;
  std::string packName;
  std::unique_ptr<Launcher> launcher;
  bool gameRunning = false;

  std::unique_ptr<test::TlsOrigin> origin;
  std::unique_ptr<Relay> originRelay;
  std::unique_ptr<test::TlsOrigin> release;
  std::unique_ptr<Relay> releaseRelay;
  std::unique_ptr<PlainPort> plain;

 private:
  std::mutex mu;
  test::OriginBehaviour originBehaviour;
  std::string movedPath;
  int movedStatus = 301;
};

// One request on a fresh connection to a local port, expecting an answer of the given status
// or a closed connection, never anything else.
void expectRefusedOrClosed(unsigned short port, const std::string& request, int status) {
  test::Connection c(port);
  try {
    c.send(request);
  } catch (const std::exception&) {
    // Refused before all of it was sent; the answer may still be there to read.
  }
  try {
    auto r = c.readResponse(false, 5s);
    EXPECT_EQ(r.status, status) << r.body;
  } catch (const std::exception& e) {
    // Closed without an answer: acceptable, as long as the launcher lives on.
    EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
  }
}

// A request on the page whose body hides a second request; the second must never be answered.
void hiddenRequest(Stage& s, const std::string& transferEncoding) {
  auto& l = *s.launcher;
  test::Connection c(l.port);
  c.send("POST " + l.prefix + "play HTTP/1.1\r\nHost: " + l.host +
         "\r\nTransfer-Encoding: " + transferEncoding + "\r\n\r\nGET " + l.prefix +
         "state HTTP/1.1\r\nHost: " + l.host + "\r\n\r\n");
  try {
    auto first = c.readResponse(false, 5s);
    EXPECT_EQ(first.status, 400) << first.body;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no answer: " << e.what();
  }
  try {
    auto hidden = c.readResponse(false, 2s);
    ADD_FAILURE() << "the request hidden in the body was answered: " << hidden.status << " "
                  << hidden.body;
  } catch (const std::exception&) {
  }
  EXPECT_EQ(c.pending().find("HTTP/1.1"), std::string::npos) << c.pending();
}

// Holds many connections that each sent one request with a large header and read its answer.
struct IdleCrowd {
  std::vector<FileHandle> held;
  Clock::time_point lastAnswer;
};

IdleCrowd idleCrowd(Launcher& l, int count, std::size_t headerBytes, bool readAnswers) {
  IdleCrowd crowd;
  const std::string request = "GET " + l.prefix + "state HTTP/1.1\r\nHost: " + l.host +
                              "\r\nX-Pad: " + headerOf(headerBytes) + "\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    FileHandle s = connectTo(l.port);
    if (!s || !sendAll(s.get(), request)) break;
    if (readAnswers) {
      // The answer is small: one read holds it, or the server has ended the connection.
      pollfd p{s.get(), POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 5000) > 0) (void)::recv(s.get(), buf, sizeof buf, 0);
    }
    crowd.held.push_back(std::move(s));
  }
  crowd.lastAnswer = Clock::now();
  return crowd;
}

void raiseOwnDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// A plain HTTP request through a game port; the status, or 0 without an answer in time.
int throughGamePort(unsigned short port, const std::string& path) {
  try {
    test::Connection c(port);
    c.send("GET " + path + " HTTP/1.1\r\nHost: " + std::string(config::gameHost) + ":" +
           std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    return c.readResponse(false, 5s).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// The stand-ins' sockets that are the launcher's own.
std::vector<std::string> sharedSockets(pid_t launcher, pid_t child) {
  const auto own = socketsOf(launcher);
  const auto held = socketsOf(child);
  std::vector<std::string> shared;
  std::set_intersection(own.begin(), own.end(), held.begin(), held.end(),
                        std::back_inserter(shared));
  return shared;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// A client sends the start of a request and stalls; the user closes the window meanwhile. The
// launcher must be gone within the deadline, and exit as after any closed window.
void stallThenCloseWindow(Launcher& l, const std::string& start) {
  test::Connection c(l.port);
  c.send(start);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(l.closeWindow());
  const auto closed = Clock::now();
  auto exited = l.waitExit(kShutdownDeadline + 1500ms);
  ASSERT_TRUE(exited.has_value())
      << "still running "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()
      << " ms after the window closed";
  EXPECT_EQ(*exited, "");
}

// The release base answers for one file with a redirect to plain HTTP on the same host; a fresh
// launcher's update run must end in "failed" without a byte fetched over plain HTTP. An empty
// name stands for the release's pack.
Case releaseMovedToPlainHttp(const std::string& name, int status) {
  auto plainBefore = std::make_shared<int>(0);
  return Case{
      .attack = "downgrade to plain HTTP",
      .name =
          (name.empty() ? "pack" : name) + " moved to plain HTTP (" + std::to_string(status) + ")",
      .group = Group::release,
      .run =
          [plainBefore](Stage& s) {
            auto& l = *s.launcher;
            EXPECT_TRUE(waitUntil(
                [&] {
                  return !l.stateHas({R"("phase":"checking")"}) &&
                         !l.stateHas({R"("phase":"downloading")"});
                },
                30s));
            EXPECT_TRUE(l.stateHas({R"("phase":"failed")"})) << l.state();
            EXPECT_EQ(s.plain->connections(), *plainBefore)
                << "fetched over plain HTTP: " << s.plain->last().substr(0, 200);
          },
      .launch = {.peersFirst = true},
      .fresh = true,
      .setUp =
          [name, status, plainBefore](Stage& s) {
            s.moveToPlainHttp("/launcher/" + (name.empty() ? s.packName : name), status);
            // The run starts with the launcher, so the count is taken before.
            *plainBefore = s.plain->connections();
          },
  };
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // One header field longer than the parser's 16-bit field sizes.
      {.attack = "oversized header field",
       .name = "field of 70,000 bytes on the page",
       .group = Group::panel,
       .run =
           [](Stage& s) {
             auto& l = *s.launcher;
             expectRefusedOrClosed(l.port,
                                   "GET " + l.prefix + "state HTTP/1.1\r\nHost: " + l.host +
                                       "\r\nX-Big: " + headerOf(70000) + "\r\n\r\n",
                                   431);
           }},
      // A chunk-size line that never ends, in a body nobody reads.
      {.attack = "endless chunk-size line",
       .name = "endless chunk-size line in a request body",
       .group = Group::panel,
       .run =
           [](Stage& s) {
             auto& l = *s.launcher;
             const Flood f = flood(l.port,
                                   "POST " + l.prefix + "play HTTP/1.1\r\nHost: " + l.host +
                                       "\r\nTransfer-Encoding: chunked\r\n\r\n1;",
                                   l.pid(), memoryOf(l.pid()).rss, std::uint64_t{512} << 20);
             EXPECT_TRUE(f.closed) << f.why << " after " << f.sent / 1024 << " KiB";
             EXPECT_LT(f.sent, std::uint64_t{32} << 20) << f.why;
           }},
      // Idle kept-alive connections that each held a large header.
      {.attack = "idle connections",
       .name = "1,500 idle connections after headers of 60,000 bytes",
       .group = Group::panel,
       .run =
           [](Stage& s) {
             raiseOwnDescriptorLimit();
             auto& l = *s.launcher;
             IdleCrowd crowd = idleCrowd(l, 1500, 60000, true);
             EXPECT_EQ(crowd.held.size(), 1500u);
             // The page still gets in with the crowd there.
             EXPECT_NE(l.state().find(R"("phase")"), std::string::npos);
             std::this_thread::sleep_until(crowd.lastAnswer + config::panelIdleLimit + 1500ms);
             std::size_t open = 0;
             for (auto& c : crowd.held) open += peerClosed(c.get(), 0ms) ? 0 : 1;
             EXPECT_EQ(open, 0u) << "idle connections still open "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(
                                        config::panelIdleLimit + 1500ms)
                                        .count()
                                 << " ms after their last answer";
           },
       .launch = {.descriptorLimit = 4096}},
      {.attack = "idle connections",
       .name = "256 descriptors, 300 idle connections, the page still gets in",
       .group = Group::panel,
       .run =
           [](Stage& s) {
             raiseOwnDescriptorLimit();
             auto& l = *s.launcher;
             IdleCrowd crowd = idleCrowd(l, 300, 30000, false);
             EXPECT_EQ(crowd.held.size(), 300u);
             std::this_thread::sleep_for(300ms);
             test::Response r;
             try {
               test::Connection c(l.port);
               c.send("GET " + l.prefix + "state HTTP/1.1\r\nHost: " + l.host + "\r\n\r\n");
               r = c.readResponse(false, 3s);
             } catch (const std::exception& e) {
               ADD_FAILURE() << "the page did not get in: " << e.what();
             }
             EXPECT_EQ(r.status, 200);
           },
       .launch = {.descriptorLimit = 256}},
      // A Transfer-Encoding whose last coding is not chunked says nothing about the body's
      // end; taking it as "no body" would answer whatever the body holds as a request.
      {.attack = "transfer coding",
       .name = "Transfer-Encoding: gzip",
       .group = Group::panel,
       .run = [](Stage& s) { hiddenRequest(s, "gzip"); }},
      {.attack = "transfer coding",
       .name = "Transfer-Encoding: identity",
       .group = Group::panel,
       .run = [](Stage& s) { hiddenRequest(s, "identity"); }},
      {.attack = "transfer coding",
       .name = "Transfer-Encoding: xchunked",
       .group = Group::panel,
       .run = [](Stage& s) { hiddenRequest(s, "xchunked"); }},
      {.attack = "transfer coding",
       .name = "Transfer-Encoding: chunked, identity",
       .group = Group::panel,
       .run = [](Stage& s) { hiddenRequest(s, "chunked, identity"); }},

      // Children get none of the launcher's sockets.
      {.attack = "inherited sockets",
       .name = "window host and projector hold no socket of the launcher",
       .group = Group::game,
       .run =
           [](Stage& s) {
             const pid_t launcher = s.launcher->pid();
             EXPECT_FALSE(socketsOf(launcher).empty());
             for (auto [who, file] : {std::pair{"window host", "window.pid"},
                                      std::pair{"projector", "projector.pid"}}) {
               const pid_t child = readPid(s.dir / file);
               ASSERT_GT(child, 0) << who;
               const auto shared = sharedSockets(launcher, child);
               EXPECT_TRUE(shared.empty()) << who << " holds " << shared.size()
                                           << " of the launcher's sockets: " << joined(shared);
             }
           },
       .launch = {.peersFirst = true},
       .game = true},
      // The oversized field on a game port, and from the asset origin.
      {.attack = "oversized header field",
       .name = "Cookie of 70,000 bytes on the asset port",
       .group = Group::game,
       .run =
           [](Stage&) {
             expectRefusedOrClosed(config::assetPort,
                                   "GET /resources/images/emblem.png HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(config::assetPort) +
                                       "\r\nCookie: a=" + headerOf(70000) + "\r\n\r\n",
                                   431);
           },
       .launch = {.peersFirst = true},
       .game = true},
      {.attack = "oversized header field",
       .name = "asset origin answers with a field of 70,000 bytes",
       .group = Group::game,
       .run =
           [](Stage& s) {
             auto asked = std::make_shared<std::atomic<int>>(0);
             s.originDoes([asked](test::SslStream& out, const test::OriginRequest&) {
               ++*asked;
               return test::sendAll(out, "HTTP/1.1 200 OK\r\nX-Big: " + headerOf(70000) +
                                             "\r\nContent-Length: 2\r\n\r\nok");
             });
             try {
               auto r = test::request(config::assetPort, "GET", "/resources/hostile/big-field.png",
                                      "127.0.0.1:" + std::to_string(config::assetPort));
               EXPECT_EQ(r.status, 502);
             } catch (const std::exception& e) {
               ADD_FAILURE() << "no answer: " << e.what();
             }
             EXPECT_GT(asked->load(), 0) << "the request never reached the origin's stand-in";
             s.originDoes(nullptr);
           },
       .launch = {.peersFirst = true},
       .game = true},
      // The endless chunk-size line, from the origin.
      {.attack = "endless chunk-size line",
       .name = "asset origin answers with an endless chunk-size line",
       .group = Group::game,
       .run =
           [](Stage& s) {
             const pid_t pid = s.launcher->pid();
             const long base = memoryOf(pid).rss;
             // Shared with the origin's thread, which may still be sending when the case ends.
             auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
             s.originDoes([pid, base, sent](test::SslStream& out, const test::OriginRequest&) {
               if (!test::sendAll(out, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;")) {
                 return false;
               }
               const std::string filler(64 * 1024, 'a');
               for (int i = 1; *sent < (std::uint64_t{512} << 20); ++i) {
                 if (!test::sendAll(out, filler)) break;
                 *sent += filler.size();
                 if (i % 16 == 0 && memoryOf(pid).rss - base > kMemoryBoundKb) break;
               }
               return false;
             });
             test::Connection c(config::assetPort);
             c.send("GET /resources/hostile/endless.png HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(config::assetPort) + "\r\n\r\n");
             // Whatever the header said, the answer never completes: the connection ends.
             EXPECT_TRUE(c.closedWithin(20s));
             EXPECT_GT(sent->load(), 0u) << "the request never reached the origin's stand-in";
             EXPECT_LT(sent->load(), std::uint64_t{32} << 20)
                 << "the launcher took " << sent->load() / 1024 << " KiB of one chunk-size line";
             s.originDoes(nullptr);
           },
       .launch = {.peersFirst = true},
       .game = true},
      {.attack = "inherited sockets",
       .name = "a projector's leftover process keeps no game port",
       .group = Group::game,
       .run =
           [](Stage& s) {
             auto& l = *s.launcher;
             std::ofstream(s.dir / "leave-child").flush();
             // This game's projector already runs; the next one leaves a process behind.
             ASSERT_TRUE(release(s.dir / "end-game"));
             ASSERT_TRUE(waitUntil([&] { return l.stateHas({R"("phase":"ready")"}); }, 10s))
                 << l.state();
             s.gameRunning = false;
             ASSERT_TRUE(s.startGame());
             ASSERT_TRUE(release(s.dir / "end-game"));
             ASSERT_TRUE(waitUntil([&] { return readPid(s.dir / "leftover.pid") > 0; }, 5s));
             ASSERT_TRUE(waitUntil([&] { return l.stateHas({R"("phase":"ready")"}); }, 10s))
                 << l.state();
             s.gameRunning = false;
             fs::remove(s.dir / "leave-child");
             // The leftover still runs; Play must open the game's ports all the same.
             fs::remove(s.dir / "projector.pid");
             EXPECT_EQ(l.command("play"), 202);
             EXPECT_TRUE(waitUntil([&] { return !l.stateHas({R"("phase":"starting")"}); }, 20s));
             EXPECT_TRUE(l.stateHas({R"("phase":"running")"})) << l.state();
             s.gameRunning = l.stateHas({R"("phase":"running")"});
           },
       .launch = {.peersFirst = true},
       .game = true},

      // An accept error on a tunnel port must not end its accept loop.
      {.attack = "accept errors",
       .name = "descriptor exhaustion through a tunnel port",
       .group = Group::descriptors,
       .run =
           [](Stage& s) {
             raiseOwnDescriptorLimit();
             auto& l = *s.launcher;
             const int limit = l.options().descriptorLimit;
             std::vector<FileHandle> crowd;
             // Until the launcher holds every descriptor it may have, and a little beyond.
             int atLimit = 0;
             // Spread over every port: each takes only its share of the descriptors.
             const unsigned short ports[] = {config::tunnelPortB, config::tunnelPortA,
                                             config::assetPort, l.port};
             while (crowd.size() < static_cast<std::size_t>(4 * limit) && atLimit < 32) {
               FileHandle c = connectTo(ports[crowd.size() % std::size(ports)]);
               if (!c) break;
               crowd.push_back(std::move(c));
               if (descriptorCount(l.pid()) + 1 >= static_cast<std::size_t>(limit)) ++atLimit;
             }
             EXPECT_GE(descriptorCount(l.pid()) + 2, static_cast<std::size_t>(limit))
                 << "the descriptors were never exhausted";
             std::this_thread::sleep_for(300ms);
             crowd.clear();
             // The tunnels of the crowd end with it; then every port serves again.
             for (unsigned short p : {config::tunnelPortB, config::tunnelPortA}) {
               int status = 0;
               waitUntil([&] { return (status = throughGamePort(p, "/lan.swf")) == 200; }, 10s,
                         100ms);
               EXPECT_EQ(status, 200) << "game port " << p << " after descriptor exhaustion";
             }
             EXPECT_NE(throughGamePort(config::assetPort, "/resources/images/emblem.png"), 0);
           },
       .launch = {.descriptorLimit = 160},
       .game = true},

      // A crowd of game connections that never send a byte: each is a tunnel with a TLS
      // connection to the game server, which must cost little while idle and give its memory
      // back once the crowd has gone.
      {.attack = "idle crowd",
       .name = "200 idle tunnels hold no buffers and give their memory back",
       .group = Group::game,
       .run =
           [](Stage& s) {
             raiseOwnDescriptorLimit();
             const pid_t pid = s.launcher->pid();
             const long base = memoryOf(pid).rss;
             const std::size_t fds = descriptorCount(pid);
             constexpr int kCrowd = 200;  // under the tunnel limit
             std::vector<FileHandle> crowd;
             for (int i = 0; i < kCrowd; ++i) {
               FileHandle c = connectTo(config::tunnelPortA);
               ASSERT_TRUE(c) << "connection " << i;
               crowd.push_back(std::move(c));
             }
             // Each tunnel holds the game's socket and, once dialled, one to the game server;
             // the handshakes with the local server take moments after that.
             EXPECT_TRUE(
                 waitUntil([&] { return descriptorCount(pid) + 4 >= fds + 2 * kCrowd; }, 30s))
                 << descriptorCount(pid) - fds << " descriptors for " << kCrowd << " tunnels";
             std::this_thread::sleep_for(1s);
             const long held = memoryOf(pid).rss - base;
             std::printf("[ hostile  ] %d idle tunnels: %ld kB each\n", kCrowd, held / kCrowd);
             EXPECT_LT(held, kCrowd * kIdleTunnelBoundKb) << held / kCrowd << " kB per idle tunnel";
             crowd.clear();
             EXPECT_TRUE(waitUntil([&] { return descriptorCount(pid) <= fds + 4; }, 10s))
                 << descriptorCount(pid) - fds << " descriptors left";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
             // (A sanitizer's allocator keeps freed memory in quarantine.)
             const long after = memoryOf(pid).rss - base;
             EXPECT_LT(after, 8 * 1024) << after / 1024 << " MB more than before the crowd";
#endif
           },
       .game = true},

      // The launcher goes within the deadline once its window has closed, whatever a client
      // is in the middle of.
      {.attack = "shutdown held up",
       .name = "client stalls inside a Content-Length body",
       .group = Group::shutdown,
       .run =
           [](Stage& s) {
             auto& l = *s.launcher;
             stallThenCloseWindow(l, "POST " + l.prefix + "play HTTP/1.1\r\nHost: " + l.host +
                                         "\r\nContent-Length: 1000\r\n\r\n0123456789");
           },
       .fresh = true,
       .endsLauncher = true},
      {.attack = "shutdown held up",
       .name = "client stalls inside the request header",
       .group = Group::shutdown,
       .run =
           [](Stage& s) {
             auto& l = *s.launcher;
             stallThenCloseWindow(
                 l, "GET " + l.prefix + "state HTTP/1.1\r\nHost: " + l.host + "\r\nX-Slow: 1");
           },
       .fresh = true,
       .endsLauncher = true},

      // A release file that moves from the HTTPS release base to plain HTTP is never fetched;
      // the run ends in "failed" instead.
      releaseMovedToPlainHttp("linux.json", 301),
      releaseMovedToPlainHttp("resources.json", 302),
      releaseMovedToPlainHttp("", 307),  // the pack
  };
  return table;
}

void runGroup(Group group) {
  Stage stage(group);
  if (testing::Test::HasFatalFailure()) return;
  for (const auto& c : cases()) {
    if (c.group != group) continue;
    SCOPED_TRACE(c.attack + ": " + c.name);
    if (c.setUp) c.setUp(stage);
    if (!stage.prepare(c)) continue;
    const pid_t pid = stage.launcher->pid();
    resetPeak(pid);
    const long base = memoryOf(pid).rss;
    try {
      c.run(stage);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    if (c.endsLauncher || !stage.launcher->alive()) {
      if (!c.endsLauncher) stage.checkSurvived(base);
      continue;
    }
    const Memory m = memoryOf(pid);
    if (m.rss > 0)
      std::printf("[ hostile  ] %s, %s: resident %ld MB, peak %ld MB, from %ld MB\n",
                  c.attack.c_str(), c.name.c_str(), m.rss / 1024, m.peak / 1024, base / 1024);
    std::fflush(stdout);
    stage.checkSurvived(base);
  }
}

TEST(Hostile, PageClients) { runGroup(Group::panel); }
TEST(Hostile, GameClientsAndOrigin) { runGroup(Group::game); }
TEST(Hostile, TunnelAfterDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__) && !defined(LORN_NO_VPTR_CHECK)
  // The address sanitizer presets include UndefinedBehaviorSanitizer, whose vptr check probes
  // memory through a pipe: with the launcher out of descriptors every virtual call it checks is
  // reported as invalid and ends the process (even one on a static error category). A build
  // with -fno-sanitize=vptr and LORN_NO_VPTR_CHECK defined runs the case under AddressSanitizer.
  GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer's vptr check";
#endif
  runGroup(Group::descriptors);
}
TEST(Hostile, ShutdownDeadline) { runGroup(Group::shutdown); }

TEST(Hostile, ReleaseMovedToPlainHttp) { runGroup(Group::release); }

}  // namespace
}  // namespace lorn
