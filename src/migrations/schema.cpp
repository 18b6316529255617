#include "migrations/schema.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "events/bus.h"
#include "platform/db_refusal.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::migrations {

namespace {

std::mutex g_db_mu;
std::shared_ptr<db::Database> g_db;

constexpr const char* kThreadsTable = R"(CREATE TABLE IF NOT EXISTS threads (
    id TEXT PRIMARY KEY,
    title TEXT,
    type TEXT DEFAULT 'chat',
    parent_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    metadata TEXT DEFAULT '{}'
))";

constexpr const char* kMessagesTable = R"(CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    model TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    metadata TEXT DEFAULT '{}',
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE CASCADE
))";

constexpr const char* kTasksTable = R"(CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    thread_id TEXT,
    title TEXT NOT NULL,
    description TEXT,
    type TEXT NOT NULL DEFAULT 'once' CHECK (type IN ('once', 'recurring')),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
    priority INTEGER DEFAULT 5 CHECK (priority >= 1 AND priority <= 10),
    execute_at DATETIME,
    executed_at DATETIME,
    recurrence TEXT,
    next_run DATETIME,
    result TEXT,
    source TEXT DEFAULT 'user',
    delegator_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE SET NULL
))";

constexpr const char* kMemoriesTable = R"(CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    content TEXT NOT NULL,
    summary TEXT,
    embedding BLOB,
    thread_id TEXT,
    message_id TEXT,
    importance REAL DEFAULT 0.5,
    category TEXT,
    metadata TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    last_accessed TIMESTAMP,
    access_count INTEGER DEFAULT 0,
    source TEXT DEFAULT 'chat',
    source_id TEXT,
    source_name TEXT,
    parent_id TEXT,
    chunk_index INTEGER,
    total_chunks INTEGER,
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE CASCADE,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
))";

constexpr const char* kTracesTable = R"(CREATE TABLE IF NOT EXISTS traces (
    id TEXT PRIMARY KEY,
    parent_trace_id TEXT,
    source TEXT DEFAULT 'chat',
    name TEXT NOT NULL,
    thread_id TEXT,
    service_name TEXT DEFAULT 'pemzor',
    start_time TIMESTAMP NOT NULL,
    end_time TIMESTAMP,
    duration_ms INTEGER,
    status TEXT DEFAULT 'unfinished' CHECK (status IN ('ok', 'error', 'unfinished')),
    root_span_id TEXT,
    span_count INTEGER DEFAULT 0,
    error_count INTEGER DEFAULT 0,
    metadata TEXT DEFAULT '{}',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (parent_trace_id) REFERENCES traces(id) ON DELETE SET NULL,
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE SET NULL
))";

constexpr const char* kSpansTable = R"(CREATE TABLE IF NOT EXISTS spans (
    id TEXT PRIMARY KEY,
    trace_id TEXT NOT NULL,
    parent_span_id TEXT,
    name TEXT NOT NULL,
    kind TEXT DEFAULT 'internal' CHECK (kind IN ('internal', 'server', 'client', 'tool', 'llm', 'agent')),
    start_time TIMESTAMP NOT NULL,
    end_time TIMESTAMP,
    duration_ms INTEGER,
    status TEXT DEFAULT 'running' CHECK (status IN ('ok', 'error', 'running')),
    status_message TEXT,
    category TEXT,
    thread_id TEXT,
    session_id TEXT,
    agent_id TEXT,
    attributes TEXT DEFAULT '{}',
    input_data TEXT,
    output_data TEXT,
    token_usage_input INTEGER,
    token_usage_output INTEGER,
    cost_usd REAL,
    cache_creation_tokens INTEGER DEFAULT 0,
    cache_read_tokens INTEGER DEFAULT 0,
    reasoning_tokens INTEGER DEFAULT 0,
    provider TEXT,
    model TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (trace_id) REFERENCES traces(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_span_id) REFERENCES spans(id) ON DELETE CASCADE,
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE SET NULL
))";

