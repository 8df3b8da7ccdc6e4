// core/context.hpp: cancellation tree with deadlines and cancel callbacks, in Go's shape.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace vrek::core {

namespace detail {
struct ContextState;
}

class Context;
class CancelFunc;
struct CancellableContext;
CancellableContext WithCancel(const Context& parent);
CancellableContext WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);

using Clock = std::chrono::steady_clock;

// Removes its callback from the context on destruction. After the destructor returns the
// callback is not running and will not run. Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Drops the callback now (same as destruction).
  void reset();
  // Drops the callback without waiting for a run of it in progress on another thread. Only
  // for callbacks that own (through shared_ptr) everything they touch; the io thread uses it
  // so that it never waits for a callback running elsewhere.
  void drop() noexcept;

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// A cheap, copyable handle to a node of the cancellation tree. Thread-safe: any thread may
// query, wait on or register callbacks with a context, and cancellation may come from any
// thread. A context is done once it, or any ancestor, is cancelled or its deadline passes.
class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  bool done() const noexcept;
  // True for a context that can never become done (Background), so that waiting for it can
  // be skipped.
  bool never_done() const noexcept;
  // Empty until done; then Cancelled ("context canceled") or DeadlineExceeded
  // ("context deadline exceeded"), whichever came first.
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const noexcept;

  // Runs `fn` once when the context becomes done, on the thread that cancels it (or at once
  // on this thread when it is already done). `fn` must not block or throw.
  [[nodiscard]] CancelRegistration on_done(std::function<void()> fn) const;

  // Blocks until done. Never call on an io thread.
  void wait() const;
  // Blocks until done or `until`; true when done.
  bool wait_until(Clock::time_point until) const;
  bool wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

 private:
  friend class CancelFunc;
  friend struct CancellableContext;
  friend CancellableContext WithCancel(const Context&);
  friend CancellableContext WithDeadline(const Context&, std::chrono::steady_clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context when called, and when destroyed: no child context outlives the scope
// that made it unless its CancelFunc is moved out. Calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;
  // Gives up the cancel-on-destruction duty (the context is then cancelled only by its
  // parent or deadline).
  void release() noexcept { state_.reset(); }

 private:
  friend CancellableContext WithCancel(const Context&);
  friend CancellableContext WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

struct CancellableContext {
  Context ctx;
  CancelFunc cancel;
};

CancellableContext WithCancel(const Context& parent);
// The child's deadline is the earlier of `deadline` and the parent's.
CancellableContext WithDeadline(const Context& parent, Clock::time_point deadline);
// Deadlines queued in the process-wide deadline thread (for tests and benchmarks: a context
// that ends takes its entry out at once).
std::size_t queued_deadlines();

inline CancellableContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace vrek::core
