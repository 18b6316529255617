/*
 * Serves the event bus to HTTP clients as a server-sent event stream, and the bus statistics as
 * JSON. A stream request is parsed into filters, may first be sent stored events from the bus's
 * ring and then, if it follows, gets a subscription of its own, drained until the client leaves or
 * the subscriber closes. Frames go out through WriteFrame, and a failed write ends the request.
 * The heartbeat period is the one piece of state the streams share here.
 */
#include "events/sse.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>

#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::events {

namespace {

std::atomic<int64_t> g_heartbeat_ms{20000};

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Empty input gives an empty list, but empty parts are kept: "a, ,b" gives "a", "" and "b".
std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  if (v.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    std::string_view part(v.data() + start, (comma == std::string::npos ? v.size() : comma) - start);
    out.emplace_back(TrimSpace(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// An optional sign and decimal digits only.
bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

// The data must hold no line break, since that would end the SSE field; compact JSON keeps to
// this. The blank line at the end makes the client dispatch the event.
std::string Frame(const std::string& id, const std::string& type, const std::string& data) {
  std::string f;
  // The fixed text takes 21 bytes (5 for id, 8 for event, 8 for data with the blank line), so 24
  // extra bytes are enough to avoid growing the string.
  f.reserve(id.size() + type.size() + data.size() + 24);
  f.append("id: ").append(id).append("\n");
  f.append("event: ").append(type).append("\n");
  f.append("data: ").append(data).append("\n\n");
  return f;
}

// Flushes after each frame so that an event is not held in a buffer until more output follows.
bool WriteFrame(http::ResponseWriter& w, const std::string& frame) {
  if (!w.Write(frame)) return false;
  return w.Flush();
}

void ServeSSE(EventBus& bus, http::ResponseWriter& w, http::Request& r) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");

  SubscriptionFilters filters = ParseFilters(r);
  int64_t tail = 0;
  if (!ParseInt(r.Query("tail"), &tail)) tail = 0;
  std::string follow_param = r.Query("follow");
  // A missing parameter follows; a value other than "true", such as "1", ends the request after
  // the replay.
  bool follow = follow_param.empty() || follow_param == "true";
  std::string last_event_id = r.Query("last_event_id");

  if (!w.CanFlush()) {
    http::Error(w, "Streaming unsupported", 500);
    return;
  }

  if (tail > 0) {
    std::vector<EventPtr> replay;
    // With a last event id, tail only has to be positive: its size does not limit the replay.
    if (!last_event_id.empty()) {
      // Resume after a known event; the client's filters hold here as well.
      for (auto& ev : bus.Ring().GetSince(last_event_id)) {
        if (MatchesFilters(*ev, filters)) replay.push_back(std::move(ev));
      }
    } else {
      // Capped before narrowing to int: a tail of 5000000 becomes 1000000.
      int limit = tail > 1000000 ? 1000000 : static_cast<int>(tail);
      replay = bus.GetRecentEvents(limit, filters);
    }
    for (const auto& ev : replay) {
      if (!WriteFrame(w, FormatSSEFrame(*ev))) return;
    }
  }

  if (!follow) {
    // When nothing was replayed, the status and headers still have to be sent.
    if (w.Status() == 0) w.WriteHeader(200);
    return;
  }

  auto subscribed = bus.Subscribe(filters);
  if (!subscribed.ok()) {
    http::Error(w, "Failed to subscribe", 500);
    return;
  }
  std::shared_ptr<Subscriber> sub = *subscribed;
  // Runs on every return below, so a dropped connection does not leave its subscription on the
  // bus.
  struct Unsubscriber {
    EventBus& bus;
    std::string id;
    ~Unsubscriber() { (void)bus.Unsubscribe(id); }
  } unsubscribe_on_exit{bus, sub->id()};
  // A disconnect has to wake Next, which could otherwise sleep until the next heartbeat is due.
  // The callback holds its own reference to the subscriber.
  DoneCallback wake_on_disconnect(r.ctx, [sub] { sub->Wake(); });

  {
    Event hello = NewEvent(kCategorySystem, kTypeSSEConnected, kLevelInfo);
    hello.data["subscriber_id"] = sub->id();
    json::OrderedJson j = hello.ToJSON();
    // The filters keep their declared key order inside the data object.
    json::OrderedJson data = json::OrderedJson::object();
    data["filters"] = FiltersToJSON(filters);
    data["subscriber_id"] = sub->id();
    j["data"] = std::move(data);
    if (!WriteFrame(w, Frame(hello.id, hello.type, json::Marshal(j)))) return;
  }

  auto interval = std::chrono::milliseconds(g_heartbeat_ms.load());
  // Moves on only after a heartbeat, so events do not postpone it: with 20 s, an event at 19 s
  // still leaves one due at 20 s.
  Clock::time_point next_heartbeat = Clock::now() + interval;
  for (;;) {
    if (r.ctx.Done()) return;
    EventPtr ev;
    switch (sub->Next(next_heartbeat, &ev)) {
      case Subscriber::Wait::kEvent:
        if (!WriteFrame(w, FormatSSEFrame(*ev))) return;
        break;
      case Subscriber::Wait::kClosed:
        return;
      case Subscriber::Wait::kTimeout: {
        Event hb = NewEvent(kCategorySystem, kTypeHeartbeat, kLevelDebug);
        hb.data["timestamp"] = FormatRFC3339Nano(Time::Now());
        if (!WriteFrame(w, FormatSSEFrame(hb))) return;
        next_heartbeat = Clock::now() + interval;
        break;
      }
      case Subscriber::Wait::kWoken:
        break;  // the loop head checks for a disconnect
    }
  }
}

void ServeStats(EventBus& bus, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  json::SendJSON(w, 200, StatsToJSON(bus.GetStats()));
}

}  // namespace

SubscriptionFilters ParseFilters(const http::Request& r) {
  SubscriptionFilters f;
  f.categories = SplitList(r.Query("category"));
  f.types = SplitList(r.Query("type"));
  f.levels = SplitList(r.Query("level"));
  f.thread_id = r.Query("thread_id");
  f.session_id = r.Query("session_id");
  return f;
}

std::string FormatSSEFrame(const Event& ev) { return Frame(ev.id, ev.type, ev.MarshalJSON()); }

void SetHeartbeatIntervalForTesting(std::chrono::milliseconds d) { g_heartbeat_ms.store(d.count()); }

void SSEHandler(http::ResponseWriter& w, http::Request& r) { ServeSSE(GetEventBus(), w, r); }
void EventStatsHandler(http::ResponseWriter& w, http::Request& r) { ServeStats(GetEventBus(), w, r); }

// The handler keeps a reference, so the bus must outlive it.
http::Handler MakeSSEHandler(EventBus& bus) {
  return [&bus](http::ResponseWriter& w, http::Request& r) { ServeSSE(bus, w, r); };
}

http::Handler MakeEventStatsHandler(EventBus& bus) {
  return [&bus](http::ResponseWriter& w, http::Request& r) { ServeStats(bus, w, r); };
}

}  // namespace tolvex::events