constexpr const char* kEventsTable = R"(CREATE TABLE IF NOT EXISTS events (
    id TEXT PRIMARY KEY,
    trace_id TEXT,
    span_id TEXT,
    timestamp TIMESTAMP NOT NULL,
    category TEXT NOT NULL,
    type TEXT NOT NULL,
    level TEXT NOT NULL,
    thread_id TEXT,
    session_id TEXT,
    data TEXT DEFAULT '{}',
    metadata TEXT DEFAULT '{}',
    error TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (trace_id) REFERENCES traces(id) ON DELETE CASCADE,
    FOREIGN KEY (span_id) REFERENCES spans(id) ON DELETE CASCADE,
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE SET NULL
))";

constexpr const char* kFilesTable = R"(CREATE TABLE IF NOT EXISTS files (
    id TEXT PRIMARY KEY,
    thread_id TEXT,
    message_id TEXT,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    file_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    checksum TEXT,
    data BLOB NOT NULL,
    width INTEGER,
    height INTEGER,
    duration INTEGER,
    metadata TEXT DEFAULT '{}',
    source TEXT DEFAULT 'unknown',
    source_tool TEXT,
    access_count INTEGER DEFAULT 0,
    last_accessed TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP,
    FOREIGN KEY (thread_id) REFERENCES threads(id) ON DELETE CASCADE,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE SET NULL
))";

constexpr const char* kMCPSubscriptionsTable = R"(CREATE TABLE IF NOT EXISTS mcp_subscriptions (
    id TEXT PRIMARY KEY,
    server TEXT NOT NULL UNIQUE,
    events TEXT NOT NULL DEFAULT '[]',
    credential_id INTEGER,
    prompt TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))";

const char* const kTaskIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status)",
    "CREATE INDEX IF NOT EXISTS idx_tasks_execute_at ON tasks(execute_at)",
    "CREATE INDEX IF NOT EXISTS idx_tasks_next_run ON tasks(next_run)",
    "CREATE INDEX IF NOT EXISTS idx_tasks_thread ON tasks(thread_id)",
};

const char* const kMemoryColumns[] = {
    "ALTER TABLE memories ADD COLUMN source TEXT DEFAULT 'chat'",
    "ALTER TABLE memories ADD COLUMN source_id TEXT",
    "ALTER TABLE memories ADD COLUMN source_name TEXT",
    "ALTER TABLE memories ADD COLUMN parent_id TEXT",
    "ALTER TABLE memories ADD COLUMN chunk_index INTEGER",
    "ALTER TABLE memories ADD COLUMN total_chunks INTEGER",
    "ALTER TABLE memories ADD COLUMN mcp_server_id INTEGER",
    "ALTER TABLE memories ADD COLUMN mcp_server_name TEXT",
    "ALTER TABLE memories ADD COLUMN resource_uri TEXT",
    "ALTER TABLE memories ADD COLUMN content_checksum TEXT",
};

const char* const kMemoryIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_thread ON memories(thread_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_category ON memories(category)",
    "CREATE INDEX IF NOT EXISTS idx_memories_importance ON memories(importance DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_accessed ON memories(last_accessed DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_resource_uri ON memories(resource_uri)",
    "CREATE INDEX IF NOT EXISTS idx_memories_content_checksum ON memories(content_checksum)",
};

