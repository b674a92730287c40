// The error value: a text, and the system error code and cause it came from.
//
// Wrapping keeps the cause, so a caller can still ask whether somewhere down the chain the system
// said "address already in use" after several layers added their prefixes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace lorn {

class Error {
 public:
  explicit Error(std::string message) : text_(std::move(message)) {}

  // "what: <system message>", or the system message alone when what is empty.
  static Error fromSystem(std::error_code code, std::string_view what = {});
  // The calling thread's errno.
  static Error fromErrno(std::string_view what = {});

  // "prefix: <this text>"; this error stays the cause.
  Error wrap(std::string_view prefix) const;
  // An error with a text of its own that still has this one as its cause.
  Error rewrite(std::string text) const;

  const std::string& message() const { return text_; }
  // The system code of this error or of the nearest wrapped cause that has one.
  std::error_code code() const;
  // True when this error or any error it wraps carries a code equivalent to the condition.
  bool is(std::errc condition) const;

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace lorn
