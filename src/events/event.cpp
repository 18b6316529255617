/*
 * Builds events, serializes them and keeps the newest in a fixed-size ring. JsonBox owns a JSON
 * value on the heap and reads as an empty object after being moved from. NewEvent fills in the id,
 * time and classification, the With methods add a duration or an error, and ToJSON leaves out
 * optional fields that are empty. RingBuffer holds shared pointers to finished events in the size_
 * slots from head_ on, oldest first, with tail_ as the next slot to write; a reader-writer lock
 * guards these.
 */
#include "events/event.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/ids.h"

namespace tolvex::events {

// ---- JsonBox ----

JsonBox::JsonBox() : j_(std::make_unique<json::Json>(json::Json::object())) {}
JsonBox::JsonBox(const json::Json& value) : j_(std::make_unique<json::Json>(value)) {}
JsonBox::JsonBox(json::Json&& value) : j_(std::make_unique<json::Json>(std::move(value))) {}
// Goes through get(), so copying a moved-from box yields an empty object and not a null
// dereference.
JsonBox::JsonBox(const JsonBox& other) : j_(std::make_unique<json::Json>(other.get())) {}
JsonBox::JsonBox(JsonBox&& other) noexcept : j_(std::move(other.j_)) {
  // Keep the moved-from box usable.
  other.j_ = nullptr;
}
JsonBox& JsonBox::operator=(const JsonBox& other) {
  // The copy is complete before the old value is released, so a failed allocation leaves this box
  // unchanged.
  if (this != &other) j_ = std::make_unique<json::Json>(other.get());
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
  if (this != &other) {
    j_ = std::move(other.j_);
    other.j_ = nullptr;
  }
  return *this;
}
// Reuses the existing allocation when there is one.
JsonBox& JsonBox::operator=(const json::Json& value) {
  if (j_) {
    *j_ = value;
  } else {
    j_ = std::make_unique<json::Json>(value);
  }
  return *this;
}
JsonBox::~JsonBox() = default;

json::Json& JsonBox::get() {
  // A moved-from box holds nothing; it reads as an empty object.
  if (!j_) j_ = std::make_unique<json::Json>(json::Json::object());
  return *j_;
}

// A const box cannot create its value, so all moved-from boxes share one static empty object here.
const json::Json& JsonBox::get() const {
  static const json::Json kEmpty = json::Json::object();
  return j_ ? *j_ : kEmpty;
}

// A null value turns into an object on first use. An array, text or number does not: indexing it
// by key throws in nlohmann::json.
json::Json& JsonBox::operator[](const std::string& key) {
  json::Json& j = get();
  if (j.is_null()) j = json::Json::object();
  return j[key];
}

// Null and empty containers or texts count as empty; a number or a boolean does not, not even 0 or
// false.
bool JsonBox::empty() const {
  const json::Json& j = get();
  if (j.is_null()) return true;
  if (j.is_object() || j.is_array()) return j.empty();
  if (j.is_string()) return j.get_ref<const std::string&>().empty();
  return false;
}

// ---- Event ----

namespace {

// murmur3's 32-bit finaliser: a bijection on 32-bit values.
uint32_t Mix32(uint32_t h) {
  // Every step can be undone: a right shift-xor is invertible, and so is multiplication by an odd
  // number modulo 2^32. Distinct inputs therefore give distinct outputs, which the uniqueness of
  // ids relies on, so keep the multipliers odd.
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}

// Draws 8 random bytes once: 4 for the starting point of the counter and 4 for the key, which
// stays fixed for the process.
struct IdSource {
  std::atomic<uint32_t> counter;
  uint32_t key;
  IdSource() {
    std::string r = ids::RandomBytes(8);
    uint32_t a = 0, b = 0;
    std::memcpy(&a, r.data(), 4);
    std::memcpy(&b, r.data() + 4, 4);
    counter.store(a);
    key = b;
  }
};

}  // namespace

// Event ids have only 32 bits (8 hex digits), so independent random draws
// collide after some ten thousand events, and the `events` table keeps only
// the first of two equal ids. Ids are therefore drawn as a keyed bijection of
// a counter that starts at a random point: they look random, keep the form
// of the first 8 hex digits of a UUID, and never repeat within a process
// (for 2^32 events).
std::string NewEventID() {
  static IdSource src;
  // XOR with a fixed key is a bijection too, so distinct counter values give distinct ids. Relaxed
  // order is enough, because the atomic increment alone hands each caller its own value.
  uint32_t v = Mix32(src.counter.fetch_add(1, std::memory_order_relaxed) ^ src.key);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "evt_00000000";
  // Fills positions 11 down to 4 from the lowest hex digit up, keeping leading zeros: 0x1a2b
  // becomes "evt_00001a2b".
  for (int i = 11; i >= 4; --i) {
    id[i] = kHex[v & 0xF];
    v >>= 4;
  }
  return id;
}

Event NewEvent(std::string_view category, std::string_view type, std::string_view level) {
  Event ev;
  ev.id = NewEventID();
  ev.timestamp = Time::Now();
  ev.category = std::string(category);
  ev.type = std::string(type);
  ev.level = std::string(level);
  return ev;
}

// Rounds down to whole milliseconds: 1.9 ms gives 1, and 0.6 ms gives 0, which ToJSON leaves out.
Event& Event::WithDuration(Clock::time_point start) {
  duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return *this;
}

Event& Event::WithDuration(const Time& start) {
  duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Time::Now().Sub(start)).count();
  return *this;
}

