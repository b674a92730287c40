#include "http/client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "http/fields.hpp"
#include "http/tls.hpp"

namespace lorn::http {

namespace {

// Held per transfer before the server is paused. Every pause costs a round trip through the
// client thread and, on HTTP/2, a flow-control window update, so the buffer is large enough that a
// reader slower than the network (disk writes, hashing) pauses the stream rarely.
constexpr std::size_t kBodyBuffer = 2 * 1024 * 1024;

// What a transfer's end means to a caller; the text stays libcurl's.
ErrorKind transferKind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::dial;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::closed;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::size;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::protocol;
    default:
      return ErrorKind::other;
  }
}

// A connection that a child process inherits outlives our use of it (and a kept-alive one stays
// in the pool for minutes), so every socket is close-on-exec from the moment it exists, which
// libcurl itself does not arrange.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// The descriptors this process has open.
std::set<int> openDescriptors() {
  std::set<int> fds;
  // /dev/fd lists them on Linux and on macOS alike.
  if (DIR* dir = ::opendir("/dev/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd != own) fds.insert(static_cast<int>(fd));
    }
    ::closedir(dir);
  }
  return fds;
}

// A duration as "30s" or "200ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Waits on the state's condition until ready() or, with a limit, until the limit has passed
// without it; false then.
template <class Ready>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::milliseconds limit, Ready ready) {
  if (limit.count() <= 0) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, limit, ready);
}

}  // namespace

struct Response::State {
  // Written on the client thread, read on the caller's; all under mu.
  std::mutex mu;
  std::condition_variable cv;
  CURL* easy = nullptr;
  std::string url;
  bool useProxy = true;
  std::chrono::milliseconds idleLimit{0};  // read by the caller's thread only
  bool headerDone = false;
  bool finished = false;
  bool paused = false;
  bool closed = false;  // the caller let go of the response
  std::optional<Error> error;
  long status = 0;
  std::string statusText;
  bool blockHasLocation = false;
  std::int64_t contentLength = -1;
  bool encoded = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // received, not yet read
  std::size_t bodyOffset = 0;
  curl_slist* requestHeaders = nullptr;
  std::shared_ptr<Client::Engine> engine;  // the client that runs the transfer
  Registration onCancel;
  char errorText[CURL_ERROR_SIZE] = {};

  ~State() { curl_slist_free_all(requestHeaders); }
};

using State = Response::State;

