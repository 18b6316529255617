// Pieces shared by the handlers of this package: the method check, the
// whole-number reader of query values, stored times as reply text, and the
// event item of the two event views.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::observability {

// True for GET; anything else is answered 405 "Method not allowed".
bool MethodGet(http::ResponseWriter& w, const http::Request& r);

// The whole text as a decimal integer with an optional sign; none for an
// empty text, any other character or a value out of range.
std::optional<int64_t> WholeNumber(const std::string& s);

// A stored time as RFC 3339 with nanoseconds; the zero time when unreadable.
std::string TimeJson(const std::string& stored);

// The columns every event view selects, in this order.
inline constexpr const char* kEventColumns =
    "id, trace_id, span_id, timestamp, category, type, level, thread_id, data, metadata, error";

// One event item from a row of kEventColumns. The query view carries the
// trace and thread ids and leaves out "data"/"metadata" that are empty or
// "{}"; the view of one trace carries neither id and reads every stored
// "data"/"metadata" ("{}" as an empty object).
enum class EventView { kQuery, kOfTrace };
json::Json EventItem(const db::Row& row, EventView view);

}  // namespace tolvex::observability