// Without an error both fields stay as they are, so the call can be chained unconditionally.
Event& Event::WithError(const Error& err) {
  if (err) {
    error = err.message();
    level = std::string(kLevelError);
  }
  return *this;
}

// Unlike the overload above, this raises the level even for an empty text.
Event& Event::WithError(std::string_view err_text) {
  error = std::string(err_text);
  level = std::string(kLevelError);
  return *this;
}

namespace {
// Narrower than JsonBox::empty: an empty array or empty text is not treated as absent and is
// written out.
bool MapEmpty(const JsonBox& b) {
  const json::Json& j = b.get();
  return j.is_null() || (j.is_object() && j.empty());
}
}  // namespace

// The first five fields are always present; the others appear only when set. Insertion order is
// the output order.
json::OrderedJson Event::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = id;
  j["timestamp"] = FormatRFC3339Nano(timestamp);
  j["category"] = category;
  j["type"] = type;
  j["level"] = level;
  if (!thread_id.empty()) j["thread_id"] = thread_id;
  if (!task_id.empty()) j["task_id"] = task_id;
  if (!session_id.empty()) j["session_id"] = session_id;
  if (!trace_id.empty()) j["trace_id"] = trace_id;
  if (!span_id.empty()) j["span_id"] = span_id;
  // data and metadata hold sorted-key objects; converting keeps that order.
  if (!MapEmpty(data)) j["data"] = json::OrderedJson(data.get());
  if (!MapEmpty(metadata)) j["metadata"] = json::OrderedJson(metadata.get());
  if (duration_ms != 0) j["duration_ms"] = duration_ms;
  if (!error.empty()) j["error"] = error;
  return j;
}

std::string Event::MarshalJSON() const { return json::Marshal(ToJSON()); }

// ---- RingBuffer ----

RingBuffer::RingBuffer(size_t capacity)
    : buffer_(capacity == 0 ? 1 : capacity), capacity_(capacity == 0 ? 1 : capacity) {}

// When full, head_ moves along because the oldest slot was overwritten. With capacity 3, after e1
// to e4 the slots hold e4, e2, e3, and head_ and tail_ are both 1. tail_ equals (head_ + size_) %
// capacity_ throughout.
void RingBuffer::Add(EventPtr ev) {
  std::unique_lock lk(mu_);
  buffer_[tail_] = std::move(ev);
  tail_ = (tail_ + 1) % capacity_;
  if (size_ < capacity_) {
    ++size_;
  } else {
    head_ = (head_ + 1) % capacity_;
  }
}

std::vector<EventPtr> RingBuffer::GetAll() const {
  std::shared_lock lk(mu_);
  std::vector<EventPtr> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(buffer_[(head_ + i) % capacity_]);
  return out;
}

// Returns the events after the given id, oldest first. For a, b, c: "b" gives [c], "c" gives
// nothing, and an unknown id gives all three, as does one that has already been overwritten.
std::vector<EventPtr> RingBuffer::GetSince(std::string_view id) const {
  std::shared_lock lk(mu_);
  std::vector<EventPtr> out;
  if (size_ == 0) return out;
  // size_ serves as "not found", since valid positions end at size_ - 1.
  size_t found = size_;
  for (size_t i = 0; i < size_; ++i) {
    const EventPtr& e = buffer_[(head_ + i) % capacity_];
    if (e && e->id == id) {
      found = i;
      break;
    }
  }
  size_t start = found == size_ ? 0 : found + 1;
  out.reserve(size_ - start);
  for (size_t i = start; i < size_; ++i) out.push_back(buffer_[(head_ + i) % capacity_]);
  return out;
}

// Removes from the oldest end and stops at the first event newer than the cutoff, so an older
// timestamp queued behind it stays for now. An event exactly at the cutoff is removed.
int RingBuffer::RemoveOlderThan(std::chrono::nanoseconds age) {
  std::unique_lock lk(mu_);
  if (size_ == 0) return 0;
  Time cutoff = Time::Now().Add(-age);
  int removed = 0;
  while (size_ > 0) {
    EventPtr& slot = buffer_[head_];
    if (!slot || slot->timestamp.After(cutoff)) break;
    // Drops the ring's reference now; otherwise the event would stay in memory until the slot is
    // reused.
    slot.reset();
    head_ = (head_ + 1) % capacity_;
    --size_;
    ++removed;
  }
  return removed;
}

// visit runs under the shared lock and must not call Add, Clear or RemoveOlderThan on the same
// ring, which would deadlock. It returns false to end the walk.
void RingBuffer::ForEachReverse(const std::function<bool(const EventPtr&)>& visit) const {
  std::shared_lock lk(mu_);
  // Tests n before decrementing, so the unsigned counter visits size_ - 1 down to 0 and an empty
  // ring visits nothing.
  for (size_t n = size_; n-- > 0;) {
    const EventPtr& e = buffer_[(head_ + n) % capacity_];
    if (!e) continue;
    if (!visit(e)) return;
  }
}

size_t RingBuffer::Size() const {
  std::shared_lock lk(mu_);
  return size_;
}

void RingBuffer::Clear() {
  std::unique_lock lk(mu_);
  // Resetting the slots releases the events; zeroing the indexes alone would keep them alive.
  for (auto& e : buffer_) e.reset();
  head_ = tail_ = size_ = 0;
}

}  // namespace tolvex::events