// The multi handle and the thread that drives it. Everything below that touches libcurl runs on
// that thread; callers reach it through post().
// Marks every socket open now and not in before close-on-exec.
void closeOnExecSocketsSince(const std::set<int>& before) {
  for (int fd : openDescriptors()) {
    struct stat st {};
    if (before.contains(fd) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

struct Client::Engine {
  explicit Engine(tls::TrustedRoots& roots) : roots_(roots) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The multi handle wakes its thread through a socket pair that libcurl opens inheritable; it
    // lives as long as the client, and a child would hold it for its whole life. No socket of
    // ours is meant to be inherited, so whatever sockets appeared during the call get the flag
    // (another thread's new socket, if any, is close-on-exec already or should be).
    const std::set<int> before = openDescriptors();
    multi_ = curl_multi_init();
    closeOnExecSocketsSince(before);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    stop();
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  // Joins the thread and ends every transfer still running ("client closed"); a response still
  // held then reads that error. Requests made afterwards fail at once.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    // Commands the thread did not reach run here, now the only thread left: a transfer they start
    // is ended by the sweep below, so no caller waits for a header that never comes.
    for (auto& fn : commands_) fn();
    commands_.clear();
    while (!active_.empty()) {
      // A copy: finish erases the entry that holds it.
      const std::shared_ptr<State> s = active_.begin()->second;
      finish(s, Error(ErrorKind::cancelled, "client closed"));
    }
  }

  void submit(std::shared_ptr<State> s) {
    if (!post([this, s] { start(s); })) {
      // Never added to the multi handle: nothing but the state to end.
      std::lock_guard lock(s->mu);
      s->finished = true;
      s->error = Error(ErrorKind::cancelled, "Get \"" + s->url + "\": client closed");
      s->cv.notify_all();
    }
  }
  void cancel(std::shared_ptr<State> s, Error why) {
    post([this, s, why] { finish(s, why); });
  }
  void resume(std::shared_ptr<State> s) {
    post([s] {
      bool paused;
      {
        std::lock_guard lock(s->mu);
        paused = s->paused && !s->finished;
        s->paused = false;
      }
      if (paused) curl_easy_pause(s->easy, CURLPAUSE_CONT);
    });
  }

 private:
  // False once the client has stopped: fn will never run.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      commands_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        todo.swap(commands_);
      }
      for (auto& fn : todo) fn();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto s = it->second;
        if (msg->data.result == CURLE_OK) {
          finish(s, std::nullopt);
        } else {
          std::string detail =
              s->errorText[0] != '\0' ? s->errorText : curl_easy_strerror(msg->data.result);
          finish(s, Error(transferKind(msg->data.result), "Get \"" + s->url + "\": " + detail));
        }
      }
      long timeout = -1;
      curl_multi_timeout(multi_, &timeout);
      if (timeout < 0 || timeout > 1000) timeout = 1000;
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout), nullptr);
    }
  }

  void start(const std::shared_ptr<State>& s) {
    {
      std::lock_guard lock(s->mu);
      if (s->finished) return;
    }
    CURL* e = curl_easy_init();
    s->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, s->url.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Releases come from an HTTPS base; a redirect to plain HTTP would let anyone on the network
    // path answer in its place (a new launcher, a resource pack), so redirects go to HTTPS only.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (!s->useProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errorText);
    curl_easy_setopt(e, CURLOPT_PRIVATE, s.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->requestHeaders);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExec);
    active_[e] = s;
    if (auto verified = tls::applyClientPolicy(e, roots_); !verified) {
      finish(s, verified.error().wrap("Get \"" + s->url + "\""));
      return;
    }
    bool own = false;
    for (curl_slist* h = s->requestHeaders; h; h = h->next) {
      std::string_view line(h->data);
      if (asciiIStartsWith(line, "accept-encoding:")) own = true;
      if (asciiIStartsWith(line, "range:")) own = true;
    }
    // Only gzip, and only when the caller did not ask for an encoding or a range itself.
    if (!own) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_multi_add_handle(multi_, e);
  }

  // Ends a transfer once: by its completion, its error, or its context.
  void finish(const std::shared_ptr<State>& s, std::optional<Error> error) {
    auto it = s->easy ? active_.find(s->easy) : active_.end();
    if (it != active_.end()) {
      curl_multi_remove_handle(multi_, s->easy);
      curl_easy_cleanup(s->easy);
      active_.erase(it);
    }
    std::lock_guard lock(s->mu);
    if (s->finished) return;
    s->finished = true;
    s->easy = nullptr;
    if (error && !s->error) s->error = std::move(error);
    s->cv.notify_all();
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    std::string_view line(data, size * n);
    std::lock_guard lock(s->mu);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 1xx or a redirect) starts afresh.
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      s->statusText = std::string(rest);
      s->headers.clear();
      s->blockHasLocation = false;
      s->contentLength = -1;
      s->encoded = false;
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      bool redirect = code >= 300 && code < 400 && s->blockHasLocation;
      if (code >= 200 && !redirect) {
        s->status = code;
        s->headerDone = true;
        s->cv.notify_all();
      }
      return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    if (asciiIEquals(name, "location")) s->blockHasLocation = true;
    if (asciiIEquals(name, "content-length")) {
      // Lengths are signed here, -1 for none; no body is longer than the largest anyway.
      const auto length = parseContentLength(value);
      if (length && *length <= std::numeric_limits<std::int64_t>::max()) {
        s->contentLength = static_cast<std::int64_t>(*length);
      }
    }
    if (asciiIEquals(name, "content-encoding") && asciiIEquals(value, "gzip")) s->encoded = true;
    s->headers.emplace_back(std::move(name), std::string(value));
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    std::size_t len = size * n;
    std::lock_guard lock(s->mu);
    if (s->closed) return 0;  // ends the transfer
    std::size_t held = s->body.size() - s->bodyOffset;
    if (held > 0 && held + len > kBodyBuffer) {
      // Full: libcurl keeps this chunk and hands it over again once resumed.
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Consumed bytes are dropped only once they are at least half of the buffer, so each byte is
    // moved at most once on average rather than on every chunk.
    if (s->bodyOffset > 0 && s->bodyOffset >= held) {
      s->body.erase(0, s->bodyOffset);
      s->bodyOffset = 0;
    }
    s->body.append(data, len);
    s->cv.notify_all();
    return len;
  }

  CURLM* multi_;
  tls::TrustedRoots& roots_;
  std::mutex mu_;
  bool stopping_ = false;
  std::deque<std::function<void()>> commands_;
  std::map<CURL*, std::shared_ptr<State>> active_;  // touched only on the client thread
  std::thread thread_;
};

