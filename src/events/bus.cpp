/*
 * Fans published events out to the ring, an optional database writer, bounded subscriber queues
 * and callback threads. Publish caps oversized payloads, then copies the list of targets under the
 * shared mu_ and pushes to them without holding it, so a slow consumer loses events instead of
 * delaying the publisher. Each callback subscriber and the persister own a queue, a mutex and a
 * thread; Deactivate and the Persister destructor end those threads and are run with mu_ released.
 * Publishing and subscribing fail until Start has run and again after Stop, while persistence also
 * needs EnablePersistence to have supplied a database.
 */
#include "events/bus.h"

#include <pthread.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "events/tracing.h"
#include "platform/log.h"

namespace tolvex::events {

namespace {

// Linear search, exact and case-sensitive.
bool InList(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An empty list, which means "no restriction" in a filter, becomes JSON null and not [].
json::OrderedJson ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

int64_t NowUnixNanos() { return Time::Now().UnixNanos(); }

// Bytes of the texts and keys of a value; stops counting past `stop`.
size_t ApproxBytes(const json::Json& v, size_t stop) {
  // A text counts its bytes alone. Any other value starts at 8, so {"a": 1} counts 8 + 1 for the
  // key + 8 for the number = 17. Once the sum passes `stop` the loops end, and the result then
  // only says "more than stop"; pass SIZE_MAX for the full figure.
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  size_t n = 8;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end() && n <= stop; ++it) n += it.key().size() + ApproxBytes(it.value(), stop);
  } else if (v.is_array()) {
    for (auto it = v.begin(); it != v.end() && n <= stop; ++it) n += ApproxBytes(*it, stop);
  }
  return n;
}

bool HasLongText(const json::Json& v) {
  // Strictly greater: a text of exactly kMaxEventTextBytes passes. Object keys are not examined
  // here, they only count in ApproxBytes.
  if (v.is_string()) return v.get_ref<const std::string&>().size() > EventBus::kMaxEventTextBytes;
  if (v.is_object() || v.is_array()) {
    for (const auto& el : v)
      if (HasLongText(el)) return true;
  }
  return false;
}

// Both limits matter: one long text can break the first while the total stays small, and many
// short texts can break the second without any of them being long.
bool Oversized(const json::Json& v) {
  return HasLongText(v) || ApproxBytes(v, EventBus::kMaxEventDataBytes) > EventBus::kMaxEventDataBytes;
}

// Cuts long texts at any depth, in place. A 20000-byte ASCII text keeps 16384 - 64 = 16320 bytes,
// the mark reports 3680, and the result is 16346 bytes long. Since the result is within the cap, a
// second pass leaves it alone.
void CutTexts(json::Json& v) {
  if (v.is_string()) {
    std::string& s = v.get_ref<std::string&>();
    if (s.size() <= EventBus::kMaxEventTextBytes) return;
    // The 64 spare bytes cover the mark: 3 for the ellipsis, 19 for the fixed words and at most 20
    // digits. The loop below steps back over UTF-8 continuation bytes (10xxxxxx), so that the cut
    // falls before the first byte of a character.
    size_t keep = EventBus::kMaxEventTextBytes - 64;  // room for the mark: the result is within the cap
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;  // whole characters
    const size_t cut = s.size() - keep;
    s.resize(keep);
    s += "… [truncated " + std::to_string(cut) + " bytes]";
    s.shrink_to_fit();
    return;
  }
  if (v.is_object() || v.is_array()) {
    for (auto& el : v) CutTexts(el);
  }
}

void CapValue(JsonBox& box) {
  json::Json& v = box.get();
  if (!Oversized(v)) return;
  // Measured before CutTexts, because the replacement object reports the size of the value as it
  // arrived. This is the ApproxBytes estimate, not the length of the serialized JSON.
  const size_t original = ApproxBytes(v, SIZE_MAX);
  CutTexts(v);
  // Cutting texts may not be enough, for instance with a huge array of numbers; then the whole
  // value gives way to a small marker object.
  if (ApproxBytes(v, EventBus::kMaxEventDataBytes) > EventBus::kMaxEventDataBytes) {
    v = json::Json{{"truncated", true}, {"original_bytes", original}};
  }
}

// Read-only test, which lets Publish share an event that is within the limits and copy only one
// that is not.
bool NeedsCap(const Event& ev) {
  return ev.error.size() > EventBus::kMaxEventTextBytes || Oversized(ev.data.get()) || Oversized(ev.metadata.get());
}

// Caps the event's data, metadata and error text in place.
void CapEvent(Event& ev) {
  CapValue(ev.data);
  CapValue(ev.metadata);
  if (ev.error.size() > EventBus::kMaxEventTextBytes) {
    // Wrapped in a JSON string so that CutTexts applies the same cut and mark to the error text.
    json::Json e(std::move(ev.error));
    CutTexts(e);
    ev.error = e.get<std::string>();
  }
}

// The column order must match the value order in EventRowArgs; the placeholders are bound by
// position, so change both together.
constexpr std::string_view kInsertEventSQL =
    "INSERT INTO events (id, trace_id, span_id, timestamp, category, type, level, thread_id, "
    "session_id, data, metadata, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Stores absent optional ids as SQL NULL, so queries can tell them apart with IS NULL.
db::Value TextOrNull(const std::string& s) {
  if (s.empty()) return db::Null{};
  return s;
}

// Runs on the publishing thread, after capping, so the marshalled data and metadata are bounded.
// An empty error is stored as an empty text, unlike the optional ids, which become NULL.
std::vector<db::Value> EventRowArgs(const Event& ev) {
  return {
      ev.id,
      TextOrNull(ev.trace_id),
      TextOrNull(ev.span_id),
      FormatStoredTime(ev.timestamp),
      ev.category,
      ev.type,
      ev.level,
      TextOrNull(ev.thread_id),
      TextOrNull(ev.session_id),
      json::Marshal(ev.data.get()),
      json::Marshal(ev.metadata.get()),
      ev.error,
  };
}

}  // namespace

