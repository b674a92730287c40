#include "http/proxy.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "http/dial.hpp"
#include "http/fields.hpp"
#include "http/io.hpp"
#include "http/io_error.hpp"
#include "http/parse.hpp"
#include "http/tls.hpp"

namespace lorn::http {

namespace bhttp = beast::http;
namespace ssl = asio::ssl;

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;
// Resolving and connecting to the origin; an address that never answers would otherwise hold a
// player's request for the system's own limit, minutes on some.
constexpr std::chrono::seconds kConnectLimit{30};

struct Origin {
  std::string host;  // without brackets: for the lookup, SNI and the certificate check
  std::string port;  // decimal
  unsigned short portNumber = 443;
  std::string authority;  // as it goes into Host
};

std::optional<Origin> parseOrigin(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (url.empty() || url.find_first_of("/?#@ \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  Origin o;
  o.authority = std::string(url);
  std::string_view port;
  if (url.starts_with('[')) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = std::string(url.substr(1, close - 1));
    url.remove_prefix(close + 1);
    if (!url.empty()) {
      if (url.front() != ':') return std::nullopt;
      port = url.substr(1);
    }
  } else {
    auto colon = url.rfind(':');
    o.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
    if (o.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (o.host.empty()) return std::nullopt;
  if (port.empty()) {
    o.port = "443";
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    o.port = std::string(port);
    o.portNumber = static_cast<unsigned short>(value);
  }
  return o;
}

// Headers that describe one connection, not the message: never passed on, either way.
constexpr std::string_view kHopByHop[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// A request's own forwarding headers would let the player claim any address to the origin.
constexpr std::string_view kForwarding[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                            "X-Forwarded-Proto"};

// The hop-by-hop names plus every header that a Connection header names.
std::vector<std::string> connectionHeaders(const bhttp::fields& h) {
  std::vector<std::string> names(std::begin(kHopByHop), std::end(kHopByHop));
  for (const auto& f : h) {
    if (!asciiIEquals(f.name_string(), "Connection")) continue;
    std::string_view list = f.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto token = trimOws(list.substr(0, comma));
      if (!token.empty()) names.emplace_back(token);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return names;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (asciiIEquals(n, name)) return true;
  }
  return false;
}

bool isForwarding(std::string_view name) {
  for (auto fw : kForwarding) {
    if (asciiIEquals(fw, name)) return true;
  }
  return false;
}

// How the request's body goes to the origin: with framing of our own, whatever the player used.
struct BodyFraming {
  std::optional<std::uint64_t> length;  // a known length, never zero
  bool chunked = false;                 // any other body
  bool present() const { return chunked || length.has_value(); }
};

// A Transfer-Encoding makes the body chunked; a Content-Length above zero makes it that long; a
// zero length, or neither header, is no body.
BodyFraming requestFraming(const bhttp::fields& in) {
  BodyFraming framing;
  if (in.find(bhttp::field::transfer_encoding) != in.end()) {
    framing.chunked = true;
  } else if (auto it = in.find(bhttp::field::content_length); it != in.end()) {
    // The request's parser has taken the value already, so it is valid.
    if (const auto n = parseContentLength(it->value()); n && *n > 0) framing.length = n;
  }
  return framing;
}

// The request's head as the origin gets it: the method and target as received, the origin's own
// Host, the player's end-to-end headers in their order, then our framing of the body. The
// player's Host, framing and Expect give way to ours; hop-by-hop and forwarding headers stay out.
std::string originRequestHead(const Exchange& ex, std::string_view authority,
                              const BodyFraming& framing) {
  const auto& in = ex.requestHeader();
  std::string head;
  head.reserve(1024);
  head += ex.method();
  head += ' ';
  head += ex.target();
  head += " HTTP/1.1\r\nHost: ";
  head += authority;
  head += "\r\n";
  const auto drop = connectionHeaders(in);
  for (const auto& f : in) {
    const auto name = f.name_string();
    if (listed(drop, name) || asciiIEquals(name, "Host") || asciiIEquals(name, "Content-Length") ||
        asciiIEquals(name, "Expect") || isForwarding(name)) {
      continue;
    }
    const auto value = f.value();
    head.append(name.data(), name.size()).append(": ");
    head.append(value.data(), value.size()).append("\r\n");
  }
  if (framing.length) head += "Content-Length: " + std::to_string(*framing.length) + "\r\n";
  if (framing.chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

// One piece of the player's body as it goes on the wire: as it is under a known length; as a
// chunk when chunked, the last (empty) piece as the final chunk.
std::string bodyFrame(std::span<const char> piece, bool chunked) {
  std::string frame;
  if (chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    frame = size;
    if (!piece.empty())
      frame.append(piece.data(), piece.size()).append("\r\n");
    else
      frame += "\r\n";
  } else if (!piece.empty()) {
    frame.assign(piece.data(), piece.size());
  }
  return frame;
}

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

struct Conn {
  // Takes over a dialled connection: Asio's stream drives the same SSL object from here on.
  Conn(asio::io_context& loop, TlsConnection dialed)
      : stream(std::move(dialed.socket), dialed.ssl.release()), idleTimer(loop) {}
  tcp::socket& socket() { return stream.next_layer(); }
  void close() {
    boost::system::error_code ec;
    socket().close(ec);
  }

  ssl::stream<tcp::socket> stream;
  // Bounded: an origin's header or chunk line that never ends fails the answer, not the process.
  beast::flat_buffer buffer{kMaxBufferedBytes};
  asio::steady_timer idleTimer;
  std::uint64_t generation = 0;  // which idle spell the pending idle timer belongs to
};

// A pooled connection that the origin closed, or that holds bytes nobody asked for, is no use.
bool looksAlive(Conn& c) {
  if (c.buffer.size() > 0 || !c.socket().is_open()) return false;
  char probe;
  const ssize_t n = ::recv(c.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Writes the request, head and body, to the origin. The origin's failure is the code returned; a
// player whose body cannot be read is the error, and the connection is then half-written.
asio::awaitable<Result<boost::system::error_code>> sendRequest(Exchange& ex, Conn& conn,
                                                               const std::string& head,
                                                               const BodyFraming& framing) {
  boost::system::error_code ec;
  co_await asio::async_write(conn.stream, asio::buffer(head),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !framing.present()) co_return ec;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto got = co_await ex.readBody(buf);
    if (!got) co_return fail(got.error());
    const std::string frame = bodyFrame(std::span<const char>(buf.data(), *got), framing.chunked);
    if (!frame.empty()) {
      co_await asio::async_write(conn.stream, asio::buffer(frame),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || *got == 0) co_return ec;
  }
}

// Reads answers until the final one's header is in the parser: interim answers (100 Continue,
// 103 Early Hints) are not passed on. A 101 is refused, as this side never asks to switch
// protocols. A HEAD request's answer has no body, whatever its header says.
asio::awaitable<boost::system::error_code> readFinalHeader(Conn& conn,
                                                           std::optional<ResponseParser>& parser,
                                                           bool headRequest) {
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);
    if (headRequest) parser->skip(true);
    const auto ec = co_await parseHeader(conn.stream, conn.buffer, *parser);
    if (ec) co_return ec;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200) co_return boost::system::error_code{};
    if (status == 101) co_return bhttp::error::bad_version;
  }
}

// readFinalHeader within limit; nullopt when the limit passed first. The read is cancelled then,
// and the connection stands in the middle of an answer: it is of no further use.
asio::awaitable<std::optional<boost::system::error_code>> readFinalHeaderWithin(
    std::chrono::milliseconds limit, Conn& conn, std::optional<ResponseParser>& parser,
    bool headRequest) {
  co_return co_await withDeadline(readFinalHeader(conn, parser, headRequest),
                                  std::chrono::steady_clock::now() + limit);
}

// The answer's header as the player gets it: its status and fields, less those that describe the
// origin's connection. A chunked answer's length is ours to frame; a Content-Length beside it
// would lie.
void passHeaderOn(const ResponseParser& parser, Exchange& ex) {
  const auto& response = parser.get();
  auto& out = ex.header();
  const auto drop = connectionHeaders(response);
  for (const auto& f : response) {
    if (listed(drop, f.name_string())) continue;
    out.insert(f.name_string(), f.value());
  }
  if (parser.chunked()) out.erase(bhttp::field::content_length);
  ex.writeHeader(response.result_int());
}

// Streams the answer's body to the player as it arrives; true when all of it went through. A
// player that leaves ends it quietly; an origin that fails inside it is logged and the player's
// connection is reset, since the header is out and a short body must not look complete.
asio::awaitable<bool> relayBody(Exchange& ex, Conn& conn, ResponseParser& parser,
                                std::string_view authority) {
  std::vector<char> buf(kCopyBuffer);
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = buf.data();
    body.size = buf.size();
    // A body that ends with the connection ends there even without TLS close-notify.
    auto ec = co_await parseSome(conn.stream, conn.buffer, parser);
    const std::size_t got = buf.size() - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (got > 0) {
      co_await ex.writeBytes(std::span<const char>(buf.data(), got));
      // Passed on as it arrives: a streamed answer must not wait in our buffer.
      if (!co_await ex.flush()) co_return false;  // the rest of the answer is of no use
    }
    if (ec) {
      logLine("http: proxy error: read body from " + std::string(authority) + ": " + ec.message());
      ex.abort();
      co_return false;
    }
  }
  co_return true;
}

// A request on its way to the origin, and the connection and answer it got there.
struct Upstream {
  std::shared_ptr<Conn> conn;
  std::optional<ResponseParser> parser;
};

asio::awaitable<void> badGateway(Exchange& ex, const Error& why) {
  logLine("http: proxy error: " + why.message());
  ex.writeHeader(502);
  co_return;
}

// The origin closed or reset the connection: a kept-alive one may have gone stale while idle.
bool staleConnectionError(const boost::system::error_code& ec) {
  return ioKind(ec) == ErrorKind::closed;
}

}  // namespace

struct ReverseProxy::Impl : std::enable_shared_from_this<ReverseProxy::Impl> {
  explicit Impl(asio::io_context& loop) : loop(loop) {}
  asio::io_context& loop;  // where origin connections live
  ProxyOptions options;
  std::string originText;
  std::optional<Origin> origin;
  ssl::context tls{ssl::context::tls_client};
  // Why the settings could not be made by the rule; then no connection is tried at all, rather
  // than one that verifies less.
  std::optional<Error> tlsBroken;
  mutable std::mutex mu;
  std::deque<std::shared_ptr<Conn>> idle;  // the most recently used at the back

  std::shared_ptr<Conn> takeIdle() {
    for (;;) {
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) return nullptr;
        c = std::move(idle.back());
        idle.pop_back();
      }
      if (looksAlive(*c)) return c;
      c->close();
    }
  }

  void putIdle(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (idle.size() >= options.maxIdlePerHost) {
      c->close();
      return;
    }
    const std::uint64_t generation = ++c->generation;
    idle.push_back(c);
    // Armed under the lock: once the connection is in the list another request may take it and
    // put it back, and the timer must not be touched by two threads at once. A timer of an
    // earlier idle spell may still fire; the generation tells it apart.
    c->idleTimer.expires_after(options.idleTimeout);
    c->idleTimer.async_wait([weak = weak_from_this(), conn = std::weak_ptr<Conn>(c),
                             generation](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      auto c = conn.lock();
      if (!self || !c) return;
      {
        std::lock_guard lock(self->mu);
        auto it = std::find(self->idle.begin(), self->idle.end(), c);
        if (it == self->idle.end() || c->generation != generation) return;
        self->idle.erase(it);
      }
      c->close();
    });
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> dial() {
    if (tlsBroken) co_return fail(*tlsBroken);
    const Origin& o = *origin;
    auto dialed = co_await dialTls(
        o.host, o.portNumber, tls.native_handle(),
        DialLimits{.connect = kConnectLimit, .handshake = options.tlsHandshakeTimeout},
        loop.get_executor());
    if (!dialed) co_return fail(dialed.error());
    co_return std::make_shared<Conn>(loop, std::move(*dialed));
  }

  // Sends the request and reads the final answer's header into up; false when the player has
  // been answered 502 instead. A pooled connection may have been closed by the origin just as it
  // was picked: a request without body is then sent once more on a fresh connection, as browsers
  // do. Nothing is sent again after the header limit passed, or once a body went out.
  asio::awaitable<bool> forward(Exchange& ex, const std::string& head, const BodyFraming& framing,
                                Upstream& up) {
    const bool headRequest = ex.verb() == bhttp::verb::head;
    for (int attempt = 0;; ++attempt) {
      up.conn = takeIdle();
      const bool reused = up.conn != nullptr;
      if (!up.conn) {
        auto dialed = co_await dial();
        if (!dialed) {
          co_await badGateway(ex, dialed.error());
          co_return false;
        }
        up.conn = std::move(*dialed);
      }
      auto sent = co_await sendRequest(ex, *up.conn, head, framing);
      if (!sent) {
        up.conn->close();
        co_await badGateway(ex, sent.error());
        co_return false;
      }
      boost::system::error_code ec = *sent;
      bool timedOut = false;
      if (!ec) {
        auto header = co_await readFinalHeaderWithin(options.responseHeaderTimeout, *up.conn,
                                                     up.parser, headRequest);
        timedOut = !header.has_value();
        if (header) ec = *header;
      }
      if (!ec && !timedOut) co_return true;
      up.conn->close();
      if (reused && !framing.present() && attempt == 0 && staleConnectionError(ec) && !timedOut) {
        continue;
      }
      if (timedOut) {
        co_await badGateway(ex, Error(ErrorKind::timeout, "timeout awaiting response headers"));
      } else {
        co_await badGateway(ex, ioError(ec, "read response from " + origin->authority));
      }
      co_return false;
    }
  }
};

std::shared_ptr<ReverseProxy> ReverseProxy::create(IoPool& pool, tls::TrustedRoots& roots,
                                                   std::string_view origin, ProxyOptions options) {
  auto impl = std::make_shared<Impl>(pool.main());
  impl->options = options;
  impl->originText = std::string(origin);
  impl->origin = parseOrigin(origin);
  auto* ctx = impl->tls.native_handle();
  if (auto applied = tls::applyClientPolicy(ctx, roots, "http: proxy: tls settings"); !applied) {
    logLine(applied.error().message());
    impl->tlsBroken = applied.error();
  }
  // This side frames its messages as HTTP/1.1 only; say so, so no origin starts HTTP/2.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  return std::shared_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

ReverseProxy::~ReverseProxy() = default;

std::size_t ReverseProxy::idleConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

asio::awaitable<void> ReverseProxy::serve(Exchange& ex) {
  auto impl = impl_;
  if (!impl->origin) {
    co_await badGateway(ex, Error(ErrorKind::other, "invalid origin \"" + impl->originText + "\""));
    co_return;
  }
  const BodyFraming framing = requestFraming(ex.requestHeader());
  const std::string head = originRequestHead(ex, impl->origin->authority, framing);
  Upstream up;
  if (!co_await impl->forward(ex, head, framing, up)) co_return;
  passHeaderOn(*up.parser, ex);
  const bool whole = co_await relayBody(ex, *up.conn, *up.parser, impl->origin->authority);
  // Only a connection that ended its answer where the next one starts may serve again.
  if (whole && up.parser->keep_alive() && up.conn->buffer.size() == 0) {
    impl->putIdle(std::move(up.conn));
  } else {
    up.conn->close();
  }
}

}  // namespace lorn::http
