/*
 * Keeps the state of one voice connection, carries adapter events to their consumer through a
 * bounded queue, and turns event data into JSON. Session guards its changing fields with one
 * shared mutex: setters take it exclusively, while readers share it and return copies. An event is
 * stamped by MakeEvent, waits in EventQueue between Push and Pop, and has its data written by
 * AppendDataJSON through DataWriter. Closing the queue lets a consumer finish what is queued,
 * whereas abandoning it throws the rest away; neither can be undone.
 */
#include "realtime/session.h"

#include "platform/websocket.h"
#include "realtime/flat_json.h"

namespace tolvex::realtime {

Session::Session(std::string id, std::string thread_id, std::shared_ptr<services::threads::MessageSaver> saver,
                 events::EventBus* bus)
    : id_(std::move(id)),
      thread_id_(std::move(thread_id)),
      saver_(std::move(saver)),
      bus_(bus),
      created_at_(Time::Now()),
      last_activity_(created_at_) {}

void Session::UpdateLastActivity() {
  std::unique_lock lk(mu_);
  last_activity_ = Time::Now();
}

// A second call with the same call_id replaces the first record. Entries are not erased when a
// call finishes, so PendingToolCount includes finished calls.
void Session::AddPendingTool(ToolExecution exec) {
  std::unique_lock lk(mu_);
  std::string id = exec.call_id;
  pending_tools_[id] = std::move(exec);
}

// An unknown call_id is ignored. Only "completed" and "failed" stamp end_time; another status
// leaves it as it was.
void Session::UpdateToolStatus(const std::string& call_id, const std::string& status) {
  std::unique_lock lk(mu_);
  auto it = pending_tools_.find(call_id);
  if (it == pending_tools_.end()) return;
  it->second.status = status;
  if (status == "completed" || status == "failed") it->second.end_time = Time::Now();
}

void Session::SetTurnState(const std::string& state) {
  std::unique_lock lk(mu_);
  state_.turn_state = state;
}

void Session::Close() {
  // These copies keep both sockets alive after mu_ is released, even if a setter replaces the
  // stored pointers meanwhile.
  std::shared_ptr<ws::Conn> client, upstream;
  {
    std::unique_lock lk(mu_);
    state_.is_active = false;
    client = client_conn_;
    upstream = upstream_conn_;
  }
  // Closing waits for the peer's answer; done outside the lock so that the
  // listing is never held up by a slow peer.
  if (client) client->Close();
  if (upstream) upstream->Close();
}

void Session::SetProvider(std::string provider) {
  std::unique_lock lk(mu_);
  provider_ = std::move(provider);
}

void Session::SetClientConn(std::shared_ptr<ws::Conn> conn) {
  std::unique_lock lk(mu_);
  client_conn_ = std::move(conn);
}

void Session::SetUpstreamConn(std::shared_ptr<ws::Conn> conn) {
  std::unique_lock lk(mu_);
  upstream_conn_ = std::move(conn);
}

std::string Session::Provider() const {
  std::shared_lock lk(mu_);
  return provider_;
}

SessionState Session::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

Time Session::LastActivity() const {
  std::shared_lock lk(mu_);
  return last_activity_;
}

std::optional<ToolExecution> Session::PendingTool(const std::string& call_id) const {
  std::shared_lock lk(mu_);
  auto it = pending_tools_.find(call_id);
  if (it == pending_tools_.end()) return std::nullopt;
  return it->second;
}

size_t Session::PendingToolCount() const {
  std::shared_lock lk(mu_);
  return pending_tools_.size();
}

// The timestamp is the moment of creation, so time spent waiting in the queue does not alter it.
UnifiedEvent MakeEvent(const std::string& session_id, std::string type, EventData data) {
  return UnifiedEvent{std::move(type), session_id, Time::Now(), std::move(data)};
}

namespace {

void AppendQuoted(std::string_view s, std::string* out) { out->append(json::Quote(s)); }

// Text that needs no escaping (base64 audio) is copied; anything else goes
// through the encoder.
void AppendChunk(std::string_view s, std::string* out) {
  // The direct copy needs the plain run to cover the whole string: with 10 plain bytes out of 12,
  // all 12 go through the encoder.
  if (PlainPrefix(s, true) != s.size()) return AppendQuoted(s, out);
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

// Appends to out without clearing it, so a caller can build a larger message around the record. A
// new alternative in EventData needs its own overload here.
struct DataWriter {
  std::string* out;
  void operator()(const json::Json& j) const { out->append(json::Marshal(j)); }
  void operator()(const AudioDeltaData& d) const {
    out->append("{\"format\":");
    AppendQuoted(d.format, out);
    out->append(",\"sample_rate\":");
    out->append(std::to_string(d.sample_rate));
    out->append(",\"chunk\":");
    AppendChunk(d.chunk, out);
    out->push_back('}');
  }
  void operator()(const TranscriptData& d) const {
    out->append("{\"role\":");
    AppendQuoted(d.role, out);
    out->append(",\"content\":");
    AppendQuoted(d.content, out);
    // A final transcript has no such key, as in {"role":"user","content":"hi"}, so absence means
    // false.
    if (d.partial) out->append(",\"partial\":true");
    out->push_back('}');
  }
  void operator()(const ToolCallData& d) const {
    out->append("{\"id\":");
    AppendQuoted(d.id, out);
    out->append(",\"name\":");
    AppendQuoted(d.name, out);
    out->append(",\"input\":");
    out->append(json::Marshal(d.input));
    out->push_back('}');
  }
  void operator()(const ToolResultData& d) const {
    out->append("{\"call_id\":");
    AppendQuoted(d.call_id, out);
    out->append(",\"name\":");
    AppendQuoted(d.name, out);
    out->append(",\"result\":");
    out->append(json::Marshal(d.result));
    // Tests whether an error is present, not whether it has text: an empty message is still
    // written.
    if (d.error) {
      out->append(",\"error\":");
      AppendQuoted(*d.error, out);
    }
    out->push_back('}');
  }
  void operator()(const ErrorData& d) const {
    out->append("{\"code\":");
    AppendQuoted(d.code, out);
    out->append(",\"message\":");
    AppendQuoted(d.message, out);
    out->push_back('}');
  }
};

}  // namespace

void AppendDataJSON(const EventData& data, std::string* out) { std::visit(DataWriter{out}, data); }

// Waiters are woken after the lock is released, so that a woken consumer does
// not block again at once on the lock its waker still holds.
bool EventQueue::Push(UnifiedEvent ev) {
  {
    std::unique_lock lk(mu_);
    // A push that was waiting for room when the queue closed wakes here and drops its event, even
    // if room has appeared since.
    not_full_.wait(lk, [&] { return closed_ || abandoned_ || q_.size() < capacity_; });
    if (closed_ || abandoned_) return false;
    q_.push_back(std::move(ev));
  }
  not_empty_.notify_one();
  return true;
}

std::optional<UnifiedEvent> EventQueue::Pop() {
  std::optional<UnifiedEvent> ev;
  {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return abandoned_ || closed_ || !q_.empty(); });
    // Abandonment wins over anything queued. A closed queue still hands out its events: two left
    // at Close give two more results, then nullopt.
    if (abandoned_ || q_.empty()) return std::nullopt;
    ev.emplace(std::move(q_.front()));
    q_.pop_front();
  }
  not_full_.notify_one();
  return ev;
}

void EventQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

// Leaves closed_ untouched, so closed() alone does not tell that a queue was abandoned.
void EventQueue::Abandon() {
  std::lock_guard lk(mu_);
  abandoned_ = true;
  q_.clear();
  not_full_.notify_all();
  not_empty_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t EventQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace tolvex::realtime
