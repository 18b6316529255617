// A shared reference that is read and replaced as a whole under its own
// lock; readers get a shared pointer and keep the object alive while they
// use it.
#pragma once

#include <memory>
#include <mutex>

namespace tolvex::services {

template <class T>
class Slot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return p_;
  }
  void Set(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lk(mu_);
    p_ = std::move(p);
  }
  // Replaces the reference and hands back the one it held.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lk(mu_);
    std::swap(p_, p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace tolvex::services
