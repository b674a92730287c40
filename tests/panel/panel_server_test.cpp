#include <gtest/gtest.h>

#include <thread>

#include "http/server.hpp"
#include "lorn/config.hpp"
#include "panel/request_handler.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"

namespace lorn {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::request;

constexpr const char* kPrefix = "/0123456789abcdef0123456789abcdef0123456789abcdef/";

class PanelServer : public testing::Test {
 protected:
  void SetUp() override {
    auto l = http::Listener::listen(lorn::test::io(), "127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener = *l;
    address = listener->address();
    port = listener->port();
    origin = "http://" + address;
    rootScope = lorn::test::background().withCancel();
    root = rootScope.context();
    // The game is the test's: a test that needs another one sets `game` before it plays.
    PanelServices services;
    services.play = [this](const std::string& pack, RunningFn running) -> Result<void> {
      if (game) return game(pack, std::move(running));
      running();
      return {};
    };
    state = std::make_shared<Panel>(root, nullptr, UpdatePaths{}, std::move(services));
    session = std::make_shared<WindowSession>();
    server = http::Server::create(lorn::test::io(),
                                  makePanelHandler(PanelSite{.listener = listener,
                                                             .prefix = kPrefix,
                                                             .panelAddress = origin,
                                                             .state = state,
                                                             .window = session,
                                                             .root = root}),
                                  http::Server::Options{.headerTimeout = config::headerReadLimit});
    server->serve(listener);
  }
  void TearDown() override {
    rootScope.cancel();
    server->shutdown();
    state->waitForTasks();
  }

  std::shared_ptr<http::Listener> listener;
  std::string address, origin;
  unsigned short port = 0;
  ContextScope rootScope;
  Context root;
  PlayFn game;
  std::shared_ptr<Panel> state;
  std::shared_ptr<WindowSession> session;
  std::shared_ptr<http::Server> server;
};

TEST_F(PanelServer, AdmissionTable) {
  const std::string P = kPrefix;
  const std::string pageHeaders = "Origin: ORIGIN\r\nX-Merva-Launcher: 1\r\n";
  enum Headers { all3, noStore, none };  // which of the three protective headers must be there
  struct Case {
    const char* name;
    std::string method, host, target, headers;
    int status;
    std::string body;  // "*" for any
    Headers guard;
    std::string contentType;
  } cases[] = {
      {"state", "GET", "HOST", P + "state", "", 200,
       "{\"phase\":\"checking\",\"connection\":\"unknown\",\"done\":0,\"total\":0}\n", all3,
       "application/json"},
      {"state with query", "GET", "HOST", P + "state?x=1", "", 200, "*", all3, "application/json"},
      {"state percent-encoded", "GET", "HOST", P + "%73tate", "", 200, "*", all3,
       "application/json"},
      {"host localhost", "GET", "localhost:PORT", P + "state", "", 404, "404 page not found\n",
       none, "text/plain; charset=utf-8"},
      {"host other port", "GET", "127.0.0.1:1", P + "state", "", 404, "404 page not found\n", none,
       ""},
      {"host without port", "GET", "127.0.0.1", P + "state", "", 404, "*", none, ""},
      {"host with trailing dot", "GET", "127.0.0.1.:PORT", P + "state", "", 404, "*", none, ""},
      // HTTP/1.1 without Host: refused by the server before the panel sees it.
      {"no host", "GET", "", P + "state", "", 400, "*", none, ""},
      {"prefix without slash", "GET", "HOST", P.substr(0, P.size() - 1), "", 404, "*", none, ""},
      {"other prefix", "GET", "HOST", "/0123456789abcdef0123456789abcdef0123456789abcdee/state", "",
       404, "*", none, ""},
      {"root", "GET", "HOST", "/", "", 404, "*", none, ""},
      {"prefix in upper case", "GET", "HOST",
       "/0123456789ABCDEF0123456789abcdef0123456789abcdef/state", "", 404, "*", none, ""},
      {"page", "GET", "HOST", P, "", 200, "*", all3, "text/html; charset=utf-8"},
      {"page head", "HEAD", "HOST", P, "", 200, "", all3, "text/html; charset=utf-8"},
      {"missing page file", "GET", "HOST", P + "nope.css", "", 404, "404 page not found\n", noStore,
       "text/plain; charset=utf-8"},
      {"dot-slash state is a page file", "GET", "HOST", P + "./state", "", 404, "*", noStore, ""},
      {"state with slash", "GET", "HOST", P + "state/", "", 404, "*", noStore, ""},
      {"head state", "HEAD", "HOST", P + "state", "", 200, "", all3, "application/json"},
      {"head window-events", "HEAD", "HOST", P + "window-events", "", 404, "", noStore, ""},
      {"post state", "POST", "HOST", P + "state", "Content-Length: 0\r\n", 405,
       "Method not allowed\n", all3, "text/plain; charset=utf-8"},
      {"put page", "PUT", "HOST", P, "Content-Length: 0\r\n", 405, "Method not allowed\n", all3,
       ""},
      {"delete events", "DELETE", "HOST", P + "window-events", "", 405, "*", all3, ""},
      {"play without origin", "POST", "HOST", P + "play", "X-Merva-Launcher: 1\r\n", 403,
       "Forbidden\n", all3, "text/plain; charset=utf-8"},
      {"play other origin", "POST", "HOST", P + "play",
       "Origin: http://localhost:PORT\r\nX-Merva-Launcher: 1\r\n", 403, "Forbidden\n", all3, ""},
      {"play origin with slash", "POST", "HOST", P + "play",
       "Origin: ORIGIN/\r\nX-Merva-Launcher: 1\r\n", 403, "*", all3, ""},
      {"play null origin", "POST", "HOST", P + "play", "Origin: null\r\nX-Merva-Launcher: 1\r\n",
       403, "*", all3, ""},
      {"play second origin only right", "POST", "HOST", P + "play",
       "Origin: http://evil\r\nOrigin: ORIGIN\r\nX-Merva-Launcher: 1\r\n", 403, "*", all3, ""},
      {"play without header", "POST", "HOST", P + "play", "Origin: ORIGIN\r\n", 403, "*", all3, ""},
      {"play header 2", "POST", "HOST", P + "play", "Origin: ORIGIN\r\nX-Merva-Launcher: 2\r\n",
       403, "*", all3, ""},
      {"play header 1 later", "POST", "HOST", P + "play",
       "Origin: ORIGIN\r\nX-Merva-Launcher: 0\r\nX-Merva-Launcher: 1\r\n", 403, "*", all3, ""},
      {"get play", "GET", "HOST", P + "play", pageHeaders, 403, "Forbidden\n", all3, ""},
      {"get retry", "GET", "HOST", P + "retry", pageHeaders, 403, "*", all3, ""},
      {"play while checking", "POST", "HOST", P + "play", pageHeaders, 409, "Unavailable\n", all3,
       "text/plain; charset=utf-8"},
      {"retry while checking", "POST", "HOST", P + "retry", pageHeaders, 409, "Unavailable\n", all3,
       ""},
      {"index.html", "GET", "HOST", P + "index.html", "", 301, "", all3, ""},
  };
  auto fill = [&](std::string s) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"ORIGIN", origin},
                            {"HOST", address},
                            {"PORT", std::to_string(port)}}) {
      for (std::size_t at; (at = s.find(from)) != std::string::npos;)
        s.replace(at, from.size(), to);
    }
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(port, c.method, c.target, fill(c.host), fill(c.headers));
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.has("X-Frame-Options"), c.guard != none);
    EXPECT_EQ(r.has("Referrer-Policy"), c.guard != none);
    EXPECT_EQ(r.has("Cache-Control"), c.guard == all3);
    if (c.guard != none) {
      EXPECT_EQ(r.get("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.get("Referrer-Policy"), "no-referrer");
    }
    if (c.guard == all3) {
      EXPECT_EQ(r.get("Cache-Control"), "no-store");
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.get("Content-Type"), c.contentType);
    }
    if (c.status >= 400) {
      EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 301) {
      EXPECT_EQ(r.get("Location"), "./");
    }
  }
  // Nothing the client sent changed the state.
  EXPECT_EQ(state->snapshot().phase, Phase::checking);
}

