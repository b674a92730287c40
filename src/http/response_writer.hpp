// Private to src/http (and its tests): the response writer behind Exchange, and the rules that
// decide how an answer is framed.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "http/target.hpp"

namespace lorn::http {

class Session;

// The Content-Length of an answer whose header goes out only after the handler returned, so that
// its whole body is known: the bytes written, unless the handler framed the answer itself
// (Content-Length or Transfer-Encoding) or the status allows no body. A HEAD answer counts the
// bytes of the body it does not send; when the handler wrote none it gets no length, for the
// handler may not have known it.
std::optional<std::uint64_t> completeContentLength(unsigned status, bool head, bool framed,
                                                   std::uint64_t written);

// What decides how an answer's end is made known, when its header goes out.
struct FramingFacts {
  bool withBody = true;     // the status allows a body and the request is not HEAD
  bool hasLength = false;   // the header has a Content-Length
  bool complete = false;    // the handler has returned: the whole body goes with the header
  unsigned version = 11;    // the request's HTTP version, 11 for 1.1
  bool keepAlive = true;    // the request lets the connection stay open
  bool stopping = false;    // the server is shutting down
  bool bodyUnread = false;  // the request's body will not be read to its end
};
struct Framing {
  bool chunked = false;  // Transfer-Encoding: chunked is added
  bool close = false;    // Connection: close is added, and the connection ends after the answer
};
Framing responseFraming(const FramingFacts& facts);

// One request's answer, written on the session's connection. Lives on the session's loop for
// the time of one handler call; finish() completes the answer after it.
class ResponseWriter final : public Exchange {
 public:
  ResponseWriter(Session& s, beast::http::request_parser<beast::http::buffer_body>& parser,
                 Target target, std::string host);

  std::string_view method() const override { return method_; }
  beast::http::verb verb() const override { return parser_.get().method(); }
  std::string_view host() const override { return host_; }
  const std::string& path() const override { return target_.path; }
  std::string_view rawQuery() const override { return target_.query; }
  std::string_view target() const override { return target_.raw; }
  const beast::http::fields& requestHeader() const override { return parser_.get().base(); }

  beast::http::fields& header() override { return header_; }
  void writeHeader(unsigned status) override {
    if (status_ == 0 && !sent_) status_ = status;
  }
  bool headerSent() const override { return sent_; }

  asio::awaitable<void> writeBytes(std::span<const char> bytes) override;
  asio::awaitable<Result<std::size_t>> readBody(std::span<char> out) override;
  asio::awaitable<bool> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  void abort() override;
  asio::awaitable<bool> flush() override;
  asio::awaitable<void> waitGone(const Context& ctx) override;

  // Completes the response after the handler returned.
  asio::awaitable<void> finish();

  // Whether the connection may serve another request after this one.
  bool reusable() const { return reusable_ && !broken_ && !closeAfter_; }
  // Whether the connection failed or was given up on.
  bool broken() const { return broken_; }

 private:
  // Writes first, then second; the writer is broken when that fails.
  asio::awaitable<void> raw(std::string_view first, std::string_view second = {});
  asio::awaitable<void> send(bool final);
  // stopping: the server has asked the connection to end.
  std::string headerBlock(bool final, bool stopping);

  Session& s_;
  beast::http::request_parser<beast::http::buffer_body>& parser_;
  Target target_;
  std::string host_;
  std::string method_;
  bool head_ = false;
  beast::http::fields header_;
  unsigned status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool closeAfter_ = false;
  bool reusable_ = true;
  bool continued_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string pending_;
};

}  // namespace lorn::http
