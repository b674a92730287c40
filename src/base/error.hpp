// The error value: a kind, a text, and the system error code and cause it came from.
//
// Wrapping keeps the cause, so a caller can still ask whether somewhere down the chain the system
// said "address already in use" after several layers added their prefixes, and what kind of
// failure it was: callers decide on the kind, never on the text, which is for people.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lorn {

enum class ErrorKind {
#define ERROR_KIND(name, text) name,
#include "base/error_kinds.hpp"
#undef ERROR_KIND
};

std::string_view name(ErrorKind kind);
// For test output and logs. A template, so that only code that already uses streams (the
// tests) instantiates it: the launcher's own objects stay free of the stream library.
template <class Stream>
requires requires(Stream& out, std::string_view text) { out << text; }
Stream& operator<<(Stream& out, ErrorKind kind) {
  out << name(kind);
  return out;
}

// The kind a system code plainly means (ETIMEDOUT: timeout, ECONNRESET: closed), else system.
ErrorKind kindOf(std::error_code code);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : text_(std::move(message)), kind_(kind) {}

  // "what: <system message>", or the system message alone when what is empty; of the kind the
  // code means (kindOf) unless one is given.
  static Error fromSystem(std::error_code code, std::string_view what = {});
  static Error fromSystem(ErrorKind kind, std::error_code code, std::string_view what = {});
  // The calling thread's errno.
  static Error fromErrno(std::string_view what = {});

  // "prefix: <this text>"; this error stays the cause, and its kind the kind.
  Error wrap(std::string_view prefix) const;
  // An error with a text of its own that still has this one as its cause, and its kind.
  Error rewrite(std::string text) const;

  const std::string& message() const { return text_; }
  // The kind this error was made with or, for a wrap or a rewrite, its cause's.
  ErrorKind kind() const;
  // The system code of this error or of the nearest wrapped cause that has one.
  std::error_code code() const;
  // True when this error or any error it wraps carries a code equivalent to the condition.
  bool is(std::errc condition) const;

 private:
  Error() = default;

  std::string text_;
  std::error_code code_;
  std::optional<ErrorKind> kind_;  // none for a wrap or a rewrite: the cause's
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace lorn