// The fields combine with AND, the values inside one list with OR: categories {a, b} with levels
// {error} accepts an error event of category a or b. Default filters accept any event.
bool MatchesFilters(const Event& ev, const SubscriptionFilters& f) {
  if (!f.categories.empty() && !InList(f.categories, ev.category)) return false;
  if (!f.types.empty() && !InList(f.types, ev.type)) return false;
  if (!f.levels.empty() && !InList(f.levels, ev.level)) return false;
  if (!f.thread_id.empty() && ev.thread_id != f.thread_id) return false;
  if (!f.session_id.empty() && ev.session_id != f.session_id) return false;
  return true;
}

json::OrderedJson FiltersToJSON(const SubscriptionFilters& f) {
  json::OrderedJson j = json::OrderedJson::object();
  j["Categories"] = ListOrNull(f.categories);
  j["Types"] = ListOrNull(f.types);
  j["Levels"] = ListOrNull(f.levels);
  j["ThreadID"] = f.thread_id;
  j["SessionID"] = f.session_id;
  return j;
}

json::OrderedJson StatsToJSON(const BusStats& s) {
  json::OrderedJson cfg = json::OrderedJson::object();
  cfg["BufferSize"] = s.config.buffer_size;
  cfg["SubscriberBuffer"] = s.config.subscriber_buffer;
  // The count is in nanoseconds, so the default 24 hours reads 86400000000000.
  cfg["RetentionPeriod"] = static_cast<int64_t>(s.config.retention_period.count());
  cfg["EnablePersistence"] = s.config.enable_persistence;
  json::OrderedJson j = json::OrderedJson::object();
  j["buffer_capacity"] = s.buffer_capacity;
  j["buffer_size"] = s.buffer_size;
  j["config"] = std::move(cfg);
  j["running"] = s.running;
  j["subscriber_count"] = s.subscriber_count;
  return j;
}

// ---- Subscriber ----

Subscriber::Subscriber(std::string id, SubscriptionFilters filters, size_t buffer_size)
    : id_(std::move(id)), filters_(std::move(filters)), buffer_size_(buffer_size) {}

// Takes the lock because Close may change the flag from another thread.
bool Subscriber::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

