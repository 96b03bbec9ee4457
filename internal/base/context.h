// Context: an immutable request-scoped value carrying cancellation, an
// optional deadline and typed values. Copying is cheap (a shared pointer).
//
//   auto [ctx, cancel] = Context::Background().WithTimeout(5s);
//   if (ctx.Done()) return ctx.Err();
//   ctx.Sleep(100ms);                       // false if cancelled first
//   ctx.WithValue(ClientInfo{...}).Value<ClientInfo>();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <typeindex>

#include "internal/base/error.h"

namespace quarnel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled when cancel() is called or the parent is.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child with a deadline (the earlier of this one and the parent's).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;
  // A child that keeps this context's values but is never cancelled and has
  // no deadline (work queued for later must outlive the caller's request).
  Context WithoutCancel() const;
  // A child carrying value (keyed by its type); the parent's values remain visible.
  template <typename T>
  Context WithValue(T value) const {
    return WithValueImpl(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }

  // The nearest value of type T, or nullptr.
  template <typename T>
  const T* Value() const {
    return static_cast<const T*>(ValueImpl(std::type_index(typeid(T))));
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while not done; Canceled() or DeadlineExceeded() afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The token that is stopped on cancellation (not on deadline expiry: use
  // Wait/Sleep, which honour both).
  std::stop_token StopToken() const;

  // Sleeps for d; returns false if the context ended first.
  bool Sleep(Clock::duration d) const;
  // Blocks on cv under lock until pred() holds or the context ends; returns pred().
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    auto dl = Deadline();
    if (dl) return cv.wait_until(lock, StopToken(), *dl, pred);
    return cv.wait(lock, StopToken(), pred);
  }

  static const Error& Canceled();          // "context canceled"
  static const Error& DeadlineExceeded();  // "context deadline exceeded"

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Context WithValueImpl(std::type_index key, std::shared_ptr<const void> v) const;
  const void* ValueImpl(std::type_index key) const;
  std::pair<Context, CancelFunc> Derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace quarnel
