/*
 * Records traces and their spans, keeps each one's state in memory, and writes it to the database
 * when one is given. A trace queues its row when created and hands out spans through StartSpan;
 * setters change the record under the object's lock, and Finish or End stamps the end time and
 * writes the final values once. Changes to a row first try to replace its insert while that is
 * still queued, and otherwise go out as an UPDATE. Locks are taken span before trace. The
 * remaining functions carry the current trace and span in a Context and read stored rows back.
 */
#include "events/tracing.h"

#include <nlohmann/json.hpp>

#include "platform/ids.h"

namespace tolvex::events {

namespace {

const ContextKey<std::shared_ptr<Trace>> kTraceContextKey{"tolvex.events.trace"};
const ContextKey<std::shared_ptr<Span>> kSpanContextKey{"tolvex.events.span"};

db::Value TextOrNull(const std::string& s) {
  if (s.empty()) return db::Null{};
  return s;
}

// In the usual hyphenated form this is 8 hex digits, a hyphen and 3 more, so an id looks like
// "trace_1a2b3c4d-5e6".
std::string ShortUUID12() { return ids::NewUUID().substr(0, 12); }

// Drops the fraction: 1999 microseconds give 1.
int64_t MillisSince(const Time& start, const Time& end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count();
}

// A stored time column: the zero time when absent or unreadable.
Time ReadTime(const db::Row& row, size_t i) {
  if (row.IsNull(i)) return Time{};
  auto t = ParseStoredTime(row.Text(i));
  return t.ok() ? *t : Time{};
}

// Unreadable text gives no value, just as NULL does, so such a row reads as one without an end
// time.
std::optional<Time> ReadOptTime(const db::Row& row, size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  auto t = ParseStoredTime(row.Text(i));
  if (!t.ok()) return std::nullopt;
  return *t;
}

// One unreadable JSON column yields null instead of failing the whole record.
json::Json ParseJSONOrNull(const db::Row& row, size_t i) {
  if (row.IsNull(i)) return nullptr;
  json::Json j;
  if (!json::Parse(row.Text(i), &j)) return nullptr;
  return j;
}

// SpanFromRow reads these by position, 0 for id to 24 for model, so a column added or moved here
// needs the same change there and in the size check of GetSpansForTrace.
constexpr std::string_view kSpanColumns =
    "id, trace_id, parent_span_id, name, kind, start_time, end_time, duration_ms, status, "
    "status_message, category, thread_id, task_id, session_id, agent_id, attributes, input_data, "
    "output_data, token_usage_input, token_usage_output, cache_creation_tokens, "
    "cache_read_tokens, reasoning_tokens, provider, model";

SpanRecord SpanFromRow(const db::Row& r) {
  SpanRecord s;
  s.id = r.Text(0);
  s.trace_id = r.Text(1);
  s.parent_span_id = r.Text(2);
  s.name = r.Text(3);
  s.kind = r.Text(4);
  s.start_time = ReadTime(r, 5);
  s.end_time = ReadOptTime(r, 6);
  s.duration_ms = r.Int(7);
  s.status = r.Text(8);
  s.status_message = r.Text(9);
  s.category = r.Text(10);
  s.thread_id = r.Text(11);
  s.task_id = r.Text(12);
  s.session_id = r.Text(13);
  s.agent_id = r.Text(14);
  s.attributes = ParseJSONOrNull(r, 15);
  s.input_data = r.Text(16);
  s.output_data = r.Text(17);
  s.token_usage_input = r.Int(18);
  s.token_usage_output = r.Int(19);
  s.cache_creation_tokens = r.Int(20);
  s.cache_read_tokens = r.Int(21);
  s.reasoning_tokens = r.Int(22);
  s.provider = r.Text(23);
  s.model = r.Text(24);
  return s;
}

}  // namespace

// ---- JSON forms ----

json::OrderedJson TraceToJSON(const TraceRecord& t) {
  // Optional fields are left out when empty, while the two counts are written even at 0.
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = t.id;
  if (!t.parent_trace_id.empty()) j["parent_trace_id"] = t.parent_trace_id;
  j["source"] = t.source;
  j["name"] = t.name;
  if (!t.thread_id.empty()) j["thread_id"] = t.thread_id;
  j["service_name"] = t.service_name;
  j["start_time"] = FormatRFC3339Nano(t.start_time);
  if (t.end_time) j["end_time"] = FormatRFC3339Nano(*t.end_time);
  // A trace shorter than 1 ms has a duration of 0 and so shows an end_time without duration_ms.
  if (t.duration_ms != 0) j["duration_ms"] = t.duration_ms;
  j["status"] = t.status;
  if (!t.root_span_id.empty()) j["root_span_id"] = t.root_span_id;
  j["span_count"] = t.span_count;
  j["error_count"] = t.error_count;
  j["metadata"] = json::OrderedJson(t.metadata.get());
  return j;
}

json::OrderedJson SpanToJSON(const SpanRecord& s) {
  json::OrderedJson j = json::OrderedJson::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Skips zero, so a reader of the JSON cannot tell a count of 0 from one that was never set.
  auto num = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  j["id"] = s.id;
  j["trace_id"] = s.trace_id;
  text("parent_span_id", s.parent_span_id);
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["start_time"] = FormatRFC3339Nano(s.start_time);
  if (s.end_time) j["end_time"] = FormatRFC3339Nano(*s.end_time);
  num("duration_ms", s.duration_ms);
  j["status"] = s.status;
  text("status_message", s.status_message);
  text("category", s.category);
  text("thread_id", s.thread_id);
  text("task_id", s.task_id);
  text("session_id", s.session_id);
  text("agent_id", s.agent_id);
  j["attributes"] = json::OrderedJson(s.attributes.get());
  text("input_data", s.input_data);
  text("output_data", s.output_data);
  num("token_usage_input", s.token_usage_input);
  num("token_usage_output", s.token_usage_output);
  num("cache_creation_tokens", s.cache_creation_tokens);
  num("cache_read_tokens", s.cache_read_tokens);
  num("reasoning_tokens", s.reasoning_tokens);
  text("provider", s.provider);
  text("model", s.model);
  return j;
}

// ---- Trace ----

std::shared_ptr<Trace> Trace::New(const std::string& name, const std::string& thread_id,
                                  std::shared_ptr<db::Database> db) {
  std::shared_ptr<Trace> t(new Trace());
  t->id_ = "trace_" + ShortUUID12();
  t->rec_.id = t->id_;
  t->rec_.name = name;
  t->rec_.thread_id = thread_id;
  t->rec_.start_time = Time::Now();
  t->db_ = std::move(db);
  // Without a database the trace lives in memory only; its spans copy the same pointer and behave
  // alike.
  if (t->db_) {
    std::lock_guard lk(t->mu_);
    t->Persist();
  }
  return t;
}

// A trace or span row is queued at its start and, while the writer has not
// taken it yet, later changes are written into the queued insert rather than
// queued as updates of their own: a row that starts and ends within one
// batch is written once. The queued form holds exactly what the insert and
// the updates so far would have stored.
namespace {

// Trace rows: the columns of the insert, then those the finish adds.
enum TraceColumn {
  // Zero-based places in row_args_, in the column order of kTraceInsertSQL; moving a column there
  // shifts them.
  kTraceParent = 1,
  kTraceSource = 2,
  kTraceThread = 4,
  kTraceStatus = 7,
  kTraceMetadata = 8,
  kTraceSpanCount = 9
};
constexpr const char* kTraceInsertSQL =
    "INSERT INTO traces (id, parent_trace_id, source, name, thread_id, service_name, start_time, status, "
    "metadata, span_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The 10 columns of the plain insert come first and in the same order, so that Update can append
// the 4 values of the finish to a copy of row_args_.
constexpr const char* kTraceFinishedSQL =
    "INSERT INTO traces (id, parent_trace_id, source, name, thread_id, service_name, start_time, status, "
    "metadata, span_count, end_time, duration_ms, root_span_id, error_count) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Span rows: the same for the columns of the insert and of the end.
enum SpanColumn { kSpanStatus = 6, kSpanCategory = 7, kSpanThread = 8, kSpanTask = 9, kSpanAttributes = 12 };
constexpr const char* kSpanInsertSQL =
    "INSERT INTO spans (id, trace_id, parent_span_id, name, kind, start_time, status, category, "
    "thread_id, task_id, session_id, agent_id, attributes) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The same layout for spans: 13 insert values, then the 10 that Span::Update appends, 23 in all.
constexpr const char* kSpanFinishedSQL =
    "INSERT INTO spans (id, trace_id, parent_span_id, name, kind, start_time, status, category, "
    "thread_id, task_id, session_id, agent_id, attributes, end_time, duration_ms, status_message, "
    "token_usage_input, token_usage_output, cache_creation_tokens, cache_read_tokens, reasoning_tokens, "
    "provider, model) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

db::Value EndTime(const std::optional<Time>& t) { return t ? db::Value(FormatStoredTime(*t)) : db::Value(db::Null{}); }

}  // namespace

// Called with mu_ held. row_args_ stays behind as the copy that later changes edit, and row_
// stands for the queued insert that they try to replace.
void Trace::Persist() {
  row_args_ = {rec_.id,
               TextOrNull(rec_.parent_trace_id),
               rec_.source,
               rec_.name,
               rec_.thread_id,
               rec_.service_name,
               FormatStoredTime(rec_.start_time),
               rec_.status,
               json::Marshal(rec_.metadata.get()),
               rec_.span_count};
  row_ = db_->ExecAsyncPending(kTraceInsertSQL, row_args_);
}

// False means that the queued insert could not be replaced, and the caller then sends an UPDATE.
bool Trace::AmendRow() { return db_->ReplacePending(row_, kTraceInsertSQL, row_args_); }

// Needs mu_ held; Finish calls it. The three places set first may differ from what the insert was
// given, and working on a copy keeps row_args_ itself at its 10 insert values.
void Trace::Update() {
  auto args = row_args_;
  args[kTraceStatus] = rec_.status;
  args[kTraceSpanCount] = rec_.span_count;
  args[kTraceThread] = rec_.thread_id;
  args.insert(args.end(), {EndTime(rec_.end_time), rec_.duration_ms, rec_.root_span_id, rec_.error_count});
  if (db_->ReplacePending(row_, kTraceFinishedSQL, std::move(args))) return;
  db_->ExecAsync(
      "UPDATE traces SET end_time = ?, duration_ms = ?, status = ?, root_span_id = ?, "
      "span_count = ?, error_count = ?, thread_id = ? WHERE id = ?",
      {rec_.end_time ? db::Value(FormatStoredTime(*rec_.end_time)) : db::Value(db::Null{}), rec_.duration_ms,
       rec_.status, rec_.root_span_id, rec_.span_count, rec_.error_count, rec_.thread_id, rec_.id});
}

// An empty id clears the parent, as TextOrNull turns it into NULL. The change goes into row_args_
// first, so that each later replacement of the insert carries it too.
std::shared_ptr<Trace> Trace::WithParent(const std::string& parent_trace_id) {
  std::lock_guard lk(mu_);
  rec_.parent_trace_id = parent_trace_id;
  if (db_) {
    row_args_[kTraceParent] = TextOrNull(parent_trace_id);
    if (AmendRow()) return shared_from_this();
    db_->ExecAsync("UPDATE traces SET parent_trace_id = ? WHERE id = ?", {TextOrNull(parent_trace_id), rec_.id});
  }
  return shared_from_this();
}

std::shared_ptr<Trace> Trace::WithSource(const std::string& source) {
  std::lock_guard lk(mu_);
  rec_.source = source;
  if (db_) {
    row_args_[kTraceSource] = source;
    if (!AmendRow()) db_->ExecAsync("UPDATE traces SET source = ? WHERE id = ?", {source, rec_.id});
  }
  return shared_from_this();
}

std::shared_ptr<Trace> Trace::WithMetadata(const std::string& key, const json::Json& value) {
  std::lock_guard lk(mu_);
  rec_.metadata[key] = value;
  if (db_) {
    // The column holds the whole object, so it is written anew at each call: after "a", adding "b"
    // stores both keys.
    std::string text = json::Marshal(rec_.metadata.get());
    row_args_[kTraceMetadata] = text;
    if (!AmendRow()) db_->ExecAsync("UPDATE traces SET metadata = ? WHERE id = ?", {std::move(text), rec_.id});
  }
  return shared_from_this();
}

// Holds the trace lock for the whole call, so that the choice of root span and the count stay
// right when several threads start spans.
std::shared_ptr<Span> Trace::StartSpan(const std::string& name, std::string_view kind) {
  std::lock_guard lk(mu_);
  std::shared_ptr<Span> s(new Span());
  s->id_ = "span_" + ShortUUID12();
  s->trace_id_ = id_;
  s->rec_.id = s->id_;
  s->rec_.trace_id = id_;
  s->rec_.name = name;
  s->rec_.kind = std::string(kind);
  s->rec_.start_time = Time::Now();
  s->rec_.status = std::string(kSpanStatusRunning);
  // The span keeps its trace alive, which lets RecordError reach it after the caller has let go of
  // the trace.
  s->trace_ = shared_from_this();
  s->db_ = db_;
  // End measures the duration from this timer and not from the stored start_time, so it need not
  // equal end_time minus start_time exactly.
  s->start_timer_ = Clock::now();
  if (rec_.root_span_id.empty()) rec_.root_span_id = s->id_;
  ++rec_.span_count;
  if (db_) {
    // The span is not shared yet, so its row is written without its lock
    // (taking it here would put a span lock under the trace lock).
    s->Persist();
    row_args_[kTraceSpanCount] = rec_.span_count;
    if (!AmendRow()) db_->ExecAsync("UPDATE traces SET span_count = ? WHERE id = ?", {rec_.span_count, rec_.id});
  }
  return s;
}

// Changes the record only; Finish is what carries the thread id to the row.
void Trace::UpdateThreadID(const std::string& thread_id) {
  std::lock_guard lk(mu_);
  rec_.thread_id = thread_id;
}

// Only the first call counts: it clears active_, and later calls return without moving the end
// time or writing again.
void Trace::Finish() {
  std::lock_guard lk(mu_);
  if (!active_) return;
  Time now = Time::Now();
  rec_.end_time = now;
  rec_.duration_ms = MillisSince(rec_.start_time, now);
  active_ = false;
  // One counted error is enough for the error status. The choice is made once, here, so errors
  // have to be recorded before Finish to affect it.
  rec_.status = std::string(rec_.error_count > 0 ? kTraceStatusError : kTraceStatusOK);
  if (db_) Update();
}

// Span::RecordError calls this with the span's lock held, so taking a span lock in here would
// break the lock order.
void Trace::IncrementErrorCount() {
  std::lock_guard lk(mu_);
  ++rec_.error_count;
}

bool Trace::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

TraceRecord Trace::Snapshot() const {
  std::lock_guard lk(mu_);
  return rec_;
}

// ---- Span ----

void Span::Persist() {
  row_args_ = {rec_.id,
               rec_.trace_id,
               rec_.parent_span_id,
               rec_.name,
               rec_.kind,
               FormatStoredTime(rec_.start_time),
               rec_.status,
               rec_.category,
               rec_.thread_id,
               rec_.task_id,
               rec_.session_id,
               rec_.agent_id,
               json::Marshal(rec_.attributes.get())};
  row_ = db_->ExecAsyncPending(kSpanInsertSQL, row_args_);
}

// Moves row_args_ out, so it can run only once per span; End makes sure of that through active_.
// The span's setters never touch row_args_, so the places they can change are filled in from the
// record here.
void Span::Update() {
  auto args = std::move(row_args_);
  row_args_.clear();
  args[kSpanStatus] = rec_.status;
  args[kSpanCategory] = rec_.category;
  args[kSpanThread] = rec_.thread_id;
  args[kSpanTask] = rec_.task_id;
  args[kSpanAttributes] = json::Marshal(rec_.attributes.get());
  args.insert(args.end(), {EndTime(rec_.end_time), rec_.duration_ms, rec_.status_message, rec_.token_usage_input,
                           rec_.token_usage_output, rec_.cache_creation_tokens, rec_.cache_read_tokens,
                           rec_.reasoning_tokens, rec_.provider, rec_.model});
  if (db_->ReplacePending(row_, kSpanFinishedSQL, std::move(args))) return;
  // Sent when the queued insert could not be replaced. The parameter order differs from args:
  // thread_id, task_id and category come near the end, just before the id.
  db_->ExecAsync(
      "UPDATE spans SET end_time = ?, duration_ms = ?, status = ?, status_message = ?, "
      "attributes = ?, token_usage_input = ?, token_usage_output = ?, cache_creation_tokens = ?, "
      "cache_read_tokens = ?, reasoning_tokens = ?, provider = ?, model = ?, thread_id = ?, "
      "task_id = ?, category = ? WHERE id = ?",
      {rec_.end_time ? db::Value(FormatStoredTime(*rec_.end_time)) : db::Value(db::Null{}), rec_.duration_ms,
       rec_.status, rec_.status_message, json::Marshal(rec_.attributes.get()), rec_.token_usage_input,
       rec_.token_usage_output, rec_.cache_creation_tokens, rec_.cache_read_tokens, rec_.reasoning_tokens,
       rec_.provider, rec_.model, rec_.thread_id, rec_.task_id, rec_.category, rec_.id});
}

// Like the setters after it, this changes the record only. The value reaches the database when End
// runs, so it has to be set before that.
std::shared_ptr<Span> Span::WithThreadID(const std::string& thread_id) {
  std::lock_guard lk(mu_);
  rec_.thread_id = thread_id;
  return shared_from_this();
}

std::shared_ptr<Span> Span::WithTaskID(const std::string& task_id) {
  std::lock_guard lk(mu_);
  rec_.task_id = task_id;
  return shared_from_this();
}

std::shared_ptr<Span> Span::WithCategory(std::string_view category) {
  std::lock_guard lk(mu_);
  rec_.category = std::string(category);
  return shared_from_this();
}

std::shared_ptr<Span> Span::WithAttribute(const std::string& key, const json::Json& value) {
  std::lock_guard lk(mu_);
  rec_.attributes[key] = value;
  return shared_from_this();
}

// Replaces the counts rather than adding: calls with (100, 20) and then (50, 10) leave 50 and 10.
std::shared_ptr<Span> Span::WithTokenUsage(int64_t input, int64_t output) {
  std::lock_guard lk(mu_);
  rec_.token_usage_input = input;
  rec_.token_usage_output = output;
  return shared_from_this();
}

std::shared_ptr<Span> Span::WithDetailedTokenUsage(int64_t cache_creation, int64_t cache_read, int64_t reasoning) {
  std::lock_guard lk(mu_);
  rec_.cache_creation_tokens = cache_creation;
  rec_.cache_read_tokens = cache_read;
  rec_.reasoning_tokens = reasoning;
  return shared_from_this();
}

std::shared_ptr<Span> Span::WithProviderModel(const std::string& provider, const std::string& model) {
  std::lock_guard lk(mu_);
  rec_.provider = provider;
  rec_.model = model;
  return shared_from_this();
}

// An empty error changes nothing, so callers can pass one on without testing it. Each real error
// overwrites the status message and adds one to the trace's count, so two on one span count as 2.
std::shared_ptr<Span> Span::RecordError(const Error& err) {
  if (!err) return shared_from_this();
  std::lock_guard lk(mu_);  // span before trace
  rec_.status = std::string(kSpanStatusError);
  rec_.status_message = err.message();
  if (trace_) trace_->IncrementErrorCount();
  return shared_from_this();
}

void Span::End() {
  std::lock_guard lk(mu_);
  if (!active_) return;
  rec_.end_time = Time::Now();
  rec_.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_timer_).count();
  active_ = false;
  // Only a running span turns OK; an error status set by RecordError stays.
  if (rec_.status == kSpanStatusRunning) rec_.status = std::string(kSpanStatusOK);
  if (db_) Update();
}

