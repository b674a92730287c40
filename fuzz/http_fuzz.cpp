// Fuzz target: arbitrary bytes sent over a loopback connection to the launcher's two HTTP servers
// that any local process can reach: the panel server with its request handler, and the asset
// server over a small pack, whose origin refuses connections (a GET or HEAD of anything the pack
// does not hold is answered 502 at once).
//
// The first byte picks the server: odd, the asset server; even, the panel, in state "ready" and
// online (play is accepted) when bit 1 is clear, "failed" (retry is accepted) when it is set — 'A',
// 'P' and 'R' in the seeds. In the bytes after it "@HOST@" becomes the listener's "127.0.0.1:port"
// and "@PREFIX@" the page prefix, so that inputs pass the panel's Host check and reach the inner
// handler although the port changes from run to run.
//
// Beyond "no crash, no sanitizer report", it checks what a client relies on: once the client has
// sent its bytes and half-closed, the server answers what it can and closes the connection within
// a few seconds (a session that stays behind pins a descriptor and its buffers), and whatever
// comes back begins as an HTTP/1.1 answer.
#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "assets/asset_server.hpp"
#include "base/file_handle.hpp"
#include "http/server.hpp"
#include "lorn/config.hpp"
#include "panel/panel.hpp"
#include "panel/request_handler.hpp"
#include "panel/window_session.hpp"
#include "support/bytes.hpp"
#include "support/runtime.hpp"
#include "support/stored_zip.hpp"

// Present under AddressSanitizer and UndefinedBehaviorSanitizer; absent in a plain replay build.
extern "C" __attribute__((weak)) void __sanitizer_report_error_summary(const char* summary);

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Longer than any answer here takes, even from a slow sanitizer build on a busy machine: nothing
// waits for the origin (it refuses at once) or for more bytes (the client has half-closed). Shorter
// than the servers' header limit: a server that waits for bytes anyway, until that limit closes
// the connection, fails every run of the input, not only the runs in which its timer loses a race
// against this one.
constexpr auto kAnswerLimit = 4s;
static_assert(kAnswerLimit < lorn::config::headerReadLimit);

// 48 hex digits like the launcher's random prefix, fixed so that an input replays the same way.
const std::string kPrefix = "/0123456789abcdef0123456789abcdef0123456789abcdef/";

// A port on which nothing listens: connections are refused at once.
constexpr std::string_view kOrigin = "https://127.0.0.1:1";

