// A clean-up that runs when the scope ends, on every way out.
#pragma once

#include <utility>

namespace lorn {

// The one guard for work that belongs to no object of its own: a context's cancel belongs to its
// ContextScope, a descriptor to its FileHandle, a temporary file to its StagedPath. No allocation,
// so it may sit on a hot path.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { fn_(); }

 private:
  F fn_;
};

}  // namespace lorn
