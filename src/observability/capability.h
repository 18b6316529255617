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
#include "migrations/schema.h"
#include "platform/timefmt.h"
#include "services/capability.h"

namespace tolvex::db {
class Database;
}

namespace tolvex::observability {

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
// A request's time bound for a condition on stored times: when it reads as a
// time, the same instant written as the server stores times (local zone), so
// that comparing texts compares instants; else the text unchanged.
std::string StoredBound(const std::string& value);

using migrations::BoundMinute;
using migrations::MinuteOfBound;

std::shared_ptr<services::Capability> MakeObservabilityCapability();

}  // namespace tolvex::observability