// Newer columns of spans and traces, and the two trace indexes that need
// them; every result is ignored (a column that exists fails its ALTER).
const char* const kSpanTraceUpgrades[] = {
    "ALTER TABLE spans ADD COLUMN task_id TEXT",
    "ALTER TABLE spans ADD COLUMN cache_creation_tokens INTEGER DEFAULT 0",
    "ALTER TABLE spans ADD COLUMN cache_read_tokens INTEGER DEFAULT 0",
    "ALTER TABLE spans ADD COLUMN reasoning_tokens INTEGER DEFAULT 0",
    "ALTER TABLE spans ADD COLUMN provider TEXT",
    "ALTER TABLE spans ADD COLUMN model TEXT",
    "ALTER TABLE traces ADD COLUMN parent_trace_id TEXT REFERENCES traces(id)",
    "ALTER TABLE traces ADD COLUMN source TEXT DEFAULT 'chat'",
    "CREATE INDEX IF NOT EXISTS idx_traces_parent ON traces(parent_trace_id)",
    "CREATE INDEX IF NOT EXISTS idx_traces_source ON traces(source)",
};

// Span and event indexes that some query reads through. Spans by parent,
// thread, status or task and events by thread or type are read by no query,
// and every row written paid for those indexes (a chat writes some twenty
// events; thread and parent ids are random keys, so each insert lands on
// its own page of a large file): they are not made, and the step
// `unread_indexes_dropped` removes them from older files.
const char* const kTracingIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_traces_thread ON traces(thread_id)",
    "CREATE INDEX IF NOT EXISTS idx_traces_start_time ON traces(start_time DESC)",
    "CREATE INDEX IF NOT EXISTS idx_traces_status ON traces(status)",
    "CREATE INDEX IF NOT EXISTS idx_traces_service ON traces(service_name)",
    "CREATE INDEX IF NOT EXISTS idx_spans_trace ON spans(trace_id)",
    "CREATE INDEX IF NOT EXISTS idx_spans_start_time ON spans(start_time DESC)",
    "CREATE INDEX IF NOT EXISTS idx_spans_kind ON spans(kind)",
    "CREATE INDEX IF NOT EXISTS idx_events_trace ON events(trace_id)",
    "CREATE INDEX IF NOT EXISTS idx_events_span ON events(span_id)",
    "CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_events_category ON events(category)",
    "CREATE INDEX IF NOT EXISTS idx_events_level ON events(level)",
};

const char* const kFileIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_files_thread ON files(thread_id)",
    "CREATE INDEX IF NOT EXISTS idx_files_message ON files(message_id)",
    "CREATE INDEX IF NOT EXISTS idx_files_checksum ON files(checksum)",
    "CREATE INDEX IF NOT EXISTS idx_files_created ON files(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_files_expires ON files(expires_at)",
    "CREATE INDEX IF NOT EXISTS idx_files_type ON files(file_type)",
    "CREATE INDEX IF NOT EXISTS idx_files_source ON files(source)",
};

void PublishDB(std::string_view type, json::Json data, Clock::time_point start) {
  auto ev = events::NewEvent(events::kCategoryDatabase, type, events::kLevelInfo);
  ev.data = std::move(data);
  ev.WithDuration(start);
  (void)events::GetEventBus().Publish(std::move(ev));
}

template <size_t N>
void CreateIndexes(db::Database& db, const char* const (&stmts)[N], const char* warning) {
  for (const char* sql : stmts) {
    auto r = db.Exec(sql);
    if (!r.ok()) log::Printf("{}{}", warning, r.error().message());
  }
}

template <size_t N>
void RunIgnored(db::Database& db, const char* const (&stmts)[N]) {
  for (const char* sql : stmts) (void)db.Exec(sql);
}

// SQLite's words for a file that is not a sound database ("database disk
// image is malformed", "file is not a database").
bool SaysDamaged(const std::string& sqlite_said) {
  return sqlite_said.find("malformed") != std::string::npos || sqlite_said.find("not a database") != std::string::npos;
}

// The refusal of a damaged file: it names the file, what SQLite said (from
// `source`) and what to do.
std::string DamagedFile(const std::string& path, const std::string& source, std::string said) {
  for (char& c : said) {
    if (c == '\n') c = ' ';  // one line in the log
  }
  return fmt::format(
      "{} is damaged, and a damaged database is not served ({}: {}): restore it from a backup, or recover what "
      "it holds with \"sqlite3 {} .recover\"",
      path, source, said, path);
}