TEST_F(PanelServer, PlayFromThePageIsAcceptedWhenReadyAndOnline) {
  state->applyUpdate(UpdateOutcome{.pack = std::string("/p.pack")});
  state->setConnection(ConnectionState::online);
  // A game that blocks keeps the phase at "running" until it is released.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  game = [&](const std::string&, RunningFn running) -> Result<void> {
    running();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return {};
  };
  const std::string headers = "Origin: " + origin + "\r\nX-Merva-Launcher: 1\r\n";
  auto first = request(port, "POST", std::string(kPrefix) + "play", address, headers);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(first.get("Cache-Control"), "no-store");
  auto second = request(port, "POST", std::string(kPrefix) + "play", address, headers);
  EXPECT_EQ(second.status, 409);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  state->waitForTasks();
  auto s = request(port, "GET", std::string(kPrefix) + "state", address);
  EXPECT_EQ(s.body, "{\"phase\":\"ready\",\"connection\":\"online\",\"done\":0,\"total\":0}\n");
}

TEST_F(PanelServer, WindowEventsStreamStaysOpenUntilRootEnds) {
  Connection a(port), b(port);
  const std::string req =
      "GET " + std::string(kPrefix) + "window-events HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  a.send(req);
  auto r = a.readResponse(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.get("Referrer-Policy"), "no-referrer");
  // Chunked framing around exactly the 12 bytes.
  std::string bytes = a.pending();
  while (bytes.size() < 17) bytes += a.readSome(1s).value_or("");
  EXPECT_EQ(bytes, "c\r\n: launcher\n\n\r\n");
  EXPECT_FALSE(a.closedWithin(300ms));
  EXPECT_TRUE(session->ready.closed());
  EXPECT_EQ(session->clients.load(), 1);

  b.send(req);
  EXPECT_EQ(b.readResponse(true).status, 200);
  for (int i = 0; i < 100 && session->clients.load() != 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session->clients.load(), 2);

  rootScope.cancel();
  EXPECT_TRUE(a.closedWithin(2s));
  EXPECT_TRUE(b.closedWithin(2s));
  for (int i = 0; i < 100 && session->clients.load() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session->clients.load(), 0);
}

