// Request context: cancellation that flows from parent to children, deadlines,
// and typed values. A Context is a cheap, copyable handle; every blocking call
// of the project takes one.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"

namespace tolvex {

using Clock = std::chrono::steady_clock;

// Sentinel errors, compared with Error::Is.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A typed key for context values; define one as a namespace-scope constant:
//   inline const ContextKey<std::string> kTraceKey{"trace"};
template <class T>
struct ContextKey {
  const char* name;
};

class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::function<void()> f) : f_(std::move(f)) {}
  void operator()() const {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // A child cancelled by the returned function or with its parent.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A context that keeps the parent's values but is never cancelled
  // (background work started by a request that outlives it).
  static Context WithoutCancel(const Context& parent);

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAny(key.name, std::any(std::move(value)));
  }
  // The value stored under key, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* a = FindAny(key.name);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else no error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks up to `d`; returns false early when the context is done first.
  bool SleepFor(Clock::duration d) const;
  // Blocks until done.
  void Wait() const;

  // Runs f (on the cancelling thread) once the context is done; at once when it
  // already is. Returns an id for Unregister. Callbacks must be quick.
  uint64_t OnDone(std::function<void()> f) const;
  void Unregister(uint64_t id) const;

 private:
  friend struct ContextAccess;
  Context WithAny(const char* key, std::any v) const;
  const std::any* FindAny(const char* key) const;

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// Who made the request. A guest is a caller that did not present the API key
// while one is configured; a context without the mark is an owner's (start-up,
// background work, requests when no key is set).
inline const ContextKey<bool> kGuestKey{"guest"};
inline bool IsGuest(const Context& ctx) {
  const bool* g = ctx.Value(kGuestKey);
  return g && *g;
}

// Scoped registration of a done-callback.
class DoneCallback {
 public:
  DoneCallback(const Context& ctx, std::function<void()> f) : ctx_(ctx), id_(ctx.OnDone(std::move(f))) {}
  ~DoneCallback() { ctx_.Unregister(id_); }
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace tolvex
