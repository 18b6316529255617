/*
 * Builds errors as immutable, shared nodes, each pointing to its cause. Wrapping copies the
 * cause's text into the new message at once, so reading a message never walks the chain.
 */
#include "platform/error.h"

namespace tolvex {

Error Error::New(std::string message) { return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr})); }

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), cause.rep_}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::message() const {
  static const std::string* kEmpty = new std::string();  // never destroyed, as ErrCanceled
  return rep_ ? rep_->message : *kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; the loop below never compares a null node.
  if (!target.rep_) return rep_ == nullptr;
  for (auto r = rep_; r; r = r->cause) {
    // Compares nodes, not texts: two errors made separately with the same message do not match.
    if (r == target.rep_) return true;
  }
  return false;
}

}  // namespace tolvex
