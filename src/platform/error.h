// Error values. An Error is either empty (no error) or carries a message and,
// optionally, the error it wraps. Messages follow the lower-case chain style:
// Wrap("error getting stream", cause) reads "error getting stream: <cause>".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex {

class Error {
 public:
  Error() = default;  // no error

  static Error New(std::string message);
  // "<prefix>: <cause message>", with the cause kept attached.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A message written in full by the caller, with the cause kept attached
  // (for a cause whose text stands elsewhere than at the end).
  static Error WithCause(std::string message, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text ("" for no error).
  const std::string& message() const;
  // The wrapped error (empty when there is none).
  Error cause() const;

  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(implicit)

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tolvex
