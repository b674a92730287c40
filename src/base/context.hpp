// Cancellation and deadlines shared by threads, child processes and I/O.
//
// A context ends once, by its own cancel function, by its deadline or by its parent ending; after
// that done() is true and err() tells why. Blocking waits wake when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace lorn {

namespace detail {
struct ContextState;
}

// Ends the context it belongs to; calling it again, or after the context ended, does nothing.
using CancelFn = std::function<void()>;

// Keeps a callback registered with a context; destroying it unregisters the callback. A callback
// that already started may still be running on the thread that ended the context.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends, like background().
  Context() = default;
  // Never ends.
  static Context background();

  std::pair<Context, CancelFn> withCancel() const;
  std::pair<Context, CancelFn> withTimeout(std::chrono::milliseconds limit) const;
  std::pair<Context, CancelFn> withDeadline(Clock::time_point deadline) const;

  bool done() const;
  // "context canceled" or "context deadline exceeded" once ended; meaningless before.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends.
  void wait() const;
  // Sleeps for the duration; false when the context ended first.
  bool sleepFor(std::chrono::milliseconds duration) const;

  // Runs fn once when the context ends, on the thread that ends it (at once, on this thread, when
  // it has already ended). fn must not block.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace lorn