size_t Subscriber::pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// Full and closed look the same to the caller. The notification comes after the lock is released,
// so the woken reader does not immediately block on mu_.
bool Subscriber::TryPush(const EventPtr& ev) {
  {
    std::lock_guard lk(mu_);
    if (!active_ || queue_.size() >= buffer_size_) return false;
    queue_.push_back(ev);
  }
  cv_.notify_one();
  return true;
}

// Leaves the queue untouched: Next still hands out what was queued before it reports kClosed.
void Subscriber::Close() {
  {
    std::lock_guard lk(mu_);
    active_ = false;
  }
  cv_.notify_all();
}

// The flag is remembered, so a Wake that comes before Next is not lost. Several Wakes before the
// next kWoken count as one.
void Subscriber::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

Subscriber::Wait Subscriber::Next(Clock::time_point deadline, EventPtr* out) {
  std::unique_lock lk(mu_);
  for (;;) {
    // The order of these checks is the contract: queued events come first, even after Close or
    // past the deadline, then kClosed, then kWoken.
    if (!queue_.empty()) {
      *out = std::move(queue_.front());
      queue_.pop_front();
      return Wait::kEvent;
    }
    if (!active_) return Wait::kClosed;
    if (woken_) {
      // Consumed here, so one Wake does not make the following calls return early too.
      woken_ = false;
      return Wait::kWoken;
    }
    // A timeout can coincide with a push, Close or Wake. Only when none of them happened is it
    // reported; otherwise the loop goes round and the checks above pick the result.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && queue_.empty() && active_ && !woken_) {
      return Wait::kTimeout;
    }
  }
}

// ---- Callback subscribers: one delivery thread each ----

struct EventBus::FuncSub {
  std::string id;
  SubscriptionFilters filters;
  EventCallback callback;
  // SubscribeFunc replaces this with the configured capacity.
  size_t capacity = 10000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<EventPtr> queue;
  // Guarded by mu, like queue. Once false it stays false.
  bool active = true;
  std::thread worker;

  // Delivers in publish-queue order, one event at a time. The callback runs without mu, so pushes
  // go on while it works.
  void Run() {
    for (;;) {
      EventPtr ev;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !active || !queue.empty(); });
        // Tested before the queue, so events still waiting at deactivation are not delivered.
        if (!active) return;
        ev = std::move(queue.front());
        queue.pop_front();
      }
      // An exception leaving a thread function would terminate the process, so it is logged and
      // the next event is delivered.
      try {
        callback(ev);
      } catch (const std::exception& e) {
        log::Printf("Event callback {} failed: {}", id, e.what());
      } catch (...) {
        log::Printf("Event callback {} failed", id);
      }
    }
  }

  bool Push(const EventPtr& ev) {
    {
      std::lock_guard lk(mu);
      if (!active || queue.size() >= capacity) return false;
      queue.push_back(ev);
    }
    cv.notify_one();
    return true;
  }

  // Callers first take the subscriber out of the bus's map, under its lock, so this runs once per
  // subscriber. Unless called from the worker itself, it returns only when a callback in progress
  // has finished.
  void Deactivate() {
    {
      std::lock_guard lk(mu);
      active = false;
      queue.clear();
    }
    cv.notify_all();
    if (worker.joinable()) {
      // A thread cannot join itself. After detaching, Run sees active == false once the callback
      // returns, and the thread's own shared_ptr keeps this object alive until then.
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // unsubscribed from inside its own callback
      } else {
        worker.join();
      }
    }
  }
};

// ---- Persistence: one writer thread, batched transactions ----

struct EventBus::Persister {
  std::shared_ptr<db::Database> db;
  size_t capacity;
  size_t batch_max;
  std::mutex mu;
  std::condition_variable cv;       // work arrives / stop
  std::condition_variable idle_cv;  // queue drained
  // Rows ready to insert: the publisher encodes its event, so the one writer
  // thread only runs the inserts.
  std::deque<std::vector<db::Value>> queue;
  // Rows handed to the database whose completion callback has not run yet. Guarded by mu, like the
  // queue, flags and counters around it.
  size_t in_flight = 0;
  bool stop = false;
  // Counts rows refused by Enqueue for lack of room; a row whose insert fails is not added here.
  uint64_t dropped = 0;
  uint64_t written = 0;
  bool flush = false;  // a waiter wants the queue handed over now
  static constexpr std::chrono::milliseconds kGather{25};
  std::thread worker;

