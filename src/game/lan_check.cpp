#include "game/lan_check.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "http/client.hpp"

namespace lorn {

struct HeldResponse::State {
  std::mutex mu;
  std::condition_variable changed;
  std::string bytes;  // at most the three wanted
  std::string statusText;
  long status = 0;
  bool sawLocation = false;
  bool headerDone = false;  // the final response's header has arrived
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {};
  bool closing = false;
  CURLM* multi = nullptr;
  std::thread worker;
};

namespace {

using State = HeldResponse::State;

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  std::string_view line(data, size * n);
  std::lock_guard lock(s->mu);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the status as the server wrote it, after the protocol.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (!rest.empty() && (rest.front() == ' ')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    s->statusText = std::string(rest);
    s->status = std::strtol(s->statusText.c_str(), nullptr, 10);
    s->sawLocation = false;
  } else if (asciiIStartsWith(line, "location:")) {
    s->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // Informational answers and redirects that will be followed are not the response.
    bool followed = isRedirect(s->status) && s->sawLocation;
    if (s->status >= 200 && !followed) {
      s->headerDone = true;
      s->changed.notify_all();
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  std::lock_guard lock(s->mu);
  s->headerDone = true;
  std::size_t want = 3 - s->bytes.size();
  s->bytes.append(data, std::min(want, size * n));
  if (s->bytes.size() < 3) return size * n;
  s->changed.notify_all();
  // Hold the rest where it is: the transfer stays open, unread, until the game ends.
  return CURL_WRITEFUNC_PAUSE;
}

void drive(std::shared_ptr<State> s, CURL* easy) {
  curl_multi_add_handle(s->multi, easy);
  for (;;) {
    int running = 0;
    curl_multi_perform(s->multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(s->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        std::lock_guard lock(s->mu);
        s->finished = true;
        s->result = m->data.result;
        s->changed.notify_all();
      }
    }
    {
      std::lock_guard lock(s->mu);
      if (s->closing) break;
    }
    curl_multi_poll(s->multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(s->multi, easy);
  curl_easy_cleanup(easy);
}

}  // namespace

HeldResponse::~HeldResponse() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  curl_multi_wakeup(state_->multi);
  if (state_->worker.joinable()) state_->worker.join();
  curl_multi_cleanup(state_->multi);
}

Result<std::unique_ptr<HeldResponse>> checkGameServer(const std::string& url) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto s = std::make_shared<State>();
  CURL* easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (easy == nullptr || s->multi == nullptr) {
    if (easy) curl_easy_cleanup(easy);
    if (s->multi) curl_multi_cleanup(s->multi);
    return fail("game server: cannot create an HTTP client");
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // The check itself is plain HTTP to the local tunnel, which carries it to the game server over
  // TLS; a redirect from there to plain HTTP would leave that protection, so only HTTPS is taken.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s->errorText);
  // The response is held open while the game runs, and the projector starts meanwhile.
  http::closeOnExecConnections(easy);
  s->worker = std::thread(drive, s, easy);
  auto held = std::make_unique<HeldResponse>(s);

  std::unique_lock lock(s->mu);
  s->changed.wait(lock, [&] { return s->bytes.size() == 3 || s->finished; });
  if (!s->headerDone) {
    std::string why = s->errorText[0] ? s->errorText : curl_easy_strerror(s->result);
    return fail("game server: Get \"" + url + "\": " + why);
  }
  bool swf = s->bytes == "FWS" || s->bytes == "CWS" || s->bytes == "ZWS";
  if (s->status != 200 || !swf) {
    return fail("server did not return the game launcher (" + s->statusText + ")");
  }
  return held;
}

}  // namespace lorn
