// A context with a deadline below a parent whose timer goes when the scope ends, on every way out.
//
// Context::withTimeout hands out the context and its cancel function as a pair, and forgetting the
// call leaves the timer running until the deadline. This holds both; once Context can hand out
// such a handle itself, the update code can take that one instead.
#pragma once

#include <chrono>

#include "base/context.hpp"

namespace lorn {

class ScopedDeadline {
 public:
  ScopedDeadline(const Context& parent, std::chrono::milliseconds limit) {
    std::tie(ctx_, cancel_) = parent.withTimeout(limit);
  }
  ~ScopedDeadline() { cancel_(); }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFn cancel_;
};

}  // namespace lorn
