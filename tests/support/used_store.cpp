/*
 * Creates a database through the migrations, then fills it over a second connection in one
 * transaction, table by table from threads to stored files. Ids and times are computed from row
 * numbers, so a later table names an earlier row by repeating the formula instead of reading it
 * back; a change to one formula must be made wherever it is repeated. The seed is fixed, so the
 * same shape generates the same rows. The first SQL error is kept, stops the loops and becomes the
 * result.
 */
#include "support/used_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "migrations/schema.h"

namespace tolvex::test_support {
namespace {

// Text that compresses poorly, from a running seed.
std::string Filler(size_t n, uint64_t* seed) {
  static const char kWords[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;";
  std::string s(n, ' ');
  for (auto& c : s) {
    *seed = *seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are used because the low bits of such a generator repeat after short cycles.
    // The - 1 leaves out the literal's final NUL.
    c = kWords[(*seed >> 33) % (sizeof kWords - 1)];
  }
  return s;
}

// The stored form of a time `seconds` after 2026-01-01 00:00 UTC.
std::string StoredTime(int64_t seconds, int millis = 0) {
  const std::time_t t = 1767225600 + seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[48];
  // With 3 seconds and 250 ms the result is "2026-01-01 00:00:03.250+00:00"; with 0 ms the
  // fraction is left out altogether.
  if (millis) {
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  } else {
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return out;
}

constexpr int64_t kYear = 365LL * 24 * 3600;

// Owns the connection and its prepared statements. After the first failure Sql, Prepare and Row do
// nothing, so callers can run a series of calls and check ok() when it suits them.
class Writer {
 public:
  explicit Writer(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) Failed("open " + file);
  }
  ~Writer() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto* st : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void Sql(const char* sql) {
    if (!ok()) return;
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      Failed(std::string(sql) + ": " + (err ? err : "?"));
    }
    sqlite3_free(err);
  }
  // Returns null on failure. Passing that on to Row is harmless, since Row returns early once an
  // error is set. The writer finalizes the statement, not the caller.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (ok() && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) Failed(std::string(sql));
    if (st) stmts_.push_back(st);
    return st;
  }
  // Binds each value in turn (text, a whole number, a blob or NULL) and
  // runs the statement once.
  struct Blob {
    const void* data;
    int size;
  };
  struct Null {};
  template <typename... V>
  void Row(sqlite3_stmt* st, const V&... values) {
    if (!ok()) return;
    // The comma fold runs left to right, so the values land on parameters 1, 2, 3 and so on, and
    // must come in the order of the statement's question marks.
    int i = 0;
    (Bind(st, ++i, values), ...);
    // The statements are inserts that return no rows, so anything but SQLITE_DONE is a failure.
    if (sqlite3_step(st) != SQLITE_DONE) Failed(sqlite3_sql(st));
    // Readies the statement for the next row. Old bindings stay in place, so a row has to pass a
    // value for every parameter.
    sqlite3_reset(st);
  }