bool Span::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

SpanRecord Span::Snapshot() const {
  std::lock_guard lk(mu_);
  return rec_;
}

// ---- Context ----

Context WithTraceAndSpan(const Context& ctx, std::shared_ptr<Trace> trace, std::shared_ptr<Span> span) {
  return ctx.WithValue(kTraceContextKey, std::move(trace)).WithValue(kSpanContextKey, std::move(span));
}

Context SetCurrentTrace(const Context& ctx, std::shared_ptr<Trace> trace) {
  return ctx.WithValue(kTraceContextKey, std::move(trace));
}

Context SetCurrentSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanContextKey, std::move(span));
}

std::shared_ptr<Trace> GetCurrentTrace(const Context& ctx) {
  // Value gives a null pointer when no trace was set, and the caller then gets an empty
  // shared_ptr.
  const auto* t = ctx.Value(kTraceContextKey);
  return t ? *t : nullptr;
}

std::shared_ptr<Span> GetCurrentSpan(const Context& ctx) {
  const auto* s = ctx.Value(kSpanContextKey);
  return s ? *s : nullptr;
}

// ---- Readers ----

Result<TraceRecord> GetTrace(db::Database& db, const std::string& id) {
  // The columns are read below by position, 0 to 13, so the list and the reads must change
  // together.
  auto row = db.QueryRow(
      "SELECT id, parent_trace_id, source, name, thread_id, service_name, start_time, end_time, "
      "duration_ms, status, root_span_id, span_count, error_count, metadata FROM traces WHERE id = ?",
      {id});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return Error::New("trace not found: " + id);
  const db::Row& r = **row;
  TraceRecord t;
  t.id = r.Text(0);
  t.parent_trace_id = r.Text(1);
  t.source = r.Text(2);
  t.name = r.Text(3);
  t.thread_id = r.Text(4);
  t.service_name = r.Text(5);
  t.start_time = ReadTime(r, 6);
  t.end_time = ReadOptTime(r, 7);
  t.duration_ms = r.Int(8);
  t.status = r.Text(9);
  t.root_span_id = r.Text(10);
  t.span_count = r.Int(11);
  t.error_count = r.Int(12);
  t.metadata = ParseJSONOrNull(r, 13);
  return t;
}

Result<SpanRecord> GetSpan(db::Database& db, const std::string& id) {
  auto row = db.QueryRow(std::string("SELECT ") + std::string(kSpanColumns) + " FROM spans WHERE id = ?", {id});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return Error::New("span not found: " + id);
  return SpanFromRow(**row);
}

// Unlike GetTrace, an unknown trace id gives an empty list and not an error.
Result<std::vector<SpanRecord>> GetSpansForTrace(db::Database& db, const std::string& trace_id) {
  std::vector<SpanRecord> out;
  Error err = db.Query(
      std::string("SELECT ") + std::string(kSpanColumns) + " FROM spans WHERE trace_id = ? ORDER BY start_time ASC",
      {trace_id}, [&](const db::Row& r) {
        // SpanFromRow reads up to position 24, so a row with fewer than 25 columns is passed over.
        if (r.size() >= 25) out.push_back(SpanFromRow(r));
        return true;
      });
  // A failure part way discards the rows gathered so far.
  if (err) return err;
  return out;
}

}  // namespace tolvex::events