  Persister(std::shared_ptr<db::Database> d, size_t cap, size_t batch)
      : db(std::move(d)), capacity(cap == 0 ? 1 : cap), batch_max(batch == 0 ? 1 : batch) {
    // Started in the constructor body, when the members Run uses have been initialized.
    worker = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "event-persist");
      Run();
    });
  }

  // Run leaves its loop only when stop is set and the queue is empty, so joining here waits for
  // the queued rows to be handed over and for their callbacks.
  ~Persister() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }

  void Enqueue(const EventPtr& ev) {
    // Encoded before taking mu, so that marshalling JSON does not hold up other publishers or the
    // writer.
    std::vector<db::Value> row = EventRowArgs(*ev);
    {
      std::lock_guard lk(mu);
      // Rows in flight still use memory, so they count against the capacity together with the
      // queued ones.
      if (queue.size() + in_flight >= capacity) {
        // The writer is behind: drop rather than hold the publisher up.
        if (dropped++ % 10000 == 0) {
          log::Printf("⚠️ Event persistence queue full ({} events): {} events dropped so far", capacity, dropped);
        }
        return;
      }
      queue.push_back(std::move(row));
      // The writer thread only needs waking for the first row and for a
      // full batch; in between it gathers.
      if (queue.size() != 1 && queue.size() < batch_max) return;
    }
    cv.notify_one();
  }

  // Returns at a moment when nothing is queued or in flight, so rows enqueued during the wait
  // prolong it.
  void WaitIdle() {
    std::unique_lock lk(mu);
    flush = true;
    cv.notify_all();
    while (!(queue.empty() && in_flight == 0)) {
      // Run clears flush with each batch it takes, and a backlog may need several, so the request
      // is renewed on every round. mu is released around the database flush because the completion
      // callback needs it to lower in_flight.
      flush = true;
      cv.notify_all();
      // Have the writer commit what it holds rather than wait for its batch
      // window.
      lk.unlock();
      (void)db->Flush();
      lk.lock();
      idle_cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return queue.empty() && in_flight == 0; });
    }
  }

  // Hands the queued rows to the database's writer in batches, without
  // waiting for their commit (a crash may lose the last batch; an orderly
  // stop commits them).
  void Run() {
    std::vector<std::vector<db::Value>> rows;
    for (;;) {
      size_t n = 0;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || !queue.empty(); });
        // Both conditions are needed: with stop set but rows left, the loop goes on until they
        // have been handed over.
        if (queue.empty() && stop) break;
        // Events come in bursts (a chat publishes a dozen): gathering them
        // for a moment puts them into one commit instead of riding along
        // with every commit of the chat, each rewriting the table's and its
        // indexes' last pages.
        cv.wait_for(lk, kGather, [&] { return stop || flush || queue.size() >= batch_max; });
        flush = false;
        // With the default maximum of 50000, a backlog of 120000 rows goes out as 50000, 50000 and
        // 20000; the remainder is found by the next round without a new wake-up.
        n = std::min(queue.size(), batch_max);
        rows.assign(std::make_move_iterator(queue.begin()),
                    std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(n)));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        // Raised under the same lock that shrinks the queue; otherwise WaitIdle could see both at
        // zero while these rows are between the two.
        in_flight += n;
      }
      // A failing row (e.g. a duplicate id) is dropped; the rest commit.
      db->ExecManyAsync(kInsertEventSQL, std::move(rows), [this, n](int64_t ok) {
        std::lock_guard lk(mu);
        // ok may be lower than n when rows fail, but in_flight must drop by the full n, or
        // WaitIdle and the destructor would wait for ever.
        written += static_cast<uint64_t>(ok);
        in_flight -= n;
        if (queue.empty() && in_flight == 0) idle_cv.notify_all();
      });
      // A moved-from vector has an unspecified content; clearing gives it a known state for the
      // next round.
      rows.clear();
    }
    // The callbacks above point at this persister: wait for the last ones.
    std::unique_lock lk(mu);
    // The queue is empty here, so the callback that brings in_flight to 0 meets the condition for
    // signalling idle_cv.
    idle_cv.wait(lk, [&] { return in_flight == 0; });
  }
};

