// GET /activity: what the agent did over a recent period (counters and the
// threads active in it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http.h"

namespace tolvex::db {
class Database;
}

namespace tolvex::observability {

http::Handler HandleActivity(std::shared_ptr<db::Database> db, std::string agent_id);

// "7d" (whole days) or a duration as ParseDuration reads it ("90m", "1h30m").
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s);

// The period a `since` query value names (read as ParseDuration reads it).
// A value that does not read, does not fit or is negative is answered 400
// ("Invalid since: ...") and gives none: it is never counted as another
// period.
std::optional<std::chrono::nanoseconds> SincePeriod(http::ResponseWriter& w, const std::string& since);

}  // namespace tolvex::observability
