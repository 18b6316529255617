/*
 * Implements cancellation, deadlines and values behind the Context handle. Copies of a context
 * share one CancelState; a child state keeps its parent alive and registers a callback there,
 * through which cancellation travels down. One background thread cancels states whose deadline has
 * come. Cancel marks the state under its mutex, then wakes waiters and runs callbacks with the
 * mutex released. A context without a state is never done.
 */
#include "platform/context.h"

#include <pthread.h>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex {

// Never destroyed: threads still running while the process exits (detached
// connection threads) cancel contexts with these after static destructors
// have run.
const Error& ErrCanceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1, so that 0 can mean "nothing registered".
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<CancelState> parent;
  uint64_t parent_cb = 0;

  // Takes this child's callback out of the parent, which would otherwise collect one for each
  // child that ended uncancelled.
  ~CancelState() {
    if (parent && parent_cb) {
      std::lock_guard<std::mutex> lk(parent->mu);
      parent->callbacks.erase(parent_cb);
    }
  }

  // The first reason wins: later calls return early and leave err as it is.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    // Run without mu, because a child's callback locks this same state to read err, and may drop
    // the last reference to a child, whose destructor locks it too.
    for (auto& [id, f] : cbs) f();
  }
};

// A list with the newest value first; nodes are const, so contexts can share tails. The key is
// only a pointer and must outlive the node.
struct ValueNode {
  const char* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

// One thread that fires deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<CancelState> st) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.emplace(when, std::move(st));
    }
    // The new entry may be the earliest, so the thread has to work out its wait again.
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    ::pthread_setname_np(::pthread_self(), "ctx-deadlines");
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      // An entry is not removed when its context is cancelled early; at its time it finds the
      // state gone or already done, and has no effect.
      auto st = it->second.lock();
      q_.erase(it);
      if (st) {
        // A callback may create a context with a deadline, and Add needs mu_.
        lk.unlock();
        st->Cancel(ErrDeadlineExceeded());
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> q_;
};

}  // namespace detail

using detail::CancelState;

struct ContextAccess {
  static void SetCancel(Context& c, std::shared_ptr<CancelState> st) { c.cancel_ = std::move(st); }
};

Context Context::Background() { return Context(); }

static std::pair<Context, CancelFunc> MakeChild(const Context& parent, std::shared_ptr<CancelState> parent_state,
                                                std::optional<Clock::time_point> deadline, Context child) {
  auto st = std::make_shared<CancelState>();
  if (parent_state) {
    std::optional<Clock::time_point> pd;
    {
      std::lock_guard<std::mutex> lk(parent_state->mu);
      pd = parent_state->deadline;
    }
    // A child cannot outlast its parent: 30 s asked under a parent with 5 s left gives 5 s.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  }
  st->deadline = deadline;
  if (parent_state) {
    // Weak on both sides: the parent stores this callback and the child holds the parent, so a
    // strong reference to either would form a cycle and leak.
    std::weak_ptr<CancelState> w = st;
    st->parent = parent_state;
    std::weak_ptr<CancelState> wp = parent_state;
    // If the parent is already done, the callback runs right here, the child starts cancelled with
    // the parent's reason, and parent_cb stays 0.
    st->parent_cb = parent.OnDone([w, wp] {
      auto s = w.lock();
      auto p = wp.lock();
      if (!s) return;
      Error e;
      if (p) {
        std::lock_guard<std::mutex> lk(p->mu);
        e = p->err;
      }
      s->Cancel(e ? e : ErrCanceled());
    });
  }
  if (deadline) {
    // A zero or negative timeout ends here: the context is returned already done, without using
    // the timer.
    if (*deadline <= Clock::now()) {
      st->Cancel(ErrDeadlineExceeded());
    } else {
      detail::DeadlineTimer::Get().Add(*deadline, st);
    }
  }
  // The cancel function does not keep the state alive; once the state is gone, calling it does
  // nothing.
  std::weak_ptr<CancelState> w = st;
  CancelFunc cancel([w] {
    if (auto s = w.lock()) {
      s->Cancel(ErrCanceled());
      if (s->parent) {
        // detach from the parent so long-lived parents don't accumulate callbacks
        std::lock_guard<std::mutex> lk(s->parent->mu);
        s->parent->callbacks.erase(s->parent_cb);
      }
    }
  });
  ContextAccess::SetCancel(child, st);
  return {child, cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return MakeChild(parent, parent.cancel_, std::nullopt, parent);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return MakeChild(parent, parent.cancel_, deadline, parent);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// The new context has no state, so the parent's deadline is dropped along with its cancellation.
Context Context::WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

Context Context::WithAny(const char* key, std::any v) const {
  Context c = *this;
  c.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{key, std::move(v), values_});
  return c;
}

const std::any* Context::FindAny(const char* key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->next.get()) {
    // The text is compared too, so equal names at different addresses match. The newest value
    // hides older ones.
    if (n->key == key || std::strcmp(n->key, key) == 0) return &n->value;
  }
  return nullptr;
}

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard<std::mutex> lk(cancel_->mu);
  return cancel_->done;
}

Error Context::Err() const {
  if (!cancel_) return Error();
  std::lock_guard<std::mutex> lk(cancel_->mu);
  return cancel_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard<std::mutex> lk(cancel_->mu);
  return cancel_->deadline;
}

bool Context::SleepFor(Clock::duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock<std::mutex> lk(cancel_->mu);
  // The predicate covers spurious wake-ups and a context that was done beforehand, which returns
  // false without sleeping.
  return !cancel_->cv.wait_for(lk, d, [&] { return cancel_->done; });
}

void Context::Wait() const {
  if (!cancel_) {
    // Never cancelled: block forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(cancel_->mu);
  cancel_->cv.wait(lk, [&] { return cancel_->done; });
}

uint64_t Context::OnDone(std::function<void()> f) const {
  if (!cancel_) return 0;
  {
    std::lock_guard<std::mutex> lk(cancel_->mu);
    // Test and insertion share one lock, so a concurrent Cancel either takes the callback or is
    // seen here as done; none is lost.
    if (!cancel_->done) {
      uint64_t id = cancel_->next_id++;
      cancel_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

// Does not wait: a callback that Cancel has already taken may still be running, or start, after
// this returns.
void Context::Unregister(uint64_t id) const {
  if (!cancel_ || id == 0) return;
  std::lock_guard<std::mutex> lk(cancel_->mu);
  cancel_->callbacks.erase(id);
}

}  // namespace tolvex