// ---- EventBus ----

EventBus::EventBus(BusConfig cfg) : base_config_(cfg), ring_(cfg.buffer_size) { persistence_ = cfg.enable_persistence; }

// Threads are ended from the outside in: the sweep, the callback workers, then the writer.
// Callback workers are joined without mu_, since a running callback may be waiting for it in a
// call to the bus.
EventBus::~EventBus() {
  Stop();
  std::vector<std::shared_ptr<FuncSub>> funcs;
  {
    std::unique_lock lk(mu_);
    for (auto& [id, fs] : func_subscribers_) funcs.push_back(fs);
    func_subscribers_.clear();
  }
  for (auto& fs : funcs) fs->Deactivate();
  std::shared_ptr<Persister> p;
  {
    std::unique_lock lk(mu_);
    p = std::move(persister_);
  }
  p.reset();  // drains what is queued, then joins
}

std::string EventBus::NextID(const char* prefix) {
  // Unix nanoseconds, kept strictly increasing so two subscriptions in the
  // same nanosecond still get distinct ids.
  int64_t now = NowUnixNanos();
  int64_t prev = last_id_ns_.load();
  int64_t next;
  do {
    // With a previous id of 1000, a clock reading of 990 or 1000 gives 1001 and a reading of 5000
    // gives 5000, so a clock set back does no harm either. A failed exchange reloads prev, and the
    // maximum is taken again.
    next = std::max(now, prev + 1);
  } while (!last_id_ns_.compare_exchange_weak(prev, next));
  return prefix + std::to_string(next);
}

// With a retention of zero or less no sweep thread is started, and events leave the ring only by
// being overwritten or cleared.
Error EventBus::Start() {
  std::unique_lock lk(mu_);
  if (running_) return Error::New("event bus already running");
  running_ = true;
  if (base_config_.retention_period.count() > 0) {
    {
      std::lock_guard slk(stop_mu_);
      stop_requested_ = false;
    }
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier one
    // is joined first.
    if (cleanup_thread_.joinable()) cleanup_thread_.join();
    cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  }
  return Error();
}

// Does nothing when not running. Channel subscribers are closed but stay registered until
// Unsubscribe; callback subscribers keep their threads and go on with what is queued.
void EventBus::Stop() {
  std::thread cleanup;
  {
    std::unique_lock lk(mu_);
    if (!running_) return;
    running_ = false;
    {
      // Set under stop_mu_, so the sweep thread cannot miss it between testing the flag and going
      // to sleep. The order here is mu_, then stop_mu_; CleanupLoop takes no mu_, so the two
      // cannot deadlock.
      std::lock_guard slk(stop_mu_);
      stop_requested_ = true;
    }
    stop_cv_.notify_all();
    for (auto& [id, sub] : subscribers_) sub->Close();
    cleanup = std::move(cleanup_thread_);
  }
  if (cleanup.joinable()) cleanup.join();
}

// Sweeps the ring once an hour, first an hour after Start. With 24 hours of retention an event can
// therefore stay for nearly 25. Rows in the database are not touched.
void EventBus::CleanupLoop() {
  std::unique_lock lk(stop_mu_);
  for (;;) {
    auto next = Clock::now() + std::chrono::hours(1);
    if (stop_cv_.wait_until(lk, next, [&] { return stop_requested_; })) return;
    // Released during the sweep so that Stop, which holds mu_ while taking stop_mu_, is not kept
    // waiting.
    lk.unlock();
    ring_.RemoveOlderThan(base_config_.retention_period);
    lk.lock();
  }
}

Error EventBus::Publish(Event ev) { return PublishWithContext(Context::Background(), std::move(ev)); }

