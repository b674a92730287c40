#include "base/error.hpp"

#include <cerrno>

namespace lorn {

Error Error::fromSystem(std::error_code code, std::string_view what) {
  std::string text = what.empty() ? code.message() : std::string(what) + ": " + code.message();
  Error e(std::move(text));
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
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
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
