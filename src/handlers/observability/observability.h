// Read-only views of what the server recorded: traces, spans, events and
// token usage (the routes below "/traces", "/spans", "/events/query",
// "/events/trace/" and "/usage"), and the capability that registers them
// together with "/activity".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/timefmt.h"
#include "services/capability.h"

namespace tolvex::db {
class Database;
}

namespace tolvex::handlers::observability {

void RegisterRoutes(http::Router& router, std::shared_ptr<db::Database> db);

http::Handler HandleTraces(std::shared_ptr<db::Database> db);
http::Handler HandleTrace(std::shared_ptr<db::Database> db);
http::Handler HandleTraceStats(std::shared_ptr<db::Database> db);
http::Handler HandleSpans(std::shared_ptr<db::Database> db);
http::Handler HandleSpan(std::shared_ptr<db::Database> db);
http::Handler HandleEventsQuery(std::shared_ptr<db::Database> db);
http::Handler HandleEventsForTrace(std::shared_ptr<db::Database> db);
http::Handler HandleUsage(std::shared_ptr<db::Database> db);

// A stored or RFC 3339 time text; none (the zero time) for an empty or
// unreadable text (the latter logged as "Failed to parse time string: %s").
std::optional<Time> ParseTimeString(const std::string& s);
// RFC 3339 with nanoseconds; the zero time as "0001-01-01T00:00:00Z".
inline std::string FormatTimeOrZero(const std::optional<Time>& t) {
  return t ? FormatRFC3339Nano(*t) : "0001-01-01T00:00:00Z";
}
// A request's time bound for a condition on stored times: when it reads as a
// time, the same instant written as the server stores times (local zone), so
// that comparing texts compares instants; else the text unchanged.
std::string StoredBound(const std::string& value);

// Sums over spans read whole minutes from the rollup span_usage_minutes
// (kept by the schema) and only the minutes cut by a time bound from spans.
// For a bound in the stored form: its minute (the first 16 characters,
// "YYYY-MM-DD HH:MM") and the text just past every time of that minute.
// A stored time whose minute sorts after the bound's minute sorts after the
// bound, and one whose minute sorts before it sorts before the bound; the
// times of the bound's own minute are those in [minute, past).
struct BoundMinute {
  std::string minute, past;
};
inline BoundMinute MinuteOfBound(const std::string& stored) {
  BoundMinute m{stored.substr(0, 16), stored.substr(0, 16)};
  if (!m.past.empty()) ++m.past.back();
  return m;
}

std::shared_ptr<services::Capability> MakeObservabilityCapability();

}  // namespace tolvex::handlers::observability