[[noreturn]] void broken(const std::string& what) {
  // libFuzzer's fork mode with -ignore_crashes passes on only the lines of a job's log that say
  // "ERROR:"; without it the reason would be missing there, leaving "deadly signal" alone.
  const std::string line = "ERROR: http_fuzz: " + what;
  // fuzz/run closes the target's standard error (the proxy logs a line for every request it
  // forwards); the sanitizers' report channel stays open, so the reason still reaches the log.
  if (__sanitizer_report_error_summary) {
    __sanitizer_report_error_summary(line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::abort();
}

// An exception that escapes a session ends the process on an I/O thread; name it before it does.
[[noreturn]] void onTerminate() {
  std::string what = "std::terminate without an exception";
  if (auto current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = 0;
    char* name = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
    what = std::string("uncaught exception ") + (name ? name : type ? type->name() : "?");
    std::free(name);
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
  }
  broken(what);
}

std::shared_ptr<const lorn::AssetPack> makePack() {
  // Sniffed and typed entries, a name with a space, and one past the server's 8 KiB answer
  // buffer, so that ranges, multipart answers and the kernel copy are all within reach.
  const std::string zip = lorn::test::storedZip({
      {"lan.swf", "FWS" + lorn::test::pattern(61, 1)},
      {"a.png", "\x89PNG\r\n\x1a\n" + lorn::test::pattern(992, 2)},
      {"a b.png", "a file with a space"},
      {"data/config.xml", "<config lang=\"ru\"/>"},
      {"noext", "%PDF-1.4 not really"},
      {"big.bin", lorn::test::pattern(20000, 3)},
  });
  const fs::path path =
      fs::temp_directory_path() / ("http_fuzz-pack-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
  auto pack = lorn::loadAssetPack(path.string());
  // The pack holds its descriptor; the name is not needed any more.
  std::error_code ec;
  fs::remove(path, ec);
  if (!pack) broken("the pack written at start-up did not load");
  return pack;
}

struct Site {
  std::shared_ptr<lorn::http::Listener> listener;
  std::shared_ptr<lorn::http::Server> server;
};

std::shared_ptr<lorn::http::Listener> openListener() {
  auto listener = lorn::http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
  if (!listener) broken("listen: " + listener.error().message());
  return *listener;
}

Site serve(std::shared_ptr<lorn::http::Listener> listener, lorn::http::Handler handler,
           std::chrono::milliseconds idleLimit) {
  auto server = lorn::http::Server::create(
      lorn::test::io(), std::move(handler),
      lorn::http::Server::Options{.headerTimeout = lorn::config::headerReadLimit,
                                  .idleTimeout = idleLimit});
  server->serve(listener);
  return Site{std::move(listener), std::move(server)};
}

// The two servers, set up as panel mode and the play sequence set up theirs, for the whole run.
struct Servers {
  std::shared_ptr<lorn::Panel> panel;
  Site panelSite;
  Site assetSite;

  Servers() {
    std::signal(SIGPIPE, SIG_IGN);  // as launcher does: a client gone in mid-answer is no crash
    std::set_terminate(onTerminate);

    // An ended root: the window-events stream answers and ends at once instead of staying open
    // until the client goes.
    auto [root, cancelRoot] = lorn::test::background().withCancel();
    cancelRoot();
    // An accepted play is a game that starts and ends at once; the state is set again before
    // every input anyway.
    lorn::PanelServices services;
    services.play = [](const std::string&, lorn::RunningFn running) -> lorn::Result<void> {
      running();
      return {};
    };
    panel = std::make_shared<lorn::Panel>(
        root, [] {}, lorn::UpdatePaths{}, std::move(services));
    panel->setConnection(lorn::ConnectionState::online);
    auto listener = openListener();
    panelSite = serve(listener,
                      lorn::makePanelHandler(lorn::PanelSite{
                          .listener = listener,
                          .prefix = kPrefix,
                          .panelAddress = "http://" + listener->address(),
                          .state = panel,
                          .window = std::make_shared<lorn::WindowSession>(),
                          .root = root,
                      }),
                      lorn::config::panelIdleLimit);
    assetSite = serve(
        openListener(),
        lorn::assetHandler(lorn::test::io(), lorn::test::runtime().roots(), makePack(), kOrigin),
        lorn::config::gameIdleLimit);
  }
};

Servers& servers() {
  // Never destroyed: the I/O threads outlive every static.
  static Servers* s = new Servers();
  return *s;
}

std::string expand(std::string_view in, const std::string& host) {
  std::string out;
  out.reserve(in.size() + 64);
  while (!in.empty()) {
    if (in.starts_with("@HOST@")) {
      out += host;
      in.remove_prefix(6);
    } else if (in.starts_with("@PREFIX@")) {
      out += kPrefix;
      in.remove_prefix(8);
    } else {
      out += in.front();
      in.remove_prefix(1);
    }
  }
  return out;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

// A non-blocking connection to the port on loopback. The connect does not block: a blocking one
// that has to wait, however briefly, is cut short now and then by libFuzzer's own timer signal
// (EINTR), and a connect cannot simply be repeated.
lorn::FileHandle connectTo(unsigned short port) {
  lorn::FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) broken("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) broken(std::string("connect failed: ") + std::strerror(errno));
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(kAnswerLimit / 1ms));
  } while (ready < 0 && errno == EINTR);
  int error = ready == 0 ? ETIMEDOUT : 0;
  socklen_t length = sizeof error;
  if (ready > 0) ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (ready < 0) error = errno;
  if (error != 0) broken(std::string("connect failed: ") + std::strerror(error));
  return fd;
}

// Sends the bytes and half-closes, reading all the while so that neither side can stall the other
// on a full socket buffer, until the server closes. Returns the start of what came back.
std::string exchange(unsigned short port, std::string_view bytes) {
  lorn::FileHandle fd = connectTo(port);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  std::size_t sent = 0;
  std::size_t received = 0;
  bool halfClosed = false;
  std::string answer;
  char buf[64 * 1024];
  for (;;) {
    if (!halfClosed && sent == bytes.size()) {
      ::shutdown(fd.get(), SHUT_WR);
      halfClosed = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      broken("the server did not close the connection within " +
             std::to_string(kAnswerLimit.count()) + " s; " + std::to_string(sent) + " of " +
             std::to_string(bytes.size()) + " bytes sent, " + std::to_string(received) +
             " received: \"" + printable(answer) + "\"");
    }
    pollfd p{fd.get(), static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) broken("poll failed");
    if (ready <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        received += static_cast<std::size_t>(n);
        const std::size_t keep = 256 - std::min<std::size_t>(256, answer.size());
        answer.append(buf, std::min(keep, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno == ECONNRESET) {
        break;  // closed, or reset after an answer given up on
      } else if (errno != EAGAIN && errno != EINTR) {
        broken(std::string("recv failed: ") + std::strerror(errno));
      }
    }
    if (!halfClosed && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EPIPE || errno == ECONNRESET) {
        halfClosed = true;  // the server closed early, as it may after a bad request
      } else if (errno != EAGAIN && errno != EINTR) {
        broken(std::string("send failed: ") + std::strerror(errno));
      }
    }
  }
  // The server closed first; a reset instead of a close leaves no TIME_WAIT entry behind on
  // either side, which tens of thousands of connections a minute would otherwise pile up.
  linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Servers& s = servers();
  const std::uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool asset = (selector & 1) != 0;
  const Site& site = asset ? s.assetSite : s.panelSite;
  if (!asset) {
    // "failed" through a failed run, "ready" through a good one: the panel's own transitions.
    s.panel->applyUpdate(lorn::UpdateOutcome{
        .pack = (selector & 2)
                    ? lorn::Result<std::string>(lorn::fail(lorn::ErrorKind::other, "update failed"))
                    : lorn::Result<std::string>(std::string("/fuzz.pack"))});
  }
  const std::string answer =
      exchange(site.listener->port(), expand(rest, site.listener->address()));
  // The first answer's header goes out in one write to an empty socket buffer: even an answer
  // given up on afterwards has its status line whole.
  constexpr std::string_view statusLine = "HTTP/1.1 ";
  if (!answer.empty() && !answer.starts_with(statusLine)) {
    broken("the answer does not begin with a status line: \"" + printable(answer) + "\"");
  }
  if (!asset) {
    // An accepted command's work ends before the next input sets the state again.
    s.panel->waitForTasks();
  }
  return 0;
}