Client::Client(tls::TrustedRoots& roots) : engine_(std::make_shared<Engine>(roots)) {}

Client::~Client() { engine_->stop(); }

Response::~Response() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    if (state_->finished) return;
  }
  state_->onCancel.reset();
  state_->engine->cancel(state_, Error(ErrorKind::cancelled, "response closed"));
}

long Response::status() const { return state_->status; }

std::string Response::statusText() const {
  std::lock_guard lock(state_->mu);
  return state_->statusText;
}

std::int64_t Response::contentLength() const {
  std::lock_guard lock(state_->mu);
  return state_->encoded ? -1 : state_->contentLength;
}

bool Response::decoded() const {
  std::lock_guard lock(state_->mu);
  return state_->encoded;
}

std::string Response::header(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  for (const auto& [k, v] : state_->headers) {
    if (asciiIEquals(k, name)) return v;
  }
  return "";
}

void Response::setIdleLimit(std::chrono::milliseconds limit) { state_->idleLimit = limit; }

Result<std::size_t> Response::read(std::span<char> out) {
  if (out.empty()) return 0;
  std::unique_lock lock(state_->mu);
  // The reader waits only on an empty buffer, and the client pauses a transfer only on a full
  // one: the limit measures the network alone, never our own back-pressure.
  if (!waitUntil(state_->cv, lock, state_->idleLimit,
                 [&] { return state_->body.size() > state_->bodyOffset || state_->finished; })) {
    return fail(ErrorKind::timeout,
                "Get \"" + state_->url + "\": no data for " + durationText(state_->idleLimit));
  }
  std::size_t held = state_->body.size() - state_->bodyOffset;
  if (held == 0) {
    if (state_->error) return fail(*state_->error);
    return 0;
  }
  std::size_t n = std::min(held, out.size());
  std::memcpy(out.data(), state_->body.data() + state_->bodyOffset, n);
  state_->bodyOffset += n;
  bool resume = state_->paused && state_->body.size() - state_->bodyOffset < kBodyBuffer / 2;
  lock.unlock();
  if (resume) state_->engine->resume(state_);
  return n;
}

Result<std::unique_ptr<Response>> Client::get(const Context& ctx, const ClientRequest& request) {
  if (ctx.done())
    return fail(ctx.err().rewrite("Get \"" + request.url + "\": " + ctx.err().message()));
  auto s = std::make_shared<State>();
  s->url = request.url;
  s->useProxy = request.useProxy;
  s->idleLimit = request.idleLimit;
  for (const auto& [k, v] : request.headers)
    s->requestHeaders = curl_slist_append(s->requestHeaders, (k + ": " + v).c_str());
  s->engine = engine_;
  std::weak_ptr<State> weak = s;
  s->onCancel = ctx.onDone([weak, ctx, url = request.url] {
    if (auto st = weak.lock())
      st->engine->cancel(st, ctx.err().rewrite("Get \"" + url + "\": " + ctx.err().message()));
  });
  engine_->submit(s);
  auto response = std::make_unique<Response>(s);
  std::unique_lock lock(s->mu);
  if (!waitUntil(s->cv, lock, request.idleLimit, [&] { return s->headerDone || s->finished; })) {
    lock.unlock();
    return fail(ErrorKind::timeout,
                "Get \"" + request.url + "\": no response for " + durationText(request.idleLimit));
  }
  if (!s->headerDone) {
    Error e =
        s->error.value_or(Error(ErrorKind::protocol, "Get \"" + request.url + "\": no response"));
    lock.unlock();
    return fail(e);
  }
  return response;
}

Result<std::unique_ptr<Response>> Client::getRelease(const Context& ctx, const std::string& url) {
  auto r = get(ctx, ClientRequest{.url = url});
  if (!r) return r;
  if ((*r)->status() != 200)
    return fail(ErrorKind::http_status, "HTTP " + std::to_string((*r)->status()));
  return r;
}

}  // namespace lorn::http