// What SQLite said of the file, as a start-up refusal gives it: with the
// file's name, and what to do when the file is damaged.
std::string OfTheFile(const std::string& path, const Error& err) {
  if (SaysDamaged(err.message())) return DamagedFile(path, "SQLite", err.message());
  return fmt::format("{}: {}", path, err.message());
}

// Creates one table and publishes its "db_schema" event; `before_event`
// runs between the two. An error carries the fatal message.
Error CreateTable(db::Database& db, const char* table, const char* sql, const char* fatal_prefix,
                  const std::function<void()>& before_event = {}) {
  auto start = Clock::now();
  auto r = db.Exec(sql);
  if (!r.ok()) return Error::WithCause(std::string(fatal_prefix) + OfTheFile(db.path(), r.error()), r.error());
  if (before_event) before_event();
  PublishDB(
      events::kTypeDBSchema,
      json::Json{{"operation", "CREATE TABLE IF NOT EXISTS"}, {"table", table}, {"rows_affected", r->rows_affected}},
      start);
  return Error();
}

}  // namespace

std::string DatabasePath() {
  const char* dir = std::getenv("DATA_DIR");
  if (dir && *dir) return (std::filesystem::path(dir) / "app.db").string();
  return "./app.db";
}

std::string DatabaseFolder() {
  const char* dir = std::getenv("DATA_DIR");
  return dir && *dir ? std::string(dir) : std::string(".");
}

Error CreateSchema(db::Database& db) {
  if (auto err = CreateTable(db, "threads", kThreadsTable, "Failed to create threads table:")) return err;
  if (auto err = CreateTable(db, "messages", kMessagesTable, "Failed to create messages table:")) return err;
  if (auto err = CreateTable(db, "tasks", kTasksTable, "Failed to create tasks table:")) return err;
  CreateIndexes(db, kTaskIndexes, "Warning: Failed to create index: ");
  if (auto err = CreateTable(db, "memories", kMemoriesTable,
                             "Failed to create memories table:", [&] { RunIgnored(db, kMemoryColumns); })) {
    return err;
  }
  CreateIndexes(db, kMemoryIndexes, "Warning: Failed to create memory index: ");
  if (auto err = CreateTable(db, "traces", kTracesTable, "Failed to create traces table:")) return err;
  if (auto err = CreateTable(db, "spans", kSpansTable, "Failed to create spans table:")) return err;
  RunIgnored(db, kSpanTraceUpgrades);
  if (auto err = CreateTable(db, "events", kEventsTable, "Failed to create events table:")) return err;
  CreateIndexes(db, kTracingIndexes, "Warning: Failed to create tracing index: ");
  if (auto err = CreateTable(db, "files", kFilesTable, "Failed to create files table:")) return err;
  CreateIndexes(db, kFileIndexes, "Warning: Failed to create files index: ");
  if (auto err = CreateTable(db, "mcp_subscriptions", kMCPSubscriptionsTable,
                             "Failed to create mcp_subscriptions table:", [&] {
                               (void)db.Exec("ALTER TABLE mcp_subscriptions ADD COLUMN credential_id INTEGER");
                             })) {
    return err;
  }
  {
    auto r = db.Exec("CREATE INDEX IF NOT EXISTS idx_mcp_subscriptions_server ON mcp_subscriptions(server)");
    if (!r.ok()) {
      log::Printf("Warning: Failed to create mcp_subscriptions index: {}", r.error().message());
    }
  }
  RunMigrations(db);
  return Error();
}

