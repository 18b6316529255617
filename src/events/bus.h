// The process-wide publish-and-subscribe hub for events: ring buffer of the
// newest events, channel subscribers with bounded queues, callback
// subscribers, and optional persistence to the `events` table through one
// batching writer thread. Publishing never waits for a consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/event.h"
#include "platform/context.h"
#include "platform/db.h"
#include "platform/error.h"

namespace tolvex::events {

struct BusConfig {
  size_t buffer_size = 1000;                                           // ring capacity
  size_t subscriber_buffer = 100;                                      // queue capacity of each channel subscriber
  std::chrono::nanoseconds retention_period = std::chrono::hours(24);  // <= 0: no sweep
  bool enable_persistence = false;
  // Capacity of the persistence queue; events beyond it are dropped (counted
  // in BusStats::persist_dropped) rather than ever blocking a publisher.
  size_t persist_queue_capacity = 200000;
  // Events written per transaction at most.
  size_t persist_batch_max = 50000;
  // Delivery queue of each callback subscriber; beyond it events are dropped
  // for that subscriber.
  size_t callback_queue_capacity = 10000;
};

// Empty list / empty text: no restriction.
struct SubscriptionFilters {
  std::vector<std::string> categories;
  std::vector<std::string> types;
  std::vector<std::string> levels;
  std::string thread_id;
  std::string session_id;
};

bool MatchesFilters(const Event& ev, const SubscriptionFilters& f);
// {"Categories": [..]|null, "Types": .., "Levels": .., "ThreadID": "", "SessionID": ""}
json::OrderedJson FiltersToJSON(const SubscriptionFilters& f);

// A channel subscriber: a bounded queue the bus fills without waiting.
class Subscriber {
 public:
  Subscriber(std::string id, SubscriptionFilters filters, size_t buffer_size);

  const std::string& id() const { return id_; }
  const SubscriptionFilters& filters() const { return filters_; }
  size_t buffer_size() const { return buffer_size_; }
  bool active() const;
  size_t pending() const;

  enum class Wait { kEvent, kClosed, kTimeout, kWoken };
  // Waits for the next event until `deadline`: kEvent with *out set; kClosed
  // once the queue has been closed and the events queued before that have
  // been taken; kTimeout at the deadline; kWoken after Wake().
  Wait Next(Clock::time_point deadline, EventPtr* out);
  // Makes a waiting Next return kWoken (e.g. the client went away).
  void Wake();

  // Bus side: false when inactive or the queue is full (the event is dropped).
  bool TryPush(const EventPtr& ev);
  // Deactivates and closes the queue; only the first call acts.
  void Close();

 private:
  const std::string id_;
  const SubscriptionFilters filters_;
  const size_t buffer_size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPtr> queue_;
  bool active_ = true;
  bool woken_ = false;
};

using EventCallback = std::function<void(const EventPtr&)>;

struct BusStats {
  bool running = false;
  size_t subscriber_count = 0;
  size_t buffer_size = 0;
  size_t buffer_capacity = 0;
  BusConfig config;
  // Not part of the /events/stats reply.
  uint64_t persist_dropped = 0;
  uint64_t persist_written = 0;
};
// The /events/stats object: buffer_capacity, buffer_size, config
// {BufferSize, SubscriberBuffer, RetentionPeriod (ns), EnablePersistence},
// running, subscriber_count.
json::OrderedJson StatsToJSON(const BusStats& s);

class EventBus {
 public:
  explicit EventBus(BusConfig cfg = {});
  ~EventBus();  // stops, ends the background threads
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // "event bus already running" when running.
  Error Start();
  void Stop();

  // Every published event is kept (ring, database, subscribers) with its data
  // and metadata capped: a text longer than kMaxEventTextBytes is cut and
  // ends in "… [truncated N bytes]"; data still larger than kMaxEventDataBytes
  // is replaced by {"truncated": true, "original_bytes": N}.
  static constexpr size_t kMaxEventTextBytes = 16 * 1024;
  static constexpr size_t kMaxEventDataBytes = 256 * 1024;

  // PublishWithContext with no context.
  Error Publish(Event ev);
  // Stamps trace/span ids from the context's current span when the event has
  // no span id; keeps, persists and delivers. "event bus not running".
  Error PublishWithContext(const Context& ctx, Event ev);
  Error Publish(EventPtr ev);

  Result<std::shared_ptr<Subscriber>> Subscribe(SubscriptionFilters filters);
  // "subscriber not found: <id>"
  Error Unsubscribe(const std::string& id);
  // Returns the callback subscriber's id ("func_<ns>").
  Result<std::string> SubscribeFunc(SubscriptionFilters filters, EventCallback callback);
  Error UnsubscribeFunc(const std::string& id);

  // Up to `limit` newest matching events of the ring, oldest first.
  std::vector<EventPtr> GetRecentEvents(int limit, const SubscriptionFilters& filters) const;
  BusStats GetStats() const;
  size_t SubscriberCount() const;
  bool IsRunning() const;
  RingBuffer& Ring() { return ring_; }
  const RingBuffer& Ring() const { return ring_; }

  // Turns persistence on for events published from now on.
  void EnablePersistence(std::shared_ptr<db::Database> db);
  // Blocks until every event queued for persistence so far is written (or
  // dropped). For tests, benchmarks and an orderly shut-down.
  void FlushPersistence();

 private:
  struct FuncSub;
  struct Persister;
  void CleanupLoop();
  void DeliverCallbacks(const EventPtr& ev);
  std::string NextID(const char* prefix);

  const BusConfig base_config_;
  RingBuffer ring_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  std::map<std::string, std::shared_ptr<FuncSub>> func_subscribers_;
  bool running_ = false;
  bool persistence_ = false;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<Persister> persister_;
  std::atomic<int64_t> last_id_ns_{0};

  // Retention sweep.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::thread cleanup_thread_;
};

// The process-wide bus, created and started on first use.
EventBus& GetEventBus();
// Gives the process-wide bus the database and turns persistence on.
void EnablePersistence(std::shared_ptr<db::Database> db);

}  // namespace tolvex::events
