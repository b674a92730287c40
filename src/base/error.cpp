#include "base/error.hpp"

#include <cerrno>

namespace lorn {

std::string_view name(ErrorKind kind) {
  switch (kind) {
#define ERROR_KIND(name, text) \
  case ErrorKind::name:        \
    return text;
#include "base/error_kinds.hpp"
#undef ERROR_KIND
  }
  return "unknown";
}

ErrorKind kindOf(std::error_code code) {
  if (code == std::errc::timed_out) return ErrorKind::timeout;
  if (code == std::errc::operation_canceled) return ErrorKind::cancelled;
  if (code == std::errc::connection_reset || code == std::errc::broken_pipe) {
    return ErrorKind::closed;
  }
  if (code == std::errc::connection_refused || code == std::errc::host_unreachable ||
      code == std::errc::network_unreachable) {
    return ErrorKind::dial;
  }
  return ErrorKind::system;
}

Error Error::fromSystem(std::error_code code, std::string_view what) {
  return fromSystem(kindOf(code), code, what);
}

Error Error::fromSystem(ErrorKind kind, std::error_code code, std::string_view what) {
  std::string text = what.empty() ? code.message() : std::string(what) + ": " + code.message();
  Error e(kind, std::move(text));
  e.code_ = code;
  return e;
}

Error Error::fromErrno(std::string_view what) {
  return fromSystem(std::error_code(errno, std::system_category()), what);
}

Error Error::wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += text_;
  return rewrite(std::move(text));
}

Error Error::rewrite(std::string text) const {
  Error e;
  e.text_ = std::move(text);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_) return *e->kind_;
  }
  return ErrorKind::other;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(std::errc condition) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ && e->code_ == condition) return true;
  }
  return false;
}

}  // namespace lorn
