#include "migrations/usage_rollup.h"

#include <iterator>
#include <string>
#include <vector>

namespace tolvex::migrations {

namespace {

// A span's contribution, in terms of the row alias X ("NEW", "OLD" or a
// table alias).
struct UsageRollupTerms {
  std::string counted, usage;
  std::vector<std::string> key, values;
};

UsageRollupTerms RollupTerms(const std::string& x) {
  const std::string usage = "(" + x + ".kind = 'llm' AND " + x + ".token_usage_input IS NOT NULL)";
  auto when_usage = [&](const std::string& v, const std::string& otherwise) {
    return "(CASE WHEN " + usage + " THEN " + v + " ELSE " + otherwise + " END)";
  };
  UsageRollupTerms t;
  t.usage = usage;
  t.counted = "(" + x + ".kind = 'tool' OR (" + x + ".kind = 'llm' AND (" + x + ".token_usage_input IS NOT NULL OR " +
              x + ".token_usage_output IS NOT NULL)))";
  t.key = {"substr(" + x + ".start_time, 1, 16)",
           x + ".kind",
           "(" + usage + ")",
           when_usage("COALESCE(DATE(" + x + ".start_time), '')", "''"),
           when_usage("COALESCE(" + x + ".thread_id, '')", "''"),
           "(" + usage + " AND " + x + ".thread_id IS NOT NULL)",
           when_usage("COALESCE(" + x + ".task_id, '')", "''"),
           "(" + usage + " AND " + x + ".task_id IS NOT NULL)"};
  t.values = {"1",
              when_usage(x + ".token_usage_input", "0"),
              "(CASE WHEN " + x + ".kind = 'llm' THEN COALESCE(" + x + ".token_usage_output, 0) ELSE 0 END)",
              when_usage("COALESCE(" + x + ".token_usage_input + " + x + ".token_usage_output, 0)", "0"),
              when_usage("COALESCE(" + x + ".cache_creation_tokens, 0)", "0"),
              when_usage("COALESCE(" + x + ".cache_read_tokens, 0)", "0"),
              when_usage("COALESCE(" + x + ".reasoning_tokens, 0)", "0")};
  return t;
}

constexpr const char* kRollupKeyColumns[] = {"minute",    "kind",       "has_input", "day",
                                             "thread_id", "has_thread", "task_id",   "has_task"};
constexpr const char* kRollupValueColumns[] = {"calls",          "input",      "output",   "total",
                                               "cache_creation", "cache_read", "reasoning"};

std::string Joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string RollupColumnList() {
  std::vector<std::string> cols(std::begin(kRollupKeyColumns), std::end(kRollupKeyColumns));
  cols.insert(cols.end(), std::begin(kRollupValueColumns), std::end(kRollupValueColumns));
  return Joined(cols, ", ");
}

std::string RollupAdd(const std::string& x) {
  const auto t = RollupTerms(x);
  std::vector<std::string> exprs = t.key;
  exprs.insert(exprs.end(), t.values.begin(), t.values.end());
  std::vector<std::string> sets;
  for (const char* c : kRollupValueColumns) sets.push_back(std::string(c) + " = " + c + " + excluded." + c);
  return "INSERT INTO span_usage_minutes (" + RollupColumnList() + ") SELECT " + Joined(exprs, ", ") + " WHERE " +
         t.counted + " ON CONFLICT (" +
         Joined(std::vector<std::string>(std::begin(kRollupKeyColumns), std::end(kRollupKeyColumns)), ", ") +
         ") DO UPDATE SET " + Joined(sets, ", ") + ";";
}

std::string RollupSubtract(const std::string& x) {
  const auto t = RollupTerms(x);
  std::vector<std::string> match, sets;
  for (size_t i = 0; i < t.key.size(); ++i) match.push_back(std::string(kRollupKeyColumns[i]) + " = " + t.key[i]);
  for (size_t i = 0; i < t.values.size(); ++i) {
    sets.push_back(std::string(kRollupValueColumns[i]) + " = " + kRollupValueColumns[i] + " - " + t.values[i]);
  }
  const std::string where = " WHERE " + t.counted + " AND " + Joined(match, " AND ");
  return "UPDATE span_usage_minutes SET " + Joined(sets, ", ") + where + "; DELETE FROM span_usage_minutes" + where +
         " AND calls = 0;";
}

// The rollup filled from every stored span, for a file whose rollup is not
// yet kept by the triggers (made before them, or by a start cut short before
// the last of them): it reads all of spans, so it runs only then.
std::string ObservabilityFill() {
  const auto row = RollupTerms("s");
  std::vector<std::string> sums;
  for (const auto& v : row.values) sums.push_back("SUM(" + v + ")");
  return "DELETE FROM span_usage_minutes;\nINSERT INTO span_usage_minutes (" + RollupColumnList() + ") SELECT " +
         Joined(row.key, ", ") + ", " + Joined(sums, ", ") + " FROM spans s WHERE " + row.counted +
         " GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;\n";
}

constexpr const char* kObservabilityTable =
    "CREATE TABLE IF NOT EXISTS span_usage_minutes ("
    "minute TEXT NOT NULL, kind TEXT NOT NULL, has_input INTEGER NOT NULL, day TEXT NOT NULL, "
    "thread_id TEXT NOT NULL, has_thread INTEGER NOT NULL, task_id TEXT NOT NULL, has_task INTEGER NOT NULL, "
    "calls INTEGER NOT NULL DEFAULT 0, input INTEGER NOT NULL DEFAULT 0, output INTEGER NOT NULL DEFAULT 0, "
    "total INTEGER NOT NULL DEFAULT 0, cache_creation INTEGER NOT NULL DEFAULT 0, "
    "cache_read INTEGER NOT NULL DEFAULT 0, reasoning INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (minute, kind, has_input, day, thread_id, has_thread, task_id, has_task)) WITHOUT ROWID;\n";

// Whether the rollup is kept by the triggers: the last of them is made last.
constexpr const char* kObservabilityFilled =
    "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'span_usage_minutes_update_new'";

std::string ObservabilityStep() {
  const auto old_terms = RollupTerms("OLD");
  const auto new_terms = RollupTerms("NEW");
  // Whether an update may change the row's contribution: its kind or start,
  // or, for a model call, its usage, thread or task (a tool call counts by
  // its minute alone). Re-counting an unchanged row is harmless.
  std::vector<std::string> usage_changed;
  for (const char* c : {"token_usage_input", "token_usage_output", "cache_creation_tokens", "cache_read_tokens",
                        "reasoning_tokens", "thread_id", "task_id"}) {
    usage_changed.push_back(std::string("OLD.") + c + " IS NOT NEW." + c);
  }
  const std::string changed =
      "(OLD.kind IS NOT NEW.kind OR OLD.start_time IS NOT NEW.start_time OR (NEW.kind = 'llm' AND (" +
      Joined(usage_changed, " OR ") + ")))";
  std::string sql;
  // One trigger per step, so that a step whose WHEN fails costs nothing
  // more (a call started without usage and finished with it only adds).
  sql += "CREATE TRIGGER IF NOT EXISTS span_usage_minutes_insert AFTER INSERT ON spans WHEN " + new_terms.counted +
         " BEGIN " + RollupAdd("NEW") + " END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS span_usage_minutes_delete AFTER DELETE ON spans WHEN " + old_terms.counted +
         " BEGIN " + RollupSubtract("OLD") + " END;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS span_usage_minutes_update_old AFTER UPDATE ON spans WHEN " + old_terms.counted +
         " AND " + changed + " BEGIN " + RollupSubtract("OLD") + " END;\n";
  // Made last: its presence marks the table as kept by the triggers.
  sql += "CREATE TRIGGER IF NOT EXISTS span_usage_minutes_update_new AFTER UPDATE ON spans WHEN " + new_terms.counted +
         " AND " + changed + " BEGIN " + RollupAdd("NEW") + " END;\n";
  // Trace statistics and the activity summary: the window's counts and
  // average from one range, the percentiles in duration order, the earliest
  // trace of a thread (and the grouped listing's per-thread sums) by seek.
  sql += "CREATE INDEX IF NOT EXISTS idx_traces_start_status_duration ON traces(start_time, status, duration_ms);\n";
  sql += "CREATE INDEX IF NOT EXISTS idx_traces_duration_start ON traces(duration_ms, start_time);\n";
  sql += "CREATE INDEX IF NOT EXISTS idx_traces_thread_start ON traces(thread_id, start_time);\n";
  // The activity summary's thread and message counts and its recent threads.
  sql += "CREATE INDEX IF NOT EXISTS idx_threads_updated ON threads(updated_at);\n";
  sql += "CREATE INDEX IF NOT EXISTS idx_threads_created ON threads(created_at);\n";
  sql += "CREATE INDEX IF NOT EXISTS idx_messages_role_created ON messages(role, created_at);\n";
  return sql;
}

}  // namespace

MigrationStep ObservabilityIndexesStep() {
  return {"observability_indexes", ObservabilityStep(), kObservabilityTable, ObservabilityFill(), kObservabilityFilled};
}

}  // namespace tolvex::migrations