namespace {

// SQLite's quick check of the whole file (every page, record and index
// entry, short of comparing indexes with their tables): a damaged file is
// not served, where every later statement on it could fail or answer
// wrongly. A few of SQLite's findings are named. It runs on the writer's
// connection, before anything is written (no read connection is opened
// before the schema is complete). It reads the whole file (1.5 to 2 s per
// GiB with a warm page cache, a minute for 1.4 GB was seen cold), so it
// runs only where there is a reason to look (see InitDBAt), and `ctx`
// stops it: the error then has ctx's error for its cause, whatever was
// found so far.
Error QuickCheck(db::Database& db, const std::string& path, const Context& ctx) {
  constexpr int kFindings = 5;
  std::vector<std::string> rows;
  Error err = db.CancellableTransaction(ctx, [&](db::Tx& tx) {
    return tx.Query("PRAGMA quick_check(" + std::to_string(kFindings) + ")", {}, [&](const db::Row& r) {
      rows.push_back(r.Text(0));
      return true;
    });
  });
  if (err && (err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()))) return err;
  if (!err && rows.size() == 1 && rows[0] == "ok") return Error();
  std::string found = err ? err.message() : "";
  for (const auto& row : rows) found += (found.empty() ? "" : "; ") + row;
  return Error::New(DamagedFile(path, "SQLite's quick check", found));
}

}  // namespace

Result<std::shared_ptr<db::Database>> InitDBAt(const std::string& path, const Context& ctx) {
  auto start = Clock::now();
  log::Printf("Using database path: {}", path);
  auto opened = db::Database::Open(path);
  if (!opened.ok()) {
    return Error::WithCause("Failed to open database:" + OfTheFile(path, opened.error()), opened.error());
  }
  std::shared_ptr<db::Database> handle = *opened;
  // The whole file is checked only where there is a reason to look: the
  // last server that had it open found its log or the file itself replaced
  // under it (until a check passes: a refused start leaves the mark). After
  // an orderly stop nothing has touched the file, and after a crash SQLite's
  // own recovery of the log makes it sound; damage SQLite meets at the open
  // or at the schema step ends the start as well (with the file's name), and
  // a start then costs the same on a large file as on an empty one.
  if (db::WholeCheckWanted(path)) {
    log::Printf(
        "🔍 Database: checking {} whole, as the last server that had it open lost its write-ahead log, "
        "found the file replaced or met damage in it ({} says so)",
        path, db::WholeCheckMark(path));
    const auto began = Clock::now();
    if (auto err = QuickCheck(*handle, path, ctx)) {
      handle->Close();
      if (err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded())) {
        // Not passed: the mark stays.
        log::Printf("🔍 Database: the check of {} was stopped after {}; it runs again at the next start", path,
                    FormatDuration(Clock::now() - began));
        return Error::WithCause("the check of " + path + " was stopped", err);
      }
      return Error::WithCause("Failed to open database:" + err.message(), err);
    }
    handle->WholeCheckPassed();
    log::Printf("🔍 Database: {} checked whole in {}: sound", path, FormatDuration(Clock::now() - began));
  }
  PublishDB(events::kTypeDBConnection, json::Json{{"database", "sqlite3"}, {"path", path}}, start);
  if (auto err = CreateSchema(*handle)) return err;
  log::Print("Database initialized with threads, messages, tasks, memories, traces, spans, events, and files tables");
  SetDB(handle);
  return handle;
}

Result<std::shared_ptr<db::Database>> InitDB(const Context& ctx) {
  auto start = Clock::now();
  (void)start;
  const char* dir = std::getenv("DATA_DIR");
  if (dir && *dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      log::Printf("Warning: Failed to create data directory {}: {}", dir, ec.message());
    } else {
      ::chmod(dir, 0755);
    }
  }
  return InitDBAt(DatabasePath(), ctx);
}

std::shared_ptr<db::Database> GetDB() {
  std::lock_guard lk(g_db_mu);
  return g_db;
}

void SetDB(std::shared_ptr<db::Database> db) {
  std::lock_guard lk(g_db_mu);
  g_db = std::move(db);
}

}  // namespace tolvex::migrations
