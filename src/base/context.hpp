// Cancellation and deadlines shared by threads, child processes and I/O.
//
// A context ends once, by its own cancel function, by its deadline or by its parent ending; after
// that done() is true and err() tells why. Blocking waits wake when it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace lorn {

namespace detail {
struct ContextState;
struct DeadlineQueue;
}  // namespace detail

class ContextScope;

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

// Contexts come from a Timers (below), whose thread ends them at their deadlines; a child shares
// its parent's. A default-constructed Context never ends and has no timer: it can be cancelled
// through a child, but a deadline below it is a programming error and aborts.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends.
  Context() = default;

  // A child that ends with this context or by its own cancel function, which the returned scope
  // calls when it goes: `auto [ctx, cancel] = parent.withTimeout(limit);` needs no guard of its
  // own, and a context must be moved out in its scope to outlive the block.
  ContextScope withCancel() const;
  ContextScope withTimeout(std::chrono::milliseconds limit) const;
  ContextScope withDeadline(Clock::time_point deadline) const;

  bool done() const;
  // "context canceled" or "context deadline exceeded" once ended; meaningless before.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // The time its deadlines are measured in: its Timers' clock (the steady clock without one).
  Clock::time_point now() const;

  // Blocks until the context ends.
  void wait() const;
  // Sleeps for the duration, by its Timers' clock; false when the context ended first.
  bool sleepFor(std::chrono::milliseconds duration) const;

  // Runs fn once when the context ends, on the thread that ends it (at once, on this thread, when
  // it has already ended). fn must not block.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  friend class Timers;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A context with its cancel function, which runs when the scope goes (unless it was moved from).
// Binds as `auto [ctx, cancel] = ...`; both names refer into the scope.
class ContextScope {
 public:
  // A context that never ends, with nothing to cancel.
  ContextScope() = default;
  ContextScope(Context ctx, CancelFn cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ContextScope(ContextScope&& other) noexcept
      : ctx_(std::move(other.ctx_)), cancel_(std::exchange(other.cancel_, nullptr)) {}
  ContextScope& operator=(ContextScope&& other) noexcept {
    if (this != &other) {
      end();
      ctx_ = std::move(other.ctx_);
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  ~ContextScope() { end(); }

  const Context& context() const { return ctx_; }
  // Ends the context now (the scope's end does it otherwise).
  void cancel() const {
    if (cancel_) cancel_();
  }

  template <std::size_t I>
  auto& get() {
    if constexpr (I == 0) {
      return ctx_;
    } else {
      return cancel_;
    }
  }

 private:
  void end() { cancel(); }
  Context ctx_;
  CancelFn cancel_;
};

// The thread that ends contexts at their deadlines, and the root of the contexts it serves. Its
// owner joins the thread when it goes; a deadline still pending then never fires, so the owner
// outlives every wait that relies on one (main owns it, through the runtime).
class Timers {
 public:
  // Deadlines by clock, which must outlive the Timers.
  explicit Timers(const lorn::Clock& clock = steadyClock());
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // A context that never ends by itself and whose descendants' deadlines this thread serves.
  Context background() const;

 private:
  std::shared_ptr<detail::DeadlineQueue> queue_;
  // A plain thread: the macOS C++ library offers std::jthread only as an experimental feature,
  // and the destructor joins it anyway.
  std::thread thread_;
};

}  // namespace lorn

template <>
struct std::tuple_size<lorn::ContextScope> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, lorn::ContextScope> {
  using type = lorn::Context;
};
template <>
struct std::tuple_element<1, lorn::ContextScope> {
  using type = lorn::CancelFn;
};