Error EventBus::PublishWithContext(const Context& ctx, Event ev) {
  {
    // An early exit that saves the work below; Publish tests again, since the bus may stop in
    // between.
    std::shared_lock lk(mu_);
    if (!running_) return Error::New("event bus not running");
  }
  // The span id decides for both: when it is empty and a span is current, a trace id already
  // present is replaced too, so the pair belongs together.
  if (ev.span_id.empty()) {
    if (auto span = GetCurrentSpan(ctx)) {
      ev.trace_id = span->trace_id();
      ev.span_id = span->id();
    }
  }
  // This event is still private, so it is capped in place, and Publish then finds nothing to cap
  // and makes no copy.
  if (NeedsCap(ev)) CapEvent(ev);
  return Publish(std::make_shared<const Event>(std::move(ev)));
}

Error EventBus::Publish(EventPtr ev) {
  if (ev && NeedsCap(*ev)) {
    // The shared event is const and others may hold it, so the cap is applied to a copy. From here
    // on every destination gets the same capped object.
    Event capped = *ev;
    CapEvent(capped);
    ev = std::make_shared<const Event>(std::move(capped));
  }
  std::shared_ptr<Persister> persister;
  {
    std::shared_lock lk(mu_);
    if (!running_) return Error::New("event bus not running");
    // The local shared_ptr keeps this persister alive until the row is queued, even if
    // EnablePersistence swaps in another meanwhile.
    if (persistence_ && db_) persister = persister_;
  }
  ring_.Add(ev);
  if (persister) persister->Enqueue(ev);

  // Matching and pushing work on a copy of the list, without mu_. A subscriber removed after the
  // copy has been closed, so its TryPush just returns false.
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::shared_lock lk(mu_);
    subs.reserve(subscribers_.size());
    for (auto& [id, sub] : subscribers_) subs.push_back(sub);
  }
  for (auto& sub : subs) {
    if (MatchesFilters(*ev, sub->filters())) sub->TryPush(ev);  // full queue: dropped
  }
  DeliverCallbacks(ev);
  // Success means accepted by the bus; drops at full queues are not reported to the publisher.
  return Error();
}

// Only queues the event; the callbacks run on their own threads.
void EventBus::DeliverCallbacks(const EventPtr& ev) {
  std::vector<std::shared_ptr<FuncSub>> funcs;
  {
    std::shared_lock lk(mu_);
    if (func_subscribers_.empty()) return;
    funcs.reserve(func_subscribers_.size());
    for (auto& [id, fs] : func_subscribers_) funcs.push_back(fs);
  }
  for (auto& fs : funcs) {
    if (MatchesFilters(*ev, fs->filters)) fs->Push(ev);
  }
}

Result<std::shared_ptr<Subscriber>> EventBus::Subscribe(SubscriptionFilters filters) {
  std::unique_lock lk(mu_);
  if (!running_) return Error::New("event bus not running");
  auto sub = std::make_shared<Subscriber>(NextID("sub_"), std::move(filters), base_config_.subscriber_buffer);
  // Registered under the same exclusive lock as the running check, so Stop cannot slip in between
  // and miss closing it.
  subscribers_[sub->id()] = sub;
  return sub;
}

// A reader still holding the shared_ptr can take the remaining events before it gets kClosed.
Error EventBus::Unsubscribe(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return Error::New("subscriber not found: " + id);
  it->second->Close();
  subscribers_.erase(it);
  return Error();
}

Result<std::string> EventBus::SubscribeFunc(SubscriptionFilters filters, EventCallback callback) {
  std::unique_lock lk(mu_);
  if (!running_) return Error::New("event bus not running");
  auto fs = std::make_shared<FuncSub>();
  fs->id = NextID("func_");
  fs->filters = std::move(filters);
  fs->callback = std::move(callback);
  // A capacity of 0 would refuse every event, so it is raised to 1.
  fs->capacity = base_config_.callback_queue_capacity == 0 ? 1 : base_config_.callback_queue_capacity;
  FuncSub* raw = fs.get();
  fs->worker = std::thread([raw, keep = std::weak_ptr<FuncSub>(fs)] {
    // The bus or UnsubscribeFunc joins this thread before dropping the last
    // reference, except after a self-unsubscribe (detached): keep it alive.
    auto self = keep.lock();
    if (self) self->Run();
  });
  // The exclusive lock is held from before the thread starts until after this insertion, so no one
  // can push to or deactivate a subscriber whose worker is not yet assigned.
  func_subscribers_[fs->id] = fs;
  return fs->id;
}

