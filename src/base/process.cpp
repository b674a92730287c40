#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/scope_exit.hpp"

#ifdef __APPLE__
#include <crt_externs.h>
#else
extern char** environ;
#endif

namespace lorn {

namespace {

// The process's environment for a child. macOS documents environ as reachable from a complete
// program only, and _NSGetEnviron as the way that works from any code.
char** currentEnvironment() {
#ifdef __APPLE__
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

Result<std::pair<FileHandle, FileHandle>> makePipe() {
  int fds[2];
#ifdef __linux__
  // Close-on-exec from the start: a child spawned by another thread meanwhile must not inherit it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe"));
#else
  if (::pipe(fds) != 0) return fail(Error::fromErrno("pipe"));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  return std::pair{FileHandle(fds[0]), FileHandle(fds[1])};
}

// What a child wrote: everything, or with a bound (keep, nonzero) its first and last keep bytes
// and a count of those between, so that a child that writes without end costs a fixed amount.
class CapturedOutput {
 public:
  explicit CapturedOutput(std::size_t keep = 0) : keep_(keep) {}

  void append(std::string_view bytes) {
    if (keep_ == 0) {
      head_.append(bytes);
      return;
    }
    const std::size_t toHead = std::min(bytes.size(), keep_ - head_.size());
    head_.append(bytes.substr(0, toHead));
    tail_.append(bytes.substr(toHead));
    // Trimmed only once it holds twice the bound, so each byte is moved about once at most.
    if (tail_.size() >= 2 * keep_) {
      leftOut_ += tail_.size() - keep_;
      tail_.erase(0, tail_.size() - keep_);
    }
  }

  std::string text() const {
    const std::size_t over = tail_.size() > keep_ ? tail_.size() - keep_ : 0;
    const std::uint64_t left = leftOut_ + over;
    if (left == 0) return head_ + tail_;
    return head_ + "\n[... " + std::to_string(left) + " bytes left out ...]\n" + tail_.substr(over);
  }

 private:
  std::size_t keep_;
  std::string head_, tail_;
  std::uint64_t leftOut_ = 0;
};

}  // namespace

struct Process::State {
  pid_t pid = -1;
  bool group = false;
  std::mutex mu;
  bool reaped = false;  // once reaped the pid may belong to someone else: never signal it again
  Registration killOnDone;

  // Output collection.
  FileHandle readEnd;
  FileHandle wakeRead, wakeWrite;
  std::thread reader;
  std::condition_variable outputDone;
  bool outputClosed = false;
  CapturedOutput output;

  void kill() {
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(group ? -pid : pid, SIGKILL);
  }

  void readOutput() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents != 0)) break;
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(mu);
      output.append(std::string_view(buf, static_cast<std::size_t>(got)));
    }
    std::lock_guard lock(mu);
    outputClosed = true;
    outputDone.notify_all();
  }
};

std::string exitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = asciiLower(name[0]);
    return "signal: " + name;
  }
  return "exit status unknown";
}

Result<std::unique_ptr<Process>> Process::start(const Context& ctx, ProcessOptions options) {
  if (ctx.done()) return fail(ctx.err());
  auto state = std::make_shared<State>();
  state->group = options.ownProcessGroup;
  state->output = CapturedOutput(options.outputKeep);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeExit cleanup([&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  });

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  FileHandle writeEnd;
  if (options.captureOutput) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    state->readEnd = std::move(p->first);
    writeEnd = std::move(p->second);
    // One pipe for both streams keeps the order in which the child wrote.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    if (options.captureErrors) {
      posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    auto w = makePipe();
    if (!w) return fail(w.error());
    state->wakeRead = std::move(w->first);
    state->wakeWrite = std::move(w->second);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The child gets the three streams set up above and nothing else. Descriptors without
  // close-on-exec come from libraries (Asio's sockets, libcurl's connections) and from our own
  // parent, and a child that holds one keeps it open: a window host would hold the panel's
  // listener, and a projector's leftover helper the game ports, so that the next Play fails with
  // "address already in use". Closing them in the spawn itself leaves no moment in which another
  // thread's new descriptor could slip through.
#if defined(__APPLE__)
  // Every descriptor not named by a file action is closed at the exec; 0, 1 and 2 always are.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__linux__)
  // Last, after the dup2 actions have taken their copies of the pipe's write end.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
    return fail(Error::fromSystem(std::error_code(rc, std::system_category()),
                                  "fork/exec " + options.program));
  }
