// Traces and spans of chat requests and uploads, stored in the `traces` and
// `spans` tables as they change (written through the database's writer
// without waiting: a crash may lose the last batch of them), and the current
// trace/span of a request's context. Lock order: a span's lock before its trace's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/event.h"
#include "platform/context.h"
#include "platform/db.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace tolvex::events {

inline constexpr std::string_view kSpanKindInternal = "internal";
inline constexpr std::string_view kSpanKindServer = "server";
inline constexpr std::string_view kSpanKindClient = "client";
inline constexpr std::string_view kSpanKindTool = "tool";
inline constexpr std::string_view kSpanKindLLM = "llm";
inline constexpr std::string_view kSpanKindAgent = "agent";

inline constexpr std::string_view kTraceStatusOK = "ok";
inline constexpr std::string_view kTraceStatusError = "error";
inline constexpr std::string_view kTraceStatusUnfinished = "unfinished";
inline constexpr std::string_view kSpanStatusOK = "ok";
inline constexpr std::string_view kSpanStatusError = "error";
inline constexpr std::string_view kSpanStatusRunning = "running";

// The data of a trace (a snapshot of a live Trace, or a row read back).
struct TraceRecord {
  std::string id;
  std::string parent_trace_id;
  std::string source = "chat";
  std::string name;
  std::string thread_id;
  std::string service_name = "pemzor";
  Time start_time;
  std::optional<Time> end_time;
  int64_t duration_ms = 0;
  std::string status = "unfinished";
  std::string root_span_id;
  int64_t span_count = 0;
  int64_t error_count = 0;
  JsonBox metadata;  // object; null when the stored text is NULL or bad JSON
};

// The data of a span.
struct SpanRecord {
  std::string id;
  std::string trace_id;
  std::string parent_span_id;
  std::string name;
  std::string kind;
  Time start_time;
  std::optional<Time> end_time;
  int64_t duration_ms = 0;
  std::string status = "running";
  std::string status_message;
  std::string category;
  std::string thread_id;
  std::string task_id;
  std::string session_id;
  std::string agent_id;
  JsonBox attributes;  // object
  std::string input_data;
  std::string output_data;
  int64_t token_usage_input = 0;
  int64_t token_usage_output = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t reasoning_tokens = 0;
  std::string provider;
  std::string model;
};

// JSON forms (keys in declared order; times RFC 3339 with fraction):
// trace: id, parent_trace_id*, source, name, thread_id*, service_name,
// start_time, end_time*, duration_ms*, status, root_span_id*, span_count,
// error_count, metadata (* left out when empty);
// span: id, trace_id, then parent_span_id*, name, kind, start_time,
// end_time*, duration_ms*, status, status_message*, category*, thread_id*,
// task_id*, session_id*, agent_id*, attributes (null when absent),
// input_data*, output_data*, the five token counts*, provider*, model*.
json::OrderedJson TraceToJSON(const TraceRecord& t);
json::OrderedJson SpanToJSON(const SpanRecord& s);

class Span;

class Trace : public std::enable_shared_from_this<Trace> {
 public:
  // A new active trace ("trace_" + 12 characters of a UUID, source "chat",
  // status "unfinished"); its row is queued at once when db is given; without db
  // nothing of it or its spans ever touches the database.
  static std::shared_ptr<Trace> New(const std::string& name, const std::string& thread_id,
                                    std::shared_ptr<db::Database> db);

  std::shared_ptr<Trace> WithParent(const std::string& parent_trace_id);
  std::shared_ptr<Trace> WithSource(const std::string& source);
  // Sets one key of the trace's metadata object.
  std::shared_ptr<Trace> WithMetadata(const std::string& key, const json::Json& value);
  std::shared_ptr<Span> StartSpan(const std::string& name, std::string_view kind);
  // In memory; reaches the row at Finish.
  void UpdateThreadID(const std::string& thread_id);
  // Once: end time, duration, status by the error count; row updated.
  void Finish();

  std::string id() const { return id_; }
  bool active() const;
  TraceRecord Snapshot() const;

 private:
  friend class Span;
  Trace() = default;
  void IncrementErrorCount();
  void Persist();
  void Update();
  // Writes the columns the trace row has so far into its queued insert
  // (true), or reports that the insert has already gone to the database.
  bool AmendRow();

  mutable std::mutex mu_;
  std::string id_;
  TraceRecord rec_;
  std::shared_ptr<db::Database> db_;
  // The row as queued for insertion, while the writer may still change it.
  db::PendingWrite row_;
  std::vector<db::Value> row_args_;
  bool active_ = true;
};

inline std::shared_ptr<Trace> NewTrace(const std::string& name, const std::string& thread_id,
                                       std::shared_ptr<db::Database> db) {
  return Trace::New(name, thread_id, std::move(db));
}

class Span : public std::enable_shared_from_this<Span> {
 public:
  std::shared_ptr<Span> WithThreadID(const std::string& thread_id);
  std::shared_ptr<Span> WithTaskID(const std::string& task_id);
  std::shared_ptr<Span> WithCategory(std::string_view category);
  std::shared_ptr<Span> WithAttribute(const std::string& key, const json::Json& value);
  std::shared_ptr<Span> WithTokenUsage(int64_t input, int64_t output);
  std::shared_ptr<Span> WithDetailedTokenUsage(int64_t cache_creation, int64_t cache_read, int64_t reasoning);
  // Any value offering GetCacheCreation(), GetCacheRead(), GetReasoning().
  template <class Usage>
  std::shared_ptr<Span> WithDetailedTokenUsage(const Usage& u) {
    return WithDetailedTokenUsage(static_cast<int64_t>(u.GetCacheCreation()), static_cast<int64_t>(u.GetCacheRead()),
                                  static_cast<int64_t>(u.GetReasoning()));
  }
  std::shared_ptr<Span> WithProviderModel(const std::string& provider, const std::string& model);
  // With an error: status "error", its text as status message, one more
  // error on the trace. Without: nothing.
  std::shared_ptr<Span> RecordError(const Error& err);
  // Once: end time, duration, "running" -> "ok"; row updated.
  void End();

  std::string id() const { return id_; }
  std::string trace_id() const { return trace_id_; }
  bool active() const;
  SpanRecord Snapshot() const;
  std::shared_ptr<Trace> trace() const { return trace_; }

 private:
  friend class Trace;
  Span() = default;
  void Persist();
  void Update();

  mutable std::mutex mu_;
  std::string id_;
  std::string trace_id_;
  SpanRecord rec_;
  db::PendingWrite row_;
  std::vector<db::Value> row_args_;
  std::shared_ptr<Trace> trace_;
  std::shared_ptr<db::Database> db_;
  bool active_ = true;
  Clock::time_point start_timer_{};
};

// The current trace and span of a chat request, carried by its context.
Context WithTraceAndSpan(const Context& ctx, std::shared_ptr<Trace> trace, std::shared_ptr<Span> span);
Context SetCurrentTrace(const Context& ctx, std::shared_ptr<Trace> trace);
Context SetCurrentSpan(const Context& ctx, std::shared_ptr<Span> span);
std::shared_ptr<Trace> GetCurrentTrace(const Context& ctx);
std::shared_ptr<Span> GetCurrentSpan(const Context& ctx);

// Readers. A missing row is an error.
Result<TraceRecord> GetTrace(db::Database& db, const std::string& id);
Result<SpanRecord> GetSpan(db::Database& db, const std::string& id);
// Oldest first by stored start time; unreadable rows skipped; [] when none.
Result<std::vector<SpanRecord>> GetSpansForTrace(db::Database& db, const std::string& trace_id);

}  // namespace tolvex::events