Error EventBus::UnsubscribeFunc(const std::string& id) {
  std::shared_ptr<FuncSub> fs;
  {
    std::unique_lock lk(mu_);
    auto it = func_subscribers_.find(id);
    if (it == func_subscribers_.end()) return Error::New("subscriber not found: " + id);
    fs = it->second;
    // Erased under the lock, so of two concurrent calls with one id only one gets to Deactivate
    // and the other reports "not found".
    func_subscribers_.erase(it);
  }
  // Outside the bus's lock: a running callback may itself publish.
  fs->Deactivate();
  return Error();
}

std::vector<EventPtr> EventBus::GetRecentEvents(int limit, const SubscriptionFilters& filters) const {
  std::vector<EventPtr> out;
  if (limit <= 0) return out;
  // Walks from the newest event and stops at the limit. If e1, e3 and e5 of five events match and
  // limit is 2, it visits e5, e4 and e3, collects [e5, e3] and the reversal returns [e3, e5].
  ring_.ForEachReverse([&](const EventPtr& ev) {
    if (static_cast<int>(out.size()) >= limit) return false;
    if (MatchesFilters(*ev, filters)) out.push_back(ev);
    return static_cast<int>(out.size()) < limit;
  });
  std::reverse(out.begin(), out.end());
  return out;
}

BusStats EventBus::GetStats() const {
  BusStats s;
  {
    std::shared_lock lk(mu_);
    s.running = running_;
    s.subscriber_count = subscribers_.size();
    s.config = base_config_;
    // base_config_ is const and holds only the initial setting, so the current flag is put in its
    // place.
    s.config.enable_persistence = persistence_;
    if (persister_) {
      // Lock order is mu_, then the persister's mu. Persister code must not take the bus's mu_
      // while holding its own.
      std::lock_guard plk(persister_->mu);
      s.persist_dropped = persister_->dropped;
      s.persist_written = persister_->written;
    }
  }
  // Read after mu_ is released; the ring has its own lock, so these figures may be slightly newer
  // than those above.
  s.buffer_size = ring_.Size();
  s.buffer_capacity = ring_.Capacity();
  return s;
}

size_t EventBus::SubscriberCount() const {
  std::shared_lock lk(mu_);
  return subscribers_.size();
}

bool EventBus::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

void EventBus::EnablePersistence(std::shared_ptr<db::Database> db) {
  std::unique_lock lk(mu_);
  if (!db) return;
  // A repeated call with the same handle keeps the running writer and its counters.
  if (!persister_ || persister_->db != db) {
    // A different handle gets its own writer; the old one drains first.
    std::shared_ptr<Persister> old = std::move(persister_);
    persister_ = std::make_shared<Persister>(db, base_config_.persist_queue_capacity, base_config_.persist_batch_max);
    // Destroying the old persister joins its thread and may take long; publishers need mu_ and
    // must not wait for that.
    lk.unlock();
    old.reset();
    lk.lock();
  }
  // Publish requires both persistence_ and db_, so on the first call events begin to be persisted
  // only from here.
  db_ = std::move(db);
  persistence_ = true;
}

// Waits without mu_, so publishing goes on; the local reference keeps the persister alive
// meanwhile.
void EventBus::FlushPersistence() {
  std::shared_ptr<Persister> p;
  {
    std::shared_lock lk(mu_);
    p = persister_;
  }
  if (p) p->WaitIdle();
}

EventBus& GetEventBus() {
  // Created once and kept for the life of the process (never destroyed, so
  // no background thread outlives it at exit).
  static EventBus* bus = [] {
    // Initialization of a function-local static runs once, even when several threads make the
    // first call together.
    auto* b = new EventBus(BusConfig{});
    (void)b->Start();
    return b;
  }();
  return *bus;
}

void EnablePersistence(std::shared_ptr<db::Database> db) { GetEventBus().EnablePersistence(std::move(db)); }

}  // namespace tolvex::events