#else
  // Elsewhere only descriptors marked close-on-exec stay out of the child.
#endif
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // SIGPIPE may be ignored in launcher; the child starts with default dispositions.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(options.program.data());
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(),
                         currentEnvironment());
  if (rc != 0) {
    return fail(Error::fromSystem(std::error_code(rc, std::system_category()),
                                  "fork/exec " + options.program));
  }
  state->pid = pid;
  writeEnd.reset();  // the child holds the only write end now, so EOF means it (and heirs) closed
  if (options.captureOutput) {
    state->reader = std::thread([s = state.get()] { s->readOutput(); });
  }
  std::weak_ptr<State> weak = state;
  state->killOnDone = ctx.onDone([weak] {
    if (auto s = weak.lock()) s->kill();
  });
  auto proc = std::unique_ptr<Process>(new Process(state));
  proc->grace_ = options.outputGrace;
  return proc;
}

Process::~Process() {
  if (!state_) return;
  state_->killOnDone.reset();
  if (state_->reader.joinable()) {
    [[maybe_unused]] auto n = ::write(state_->wakeWrite.get(), "x", 1);
    state_->reader.join();
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    // Not waited for: do not leave a zombie behind.
    ::kill(state_->group ? -state_->pid : state_->pid, SIGKILL);
    ::waitpid(state_->pid, nullptr, 0);
    state_->reaped = true;
  }
}

pid_t Process::pid() const { return state_->pid; }

Result<void> Process::wait() {
  int status = 0;
  for (bool reaped = false; !reaped;) {
    // Learn of the end without reaping, so that a concurrent kill never hits a recycled pid.
    // Darwin reports a stopped (or continued) child here too, which has not ended.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("wait"));
    }
    const bool ended =
        info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    std::lock_guard lock(state_->mu);
    // Never blocks while holding the mutex: a kill from the context must get in while the child
    // is stopped. A stop or continue report that was not an end is taken here (WUNTRACED,
    // WCONTINUED), so that the next waitid sleeps instead of handing it back at once.
    const int options = WNOHANG | (ended ? 0 : WUNTRACED | WCONTINUED);
    pid_t got;
    while ((got = ::waitpid(state_->pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
      state_->reaped = true;  // ECHILD: whatever it was, it is no longer ours to signal
      return fail(Error::fromErrno("wait"));
    }
    reaped = got == state_->pid && (WIFEXITED(status) || WIFSIGNALED(status));
    state_->reaped = reaped;
  }
  state_->killOnDone.reset();
  if (state_->reader.joinable()) {
    {
      std::unique_lock lock(state_->mu);
      state_->outputDone.wait_for(lock, grace_, [&] { return state_->outputClosed; });
    }
    [[maybe_unused]] auto n = ::write(state_->wakeWrite.get(), "x", 1);
    state_->reader.join();
  }
  std::string text = exitStatusText(status);
  if (text.empty()) return {};
  return fail(ErrorKind::exit, std::move(text));
}

std::string Process::output() const {
  std::lock_guard lock(state_->mu);
  return state_->output.text();
}

Result<void> runProcess(const Context& ctx, ProcessOptions options, std::string* output) {
  auto proc = Process::start(ctx, std::move(options));
  if (!proc) return fail(proc.error());
  auto result = (*proc)->wait();
  if (output != nullptr) *output = (*proc)->output();
  return result;
}

}  // namespace lorn