TEST_F(PanelServer, WindowEventsEndsWhenTheClientLeaves) {
  {
    Connection a(port);
    a.send("GET " + std::string(kPrefix) + "window-events HTTP/1.1\r\nHost: " + address +
           "\r\n\r\n");
    EXPECT_EQ(a.readResponse(true).status, 200);
    for (int i = 0; i < 100 && session->clients.load() != 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(session->clients.load(), 1);
  }
  for (int i = 0; i < 200 && session->clients.load() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session->clients.load(), 0);
}

TEST_F(PanelServer, PageFileRangesAndKeepAlive) {
  Connection c(port);
  const std::string get = "GET " + std::string(kPrefix) + " HTTP/1.1\r\nHost: " + address + "\r\n";
  c.send(get + "\r\n");
  auto whole = c.readResponse();
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 20u);
  EXPECT_EQ(whole.get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.has("Last-Modified"));
  EXPECT_FALSE(whole.has("ETag"));
  // Same connection: a range of it.
  c.send(get + "Range: bytes=2-9\r\n\r\n");
  auto part = c.readResponse();
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(2, 8));
  EXPECT_EQ(part.get("Content-Range"), "bytes 2-9/" + std::to_string(whole.body.size()));
  EXPECT_EQ(part.get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace lorn