 private:
  void Failed(const std::string& what) {
    // Later errors do not replace the first, which is nearest to the cause.
    if (error_.empty()) error_ = what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
  }
  static void Bind(sqlite3_stmt* st, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument may be a temporary or a buffer
    // that is reused.
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static void Bind(sqlite3_stmt* st, int i, const char* v) { sqlite3_bind_text(st, i, v, -1, SQLITE_TRANSIENT); }
  static void Bind(sqlite3_stmt* st, int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
  static void Bind(sqlite3_stmt* st, int i, int v) { sqlite3_bind_int64(st, i, v); }
  static void Bind(sqlite3_stmt* st, int i, const Blob& v) {
    sqlite3_bind_blob(st, i, v.data, v.size, SQLITE_TRANSIENT);
  }
  static void Bind(sqlite3_stmt* st, int i, Null) { sqlite3_bind_null(st, i); }
  static void Bind(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
    if (v) {
      Bind(st, i, *v);
    } else {
      sqlite3_bind_null(st, i);
    }
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
  std::string error_;
};

// `digits` is a minimum width: shorter values are padded with zeros, longer ones are not cut.
std::string Hex(uint64_t v, int digits) {
  char out[24];
  std::snprintf(out, sizeof out, "%0*llx", digits, static_cast<unsigned long long>(v));
  return out;
}

// The id and type of the i-th thread, started `at` seconds into the year.
std::pair<std::string, const char*> ThreadOf(int i, int64_t at) {
  const std::string secs = std::to_string(1767225600 + at);
  // Of ten threads in a row, one is a task's, one a scheduler's, one a reflection and seven are
  // chats, the first of those from a webhook. All but the default ids contain the start second, so
  // callers must pass the same `at` to get the same id again.
  switch (i % 10) {
    case 0:
      return {"task_" + Hex(i * 2654435761u, 8) + "_" + secs, "task"};
    case 1:
      return {"scheduler_" + secs, "scheduler"};
    case 2:
      return {"reflection_" + secs, "reflection"};
    case 3:
      return {"webhook_github_" + secs + "000000000", "chat"};
    default:
      // The product wraps at 32 bits; for i = 4 the id is "78dde6c4-0000-4000-8000-000000000004".
      return {Hex(i * 2654435761u, 8) + "-0000-4000-8000-" + Hex(static_cast<uint64_t>(i), 12), "chat"};
  }
}

}  // namespace

UsedStoreShape YearOfUse(int64_t mb) {
  // Sizes under 8 MiB are raised to 8, and the shift turns MiB into bytes. 8 gives 8388608 bytes
  // and thus 322 threads.
  const int64_t bytes = std::max<int64_t>(mb, 8) << 20;
  UsedStoreShape s;
  s.threads = static_cast<int>(bytes / 26000);  // 40,000 for a GiB
  s.messages_per_chat = 20;
  s.span_io_bytes = 1024;
  s.embedding_floats = 768;
  s.file_bytes = 1 << 20;
  // A third spans, a third messages, a sixth files, the rest memories and
  // events.
  s.spans = static_cast<int>(bytes / 3 / (2 * s.span_io_bytes + 300));
  const int64_t chat_threads = s.threads * 6 / 10;
  // At 8 MiB, 193 chat threads give a divisor of 3861, so 724 bytes per message, less 150, leaves
  // 574. The + 1 keeps the divisor above zero, and the text never goes under 16 bytes.
  s.message_bytes = static_cast<int>(std::max<int64_t>(bytes / 3 / (chat_threads * s.messages_per_chat + 1) - 150, 16));
  s.files = static_cast<int>(std::max<int64_t>(bytes / 6 / s.file_bytes, 1));
  // Memories and events take a twelfth each, which with the files' sixth makes up the last third.
  // The 4 is the size of a float.
  s.memories = static_cast<int>(bytes / 12 / (s.embedding_floats * 4 + 700));
  s.events = static_cast<int>(bytes / 12 / 600);
  s.tasks = std::max(s.threads / 10, 1);
  return s;
}

std::string BuildUsedStore(const std::string& file, const UsedStoreShape& s) {
  {
    // The schema has to exist before the inserts are prepared, and this handle is closed before
    // the writer opens the file.
    auto made = migrations::InitDBAt(file);
    if (!made.ok()) return made.error().message();
    (*made)->Close();
    migrations::SetDB(nullptr);
  }
  Writer w(file);
  // Skips waiting for the disk. It stands before BEGIN because SQLite does not let this setting
  // change inside a transaction.
  w.Sql("PRAGMA synchronous=OFF");
  // One transaction saves a commit per row. If a row fails, COMMIT is skipped and closing the
  // connection rolls all the rows back.
  w.Sql("BEGIN");
  uint64_t seed = 42;
  // At least twice the longest text asked for, so the modulus in `text` stays positive and the
  // slice ends inside the pool.
  const size_t pool_bytes = static_cast<size_t>(std::max({s.message_bytes, s.span_io_bytes, 4096}) * 2);
  const std::string pool = Filler(pool_bytes, &seed);
  auto text = [&](int64_t i, int n) {
    // For i = 2 and n = 40 in a pool of 8192, the offset is 15838 % 8152 = 7686.
    return pool.substr(static_cast<size_t>((i * 7919) % (pool_bytes - static_cast<size_t>(n))), static_cast<size_t>(n));
  };
  // Spreads the starts evenly: of 10 threads, number 5 starts 15768000 seconds in, at noon on 2
  // July. The max avoids a division by zero.
  auto thread_at = [&](int i) { return kYear * i / std::max(s.threads, 1); };

  auto* thread = w.Prepare(
      "INSERT INTO threads (id, title, type, created_at, updated_at, metadata, activity) VALUES (?, ?, ?, ?, ?, '{}', "
      "?)");
  auto* message = w.Prepare(
      "INSERT INTO messages (id, thread_id, role, content, model, created_at, content_kind) "
      "VALUES (?, ?, ?, ?, 'claude-sonnet-4-5', ?, 'text')");
  for (int i = 0; i < s.threads && w.ok(); ++i) {
    const int64_t at = thread_at(i);
    const auto [id, type] = ThreadOf(i, at);
    w.Row(thread, id, "Thread " + std::to_string(i), type, StoredTime(at), StoredTime(at + 600), text(i, 40));
    const int n = std::string(type) == "chat" ? s.messages_per_chat : 2;
    for (int m = 0; m < n; ++m) {
      w.Row(message, id + "-m" + std::to_string(m), id, m % 2 == 0 ? "user" : "assistant",
            text(i * 31 + m, s.message_bytes), StoredTime(at + m * 7));
    }
  }

  auto* trace = w.Prepare(
      "INSERT INTO traces (id, source, name, thread_id, start_time, end_time, duration_ms, status, root_span_id, "
      "span_count, error_count, metadata) VALUES (?, 'chat', 'chat', ?, ?, ?, ?, ?, ?, 4, ?, '{}')");
  auto* span = w.Prepare(
      "INSERT INTO spans (id, trace_id, parent_span_id, name, kind, start_time, end_time, duration_ms, status, "
      "category, thread_id, task_id, attributes, input_data, output_data, token_usage_input, token_usage_output, "
      "cache_creation_tokens, cache_read_tokens, reasoning_tokens, provider, model) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'chat', ?, ?, '{}', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Rounds up, so 10 spans make 3 traces and the last one gets the 2 left over.
  const int traces = (s.spans + 3) / 4;
  for (int t = 0; t < traces && w.ok(); ++t) {
    const int64_t at = kYear * t / std::max(traces, 1);
    const int i = s.threads ? t % s.threads : 0;
    const std::string thread_id = s.threads ? ThreadOf(i, thread_at(i)).first : "";
    const std::string trace_id = "trace_" + Hex(t * 2654435761u, 12);
    // Trace 0 and each fiftieth after it fail; the error is set on the trace and on its third
    // span, the tool step.
    const bool failed = t % 50 == 0;
    // Must match the id the loop below computes for k = 0, since the other spans name it as their
    // parent.
    const std::string root = "span_" + Hex(t * 4ULL, 12);
    w.Row(trace, trace_id, thread_id, StoredTime(at), StoredTime(at + 3, 250), 3250, failed ? "error" : "ok", root,
          failed ? 1 : 0);
    for (int k = 0; k < 4 && t * 4 + k < s.spans; ++k) {
      static const char* const kKinds[] = {"agent", "llm", "tool", "llm"};
      const std::string kind = kKinds[k];
      const std::string id = "span_" + Hex(t * 4ULL + static_cast<uint64_t>(k), 12);
      const bool llm = kind == "llm";
      const auto usage = [&](int64_t v) -> int64_t { return llm ? v : 0; };
      // Threads with i % 10 == 0 are the task threads in ThreadOf; this is their id without the
      // start second.
      const std::string task_id = i % 10 == 0 ? "task_" + Hex(i * 2654435761u, 8) : "";
      // A span's output is the same text as the next span's input. In trace 3 a model call has
      // 1203 input, 303 output, 900 cache creation, 512 cache read and 0 reasoning tokens.
      w.Row(span, id, trace_id, k == 0 ? std::nullopt : std::optional<std::string>(root), kind + " step", kind,
            StoredTime(at + k, 100 * k + 1), StoredTime(at + k + 1, 100 * k + 2), 1000 + k,
            failed && k == 2 ? "error" : "ok", thread_id, task_id, text(t * 4 + k, s.span_io_bytes),
            text(t * 4 + k + 1, s.span_io_bytes), usage(1200 + t % 500), usage(300 + t % 200), usage(t % 3 ? 0 : 900),
            usage(t % 2 ? 512 : 0), usage(t % 5 ? 0 : 64), llm ? "anthropic" : "", llm ? "claude-sonnet-4-5" : "");
    }
  }

  auto* event = w.Prepare(
      "INSERT INTO events (id, trace_id, span_id, timestamp, category, type, level, thread_id, data, metadata) "
      "VALUES (?, ?, ?, ?, 'chat', 'chat.message', 'info', ?, ?, '{}')");
  for (int e = 0; e < s.events && w.ok(); ++e) {
    const int t = traces ? e % traces : 0;
    // Points at a trace and its root span by repeating their id formulas. The filler has no quotes
    // or backslashes, so it goes into the JSON unescaped.
    w.Row(event, "evt_" + Hex(e * 2654435761u, 8) + Hex(static_cast<uint64_t>(e), 6),
          "trace_" + Hex(t * 2654435761u, 12), "span_" + Hex(t * 4ULL, 12),
          StoredTime(kYear * e / std::max(s.events, 1)), "", "{\"content\":\"" + text(e, 400) + "\"}");
  }

  auto* memory = w.Prepare(
      "INSERT INTO memories (id, content, summary, embedding, thread_id, importance, category, metadata, created_at, "
      "access_count, source, content_checksum) VALUES (?, ?, ?, ?, ?, ?, ?, '{}', ?, ?, 'chat', ?)");
  std::vector<float> embedding(static_cast<size_t>(s.embedding_floats));
  for (int m = 0; m < s.memories && w.ok(); ++m) {
    // Values run from 0 to 0.999: m = 1 and f = 2 give 65 / 1000 = 0.065. The one buffer is
    // refilled for each row, as binding copies it.
    for (size_t f = 0; f < embedding.size(); ++f) embedding[f] = static_cast<float>((m * 31 + f * 17) % 1000) / 1000;
    const int64_t at = kYear * m / std::max(s.memories, 1);
    // Each tenth memory gets a reflection thread id made from its own time. The others share
    // thread 4, whose id holds no time, so 0 can stand for its start.
    const bool reflection = m % 10 == 0;
    const std::string thread_id =
        reflection ? "reflection_" + std::to_string(1767225600 + at) : (s.threads ? ThreadOf(4, 0).first : "");
    w.Row(
        memory, std::to_string(1767225600000000000LL + at * 1000000000LL) + "_" + thread_id.substr(0, 8), text(m, 400),
        text(m + 1, 80), Writer::Blob{embedding.data(), static_cast<int>(embedding.size() * sizeof(float))}, thread_id,
        static_cast<int64_t>(m % 10), reflection ? "insight" : "fact", StoredTime(at), m % 7, Hex(m * 2654435761u, 16));
  }

  auto* task = w.Prepare(
      "INSERT INTO tasks (id, thread_id, title, description, type, status, priority, execute_at, executed_at, "
      "recurrence, next_run, result, source, created_at, updated_at) "
      "VALUES (?, NULL, ?, ?, ?, ?, 5, ?, ?, ?, ?, ?, 'user', ?, ?)");
  for (int k = 0; k < s.tasks && w.ok(); ++k) {
    const int64_t at = kYear * k / s.tasks;
    // Nearly all done; a few wait for a time long after any test or run.
    const bool waiting = k % 100 == 99;
    using Maybe = std::optional<std::string>;
    // A waiting task, such as k = 99, has a next run but no execution time or result; the others
    // have the reverse. Waiting is tested before failed, so 99 is pending although it divides by
    // 9.
    const Maybe never = std::nullopt;
    w.Row(task, "task_" + Hex(k * 2654435761u + 7, 8), "Task " + std::to_string(k), text(k, 120), "once",
          waiting ? "pending" : (k % 9 == 0 ? "failed" : "completed"),
          waiting ? "2099-01-01 00:00:00+00:00" : StoredTime(at), waiting ? never : Maybe(StoredTime(at + 5)), never,
          waiting ? Maybe("2099-01-01 00:00:00+00:00") : never, waiting ? never : Maybe(text(k + 3, 300)),
          StoredTime(at), StoredTime(at + 5));
  }

  auto* stored = w.Prepare(
      "INSERT INTO files (id, thread_id, filename, mime_type, file_type, size_bytes, checksum, data, created_at) "
      "VALUES (?, ?, ?, 'application/pdf', 'document', ?, ?, ?, ?)");
  for (int f = 0; f < s.files && w.ok(); ++f) {
    // Drawn fresh from the running seed, not cut from the pool, so files do not share slices of
    // the same text.
    const std::string bytes = Filler(static_cast<size_t>(s.file_bytes), &seed);
    // Steps through the threads by 37, from number 4, wrapping at the end: with 322 threads, file
    // 9 gets 337 % 322 = 15.
    const int i = s.threads ? (f * 37 + 4) % s.threads : 0;
    w.Row(stored, Hex(1767225600000000000ULL + static_cast<uint64_t>(f), 16),
          s.threads ? ThreadOf(i, thread_at(i)).first : "", "report" + std::to_string(f) + ".pdf",
          static_cast<int64_t>(bytes.size()), Hex(f * 2654435761u, 16),
          Writer::Blob{bytes.data(), static_cast<int>(bytes.size())}, StoredTime(kYear * f / s.files));
  }
  w.Sql("COMMIT");
  // Runs after COMMIT because a checkpoint cannot run inside the write transaction. In WAL mode it
  // moves the rows into the main file and empties the log, so the file alone holds everything.
  w.Sql("PRAGMA wal_checkpoint(TRUNCATE)");
  return w.ok() ? std::string() : w.error();
}

}  // namespace tolvex::test_support
