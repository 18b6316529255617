// Over 700 lines: the connections, the writer and its batching share Database::Impl; one file.
#include "platform/db.h"

#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/db_testing.h"
#include "platform/context.h"
#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// Column-name lists are interned for the life of the process, so a Row can
// keep a plain pointer to its names whatever happens to the statement (or
// the database) it came from. Distinct lists are bounded by the distinct
// queries of the program.
const std::vector<std::string>* InternNames(std::vector<std::string> names) {
  static std::mutex* mu = new std::mutex();
  static auto* pool = new std::set<std::vector<std::string>>();
  std::lock_guard<std::mutex> lk(*mu);
  return &*pool->insert(std::move(names)).first;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Text to integer the way SQLite casts: leading blanks, optional sign, the
// longest run of digits; a real-looking prefix ("3.9e2") is read as a real
// and truncated; no number at all gives 0.
int64_t TextToInt(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(p, &end);
  if (end == p) return 0;
  // Prefer an exact integer parse when the prefix is integral.
  char* iend = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &iend, 10);
  if (iend == end && errno == 0) return v;
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

double TextToDouble(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  double d = std::strtod(p, &end);
  if (end == p) return 0;
  return d;
}

// A real as SQLite writes it ("%!.15g": always with a decimal point).
std::string RealToText(double d) {
  if (std::isnan(d)) return "";
  if (std::isinf(d)) return d > 0 ? "Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  std::string s(buf);
  if (s.find_first_of(".") != std::string::npos) return s;
  size_t e = s.find('e');
  if (e == std::string::npos) return s + ".0";
  return s.substr(0, e) + ".0" + s.substr(e);
}

}  // namespace

// ---------------------------------------------------------------------------
// Row

int64_t Row::Int(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) {
    if (std::isnan(*p)) return 0;
    if (*p >= 9223372036854775807.0) return INT64_MAX;
    if (*p <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(*p);
  }
  if (auto p = std::get_if<std::string>(&v)) return TextToInt(*p);
  if (auto p = std::get_if<Blob>(&v)) return TextToInt(p->bytes);
  return 0;
}

double Row::Double(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return TextToDouble(*p);
  if (auto p = std::get_if<Blob>(&v)) return TextToDouble(p->bytes);
  return 0;
}

std::string Row::Text(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<Blob>(&v)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return RealToText(*p);
  return "";
}

std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::string Row::BlobBytes(size_t i) const { return Text(i); }

int Row::Index(std::string_view name) const {
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i) {
    if (IEquals((*names_)[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Connections

namespace {

constexpr size_t kMaxCachedStatements = 512;
// Asynchronous rows wait at most this long, or until this many are queued,
// before the writer commits them.
constexpr auto kAsyncWindow = std::chrono::milliseconds(50);
std::atomic<int64_t> g_async_window_ms{kAsyncWindow.count()};
std::chrono::milliseconds AsyncWindow() { return std::chrono::milliseconds(g_async_window_ms.load()); }
constexpr size_t kAsyncRowsPerCommit = 1000;
// A batch of due rows that callers were let ahead of runs this long before
// it takes in callers that queued meanwhile.
constexpr auto kAsyncRunBeforeTakeIn = std::chrono::microseconds(500);
// A batch of rows alone commits once it has run this long: the rest run in
// the next batch, and a caller that comes meanwhile waits for a short commit.
constexpr auto kAsyncBatchRun = std::chrono::milliseconds(1);
// Read connections: the pool keeps this many however long they idle; those
// above it are closed once unused for the idle time, so a burst of
// concurrent readers does not hold its connections (file handles, page
// caches) for good.
constexpr size_t kReadersKept = 4;
constexpr auto kReaderIdle = std::chrono::seconds(10);
std::atomic<int64_t> g_reader_idle_ms{std::chrono::milliseconds(kReaderIdle).count()};
std::chrono::milliseconds ReaderIdle() { return std::chrono::milliseconds(g_reader_idle_ms.load()); }
std::atomic<int> g_readers_open{0};
// At most this many read connections are open at once per database; a
// reader that finds them all in use waits for one. A read runs on its
// caller's thread and holds its connection only while it steps through its
// rows: more of them at once than the CPUs can run (twice as many, for
// those that wait for the disk) finish no sooner, and each costs two file
// descriptors and a page cache of its own.
constexpr size_t kReadersPerCPU = 2;
constexpr size_t kReadersAtLeast = 8;
size_t DefaultReaderLimit() {
  cpu_set_t cpus;
  size_t n = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = static_cast<size_t>(CPU_COUNT(&cpus));
  return std::max(kReadersAtLeast, kReadersPerCPU * n);
}
std::atomic<size_t> g_reader_limit{0};  // 0: the default
size_t ReaderLimit() {
  size_t set = g_reader_limit.load(std::memory_order_relaxed);
  if (set > 0) return set;
  static const size_t kDefault = DefaultReaderLimit();
  return kDefault;
}
// The context under which reads of this thread wait for a read connection
// (none: they wait until one is free).
thread_local const Context* t_read_ctx = nullptr;
// The writer frees committed asynchronous jobs between callers (FreeSpent),
// this many rows at a time, and all of them once they hold more than
// kSpentRowsKept rows (under steady load callers nearly always wait).
constexpr size_t kFreeRowsStep = 32;
constexpr size_t kSpentRowsKept = 2000;
// Commits of asynchronous rows alone flush the log at least this often.
constexpr auto kAsyncSyncEvery = std::chrono::milliseconds(100);
// The WAL is checkpointed beside the writer once it holds this many frames.
constexpr int kCheckpointFrames = 4000;
// The log starts again from its beginning only when a checkpoint has copied
// all of it before the writer's next transaction; the frames committed while
// a checkpoint ran beside the writer are copied in further passes beside it
// until at most this many are left, which the writer copies itself.
constexpr int kCatchUpFrames = 128;
// The writer tries that at most this often (a reader's snapshot can hold the
// last frames back).
constexpr auto kCatchUpEvery = std::chrono::milliseconds(5);
// A checkpoint beside the writer flushes the pages it copied in steps, one
// per this pause (db_vfs.h): at most 256 MB/s; each step also waits for
// the log flushes under way and for its own pages to reach the disk.
constexpr auto kCheckpointFlushPause = std::chrono::milliseconds(1);
// Past this many frames the steps are not paced, and past
// kCheckpointFramesWait the writer waits for the checkpoint that runs and
// copies the rest itself (a log that outgrows every pass).
constexpr int kCheckpointFramesMax = 2 * kCheckpointFrames;
constexpr int kCheckpointFramesWait = 4 * kCheckpointFrames;
// Page cache (KiB, SQLite's negative form) of the writer and of each read
// connection, and the memory map the writer reads the file through (pages
// read through the map take no room in the cache). Read connections do not
// map the file: a read transaction that finds the database changed since its
// last one drops its whole map, and with a commit between nearly every two
// reads that meant an munmap (a TLB shootdown on every CPU) and a run of
// page faults per read; their reads go through pread and their bounded cache.
// The writer's inserts land on pages spread over the indexes with random
// keys, which no cache of a few MiB holds: 16 MiB held 8 MiB more memory
// than this after 100,000 chats, at the same speed.
constexpr const char* kCacheSize = "PRAGMA cache_size=-8192";
constexpr const char* kReaderCacheSize = "PRAGMA cache_size=-2048";
// A transaction that bound at least this much text and blob data has the
// writer give its page cache back after the commit.
constexpr uint64_t kReleaseCacheAfterBytes = 4u << 20;
// The writer's map covers the first DB_MMAP_MB MiB of the file (0: no map);
// SQLite caps it just under 2 GiB. Pages past it are read into the cache.
constexpr int64_t kMmapDefaultMB = 256;
std::string WriterMmapPragma() {
  int64_t mb = kMmapDefaultMB;
  if (const char* v = std::getenv("DB_MMAP_MB"); v && *v) {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && n >= 0 && n <= 1 << 20) mb = n;
  }
  return "PRAGMA mmap_size=" + std::to_string(mb << 20);
}
constexpr const char* kReaderMmapSize = "PRAGMA mmap_size=0";
// Every job runs in a savepoint of the batch's transaction, so each page it
// changes first has its old content saved in the statement journal. On the
// writer that journal lives in memory: as a file it was created, written
// page by page and deleted for every transaction (about 17 write calls per
// chat, and as much again as the pages of a 10 MiB file being deleted).
constexpr const char* kWriterTempStore = "PRAGMA temp_store=MEMORY";

// Step log of the writer (TOLVEX_DB_STEPS=<file>): for every caller that
// waited on a commit, when it was queued, what the writer was doing then,
// how long it queued, ran and committed, and when it was answered (after
// its log flush); and every checkpoint and log flush with its span. Times
// are CLOCK_MONOTONIC microseconds. Off (no file) it costs one test of a
// null pointer per batch.
enum class Doing : int { kIdle, kAsync, kWaiting, kCheckpoint, kLogSync };
const char* DoingName(int d) {
  switch (static_cast<Doing>(d)) {
    case Doing::kIdle:
      return "idle";
    case Doing::kAsync:
      return "async";
    case Doing::kWaiting:
      return "waiting";
    case Doing::kCheckpoint:
      return "checkpoint";
    case Doing::kLogSync:
      return "logsync";
  }
  return "?";
}
struct StepLog {
  std::mutex mu;
  std::FILE* f = nullptr;
  static StepLog* Get() {
    static StepLog* log = []() -> StepLog* {
      const char* path = std::getenv("TOLVEX_DB_STEPS");
      if (!path || !*path) return nullptr;
      auto* l = new StepLog();
      l->f = std::fopen(path, "a");
      if (!l->f) {
        delete l;
        return nullptr;
      }
      return l;
    }();
    return log;
  }
  // The writer thread's CPU time, involuntary switches and minor faults.
  struct ThreadUse {
    int64_t cpu_us = 0;
    long ivcsw = 0, minflt = 0;
    static ThreadUse Now() {
      ThreadUse u;
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      u.cpu_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
      rusage ru{};
      if (::getrusage(RUSAGE_THREAD, &ru) == 0) {
        u.ivcsw = ru.ru_nivcsw;
        u.minflt = ru.ru_minflt;
      }
      return u;
    }
  };
  static int64_t Us(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }
  template <class... A>
  void Line(const char* fmt, A... a) {
    std::lock_guard lk(mu);
    std::fprintf(f, fmt, a...);
    std::fflush(f);
  }
};

using Tables = std::vector<std::string>;

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  const std::vector<std::string>* names = nullptr;
  std::shared_ptr<const Tables> tables;  // tables the statement reads
  bool in_use = false;
};

bool SkipWord(std::string_view& s, std::string_view word) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (s.size() - i < word.size() || !IEquals(s.substr(i, word.size()), word)) return false;
  size_t j = i + word.size();
  if (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) return false;
  s.remove_prefix(j);
  return true;
}

std::string NextName(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && (s[i] == '"' || s[i] == '`' || s[i] == '[')) {
    char close = s[i] == '[' ? ']' : s[i];
    size_t end = s.find(close, i + 1);
    if (end == std::string_view::npos) return "";
    return std::string(s.substr(i + 1, end - i - 1));
  }
  size_t j = i;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.')) ++j;
  std::string name(s.substr(i, j - i));
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The table a write statement changes ("INSERT [OR x] INTO t", "REPLACE
// INTO t", "UPDATE [OR x] t", "DELETE FROM t"), lower-case; "" when the text
// is anything else.
std::string WrittenTable(std::string_view sql) {
  std::string_view s = sql;
  auto skip_or = [&] {
    std::string_view t = s;
    if (SkipWord(t, "OR")) {
      for (auto w : {"ROLLBACK", "ABORT", "REPLACE", "FAIL", "IGNORE"}) {
        if (SkipWord(t, w)) {
          s = t;
          return;
        }
      }
    }
  };
  if (SkipWord(s, "INSERT")) {
    skip_or();
    if (!SkipWord(s, "INTO")) return "";
  } else if (SkipWord(s, "REPLACE")) {
    if (!SkipWord(s, "INTO")) return "";
  } else if (SkipWord(s, "UPDATE")) {
    skip_or();
  } else if (SkipWord(s, "DELETE")) {
    if (!SkipWord(s, "FROM")) return "";
  } else {
    return "";
  }
  return NextName(s);
}

std::string Lower(const char* s) {
  std::string out(s ? s : "");
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct Database::Conn {
  sqlite3* db = nullptr;
  // Read connections record the tables each statement reads (through the
  // authorizer, while preparing).
  Tables* collecting = nullptr;
  std::unordered_map<std::string, CachedStmt> cache;
  // Bytes of texts and blobs bound since the writer last looked (the writer
  // gives its page cache back after a transaction that wrote a lot).
  uint64_t bound_bytes = 0;

  ~Conn() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }

  Error LastError() const { return Error::New(sqlite3_errmsg(db)); }

  static int Authorize(void* p, int action, const char* a, const char*, const char*, const char*) {
    auto* c = static_cast<Conn*>(p);
    if (c->collecting && action == SQLITE_READ && a) {
      std::string t = Lower(a);
      if (std::find(c->collecting->begin(), c->collecting->end(), t) == c->collecting->end()) {
        c->collecting->push_back(std::move(t));
      }
    }
    return SQLITE_OK;
  }

  void TrackReads() { sqlite3_set_authorizer(db, &Conn::Authorize, this); }

  // A statement ready to bind; released (reset, unbound, finalized when not
  // cached) by the guard below.
  struct Lease {
    sqlite3_stmt* stmt = nullptr;
    const std::vector<std::string>* names = nullptr;
    std::shared_ptr<const Tables> tables;
    CachedStmt* cached = nullptr;  // null: owned, finalized on release

    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept { *this = std::move(o); }
    Lease& operator=(Lease&& o) noexcept {
      std::swap(stmt, o.stmt);
      std::swap(names, o.names);
      std::swap(tables, o.tables);
      std::swap(cached, o.cached);
      return *this;
    }
    ~Lease() { Release(); }
    void Release() {
      if (!stmt) return;
      sqlite3_reset(stmt);
      if (cached) {
        sqlite3_clear_bindings(stmt);
        cached->in_use = false;
      } else {
        sqlite3_finalize(stmt);
      }
      stmt = nullptr;
      cached = nullptr;
    }
  };

  static const std::vector<std::string>* NamesOf(sqlite3_stmt* stmt) {
    int n = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(stmt, i);
      names.emplace_back(c ? c : "");
    }
    return InternNames(std::move(names));
  }

  static bool OnlyBlanks(const char* p, const char* end) {
    for (; p < end; ++p) {
      char c = *p;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';' && c != '\f' && c != '\v') return false;
    }
    return true;
  }

  // Prepares the first statement of sql; *tail receives the rest of the text
  // (empty when there is nothing but blanks after it).
  Result<Lease> Prepare(std::string_view sql, std::string_view* tail) {
    std::string key(sql);
    auto it = cache.find(key);
    if (it != cache.end() && !it->second.in_use) {
      it->second.in_use = true;
      Lease l;
      l.stmt = it->second.stmt;
      l.names = it->second.names;
      l.tables = it->second.tables;
      l.cached = &it->second;
      *tail = {};
      return l;
    }
    const bool cached_before = it != cache.end();
    sqlite3_stmt* stmt = nullptr;
    const char* rest = nullptr;
    Tables tables;
    collecting = &tables;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                cached_before ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt, &rest);
    collecting = nullptr;
    if (rc != SQLITE_OK) {
      Error e = LastError();
      sqlite3_finalize(stmt);
      return e;
    }
    const char* end = sql.data() + sql.size();
    bool single = rest == nullptr || OnlyBlanks(rest, end);
    *tail = single ? std::string_view() : std::string_view(rest, static_cast<size_t>(end - rest));
    Lease l;
    l.stmt = stmt;
    if (!stmt) return l;  // blank text or a comment
    l.names = NamesOf(stmt);
    l.tables = std::make_shared<const Tables>(std::move(tables));
    // Only a single-statement text whose cache slot is free is cached; a
    // text already in use (re-entered from a row callback) gets a private
    // statement.
    if (single && !cached_before) {
      if (cache.size() >= kMaxCachedStatements) {
        for (auto c = cache.begin(); c != cache.end();) {
          if (!c->second.in_use) {
            sqlite3_finalize(c->second.stmt);
            c = cache.erase(c);
          } else {
            ++c;
          }
        }
      }
      auto [slot, ok] = cache.emplace(std::move(key), CachedStmt{stmt, l.names, l.tables, true});
      l.cached = &slot->second;
    }
    return l;
  }

  // Binds the statement's parameters from args[*next...]. With `exact` the
  // statement is the whole text and must take every argument. Texts and
  // blobs are bound without a copy: the arguments outlive every step of the
  // statement, and its bindings are cleared before it is used again.
  Error Bind(sqlite3_stmt* stmt, const std::vector<Value>& args, size_t* next, bool exact) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (exact && static_cast<size_t>(want) != args.size()) {
      return Error::New("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    }
    for (int i = 1; i <= want; ++i) {
      if (*next >= args.size()) break;  // unbound parameters stay NULL
      const Value& v = args[(*next)++];
      int rc = SQLITE_OK;
      if (std::holds_alternative<Null>(v)) {
        rc = sqlite3_bind_null(stmt, i);
      } else if (auto p = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, i, *p);
      } else if (auto p = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, i, *p);
      } else if (auto p = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, i, p->data(), p->size(), SQLITE_STATIC, SQLITE_UTF8);
        bound_bytes += p->size();
      } else if (auto p = std::get_if<Blob>(&v)) {
        rc = sqlite3_bind_blob64(stmt, i, p->bytes.data(), p->bytes.size(), SQLITE_STATIC);
        bound_bytes += p->bytes.size();
      }
      if (rc != SQLITE_OK) return LastError();
    }
    return Error();
  }

  static Value ColumnValue(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt, i);
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_TEXT: {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        if (!t || n <= 0) return std::string();
        return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
      }
      case SQLITE_BLOB: {
        const void* b = sqlite3_column_blob(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        if (!b || n <= 0) return Blob{};
        return Blob{std::string(static_cast<const char*>(b), static_cast<size_t>(n))};
      }
      default:
        return Null{};
    }
  }

  // Runs every statement of sql (rows are stepped over), binding args in
  // order across the statements.
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) {
    ExecResult res;
    size_t next = 0;
    std::string_view rest = sql;
    while (!rest.empty()) {
      std::string_view tail;
      auto lease = Prepare(rest, &tail);
      if (!lease.ok()) return lease.error();
      sqlite3_stmt* stmt = lease->stmt;
      if (!stmt) break;
      bool exact = rest.data() == sql.data() && tail.empty();
      if (Error e = Bind(stmt, args, &next, exact)) return e;
      sqlite3_int64 before = sqlite3_total_changes64(db);
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return LastError();
      res.rows_affected = sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
      res.last_insert_id = sqlite3_last_insert_rowid(db);
      rest = tail;
    }
    return res;
  }

  // Steps a prepared query, binding args; `tail` is what followed it.
  Error Step(Lease& lease, std::string_view tail, const std::vector<Value>& args,
             const std::function<bool(const Row&)>& each) {
    sqlite3_stmt* stmt = lease.stmt;
    if (!stmt) return Error();
    size_t next = 0;
    if (Error e = Bind(stmt, args, &next, tail.empty())) return e;
    int ncol = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<Value> cols;
      cols.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) cols.push_back(ColumnValue(stmt, i));
      Row row(std::move(cols), lease.names);
      if (!each(row)) return Error();
    }
    if (rc != SQLITE_DONE) return LastError();
    return Error();
  }

  Error Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& each) {
    std::string_view tail;
    auto lease = Prepare(sql, &tail);
    if (!lease.ok()) return lease.error();
    return Step(*lease, tail, args, each);
  }
};

// ---------------------------------------------------------------------------
// The writer

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  enum class Kind { kExec, kQuery, kTx, kAsync };
  Kind kind = Kind::kExec;
  bool wait = true;
  // Waiting jobs live on their caller's stack and point at its arguments.
  std::string_view sql;
  const std::vector<Value>* args = nullptr;
  const std::function<Error(Tx&)>* fn = nullptr;
  // For a waiting job: every table it touches, when declared.
  const std::vector<std::string>* tables = nullptr;
  // Asynchronous jobs own theirs.
  std::string own_sql;
  std::vector<std::vector<Value>> rows;
  std::function<void(int64_t)> on_done;
  int64_t written = 0;
  // An asynchronous write that ReplacePending may still change.
  bool replaceable = false;
  // The table an asynchronous write writes ("" when not known).
  std::string table;

  // Rows of an asynchronous job already run (the writer may leave a long
  // job for a waiting caller and go on with it afterwards).
  size_t next_row = 0;

  uint64_t seq = 0;
  bool done = false;
  // Step log only: when it was queued and what the writer was doing then.
  std::chrono::steady_clock::time_point queued_at;
  int writer_doing = 0;
  Result<ExecResult> exec = ExecResult{};
  Error err;
  std::vector<Row> out;
  std::exception_ptr exc;
};

}  // namespace

struct Database::Impl {
  Database* self = nullptr;
  std::string path;
  int open_flags = 0;
  bool memory = false;  // one connection only
  std::unique_ptr<Conn> writer;
  // Held by the writer while it runs a batch and, for an in-memory database,
  // by a reader while it reads.
  std::recursive_mutex wmu;

  std::mutex mu;
  std::condition_variable work_cv;  // jobs arrive, flush asked, stop
  std::condition_variable done_cv;  // a batch committed
  std::condition_variable room_cv;  // queued asynchronous rows went into a batch
  size_t backlog_waiters = 0;       // callers of WaitForBacklog (under mu)
  std::deque<Job*> queue;
  size_t waiting_queued = 0;
  // waiting_queued, readable without the lock: a batch of asynchronous rows
  // looks at it between rows.
  std::atomic<size_t> waiting_now{0};
  std::atomic<int> doing{static_cast<int>(Doing::kIdle)};  // for the step log
  size_t async_rows_queued = 0;
  Clock::time_point first_async;
  // TakeBatch: due rows were left for a batch of callers last time; the
  // batch of rows runs until this before it takes callers in.
  bool passed_over_due = false;
  Clock::time_point take_in_after;
  // The running batch of rows alone commits once it has run until this.
  Clock::time_point cut_at = Clock::time_point::max();
  uint64_t enqueued = 0;
  uint64_t committed = 0;
  uint64_t flush_to = 0;
  // Sequence number of the last asynchronous job per table it writes ("" for
  // a statement whose table is not known).
  std::unordered_map<std::string, uint64_t> async_tables;
  // Replaceable asynchronous writes not yet taken by the writer.
  std::unordered_map<uint64_t, Job*> replaceable;
  std::atomic<uint64_t> last_async{0};
  std::atomic<uint64_t> committed_seen{0};
  bool stopping = false;
  bool closed = false;
  std::atomic<bool> closed_flag{false};
  std::thread thread;
  std::atomic<std::thread::id> writer_id;  // set by the writer as it starts, read by any thread

  // Idle read connections, the most recently used last (taken first).
  struct Pooled {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;  // idle since
  };
  std::mutex pool_mu;
  std::vector<Pooled> pool;
  size_t readers = 0;               // read connections open, idle or in use (under pool_mu)
  std::condition_variable pool_cv;  // a read connection came back or may be opened
  bool trim_wanted = false;         // the writer times a trim of the pool (under mu)

  // Callers whose batch committed: answered once the log flusher has
  // flushed the log past their commit (under mu). The writer commits
  // without flushing and goes on with the next batch meanwhile, and one
  // flush answers every caller committed before it started.
  std::vector<Job*> unflushed;
  std::condition_variable flush_cv;  // unflushed callers, or the writer ended
  bool flusher_stop = false;
  std::thread flusher;
  // SQLite's own descriptor of the writer's log, which its flushes use (set
  // at Open; -1 in memory, or when it cannot be told and the writer's
  // commits flush the log themselves). Never closed here: closing any
  // descriptor of a file drops every lock this process holds on it.
  std::atomic<int> log_fd{-1};
  std::string wal_path;  // the log's name ("" in memory)
  // The log was found deleted or replaced under the open database: every
  // write is refused from then on, with this error (CheckLog).
  std::atomic<bool> log_lost_flag{false};
  std::mutex log_lost_mu;
  Error log_lost;
  Clock::time_point last_sync = Clock::now();
  bool unsynced = false;  // a commit since the last flush of the log
  std::atomic<int> wal_frames{0};
  // The log starts again from its beginning (its frame count fell): counted,
  // so that a pass's count of copied frames is used for its own log only.
  std::atomic<uint64_t> log_restarts{0};
  std::atomic<int> backfilled{0};                      // frames of the log the last pass copied
  std::atomic<uint64_t> backfilled_log{~uint64_t{0}};  // log_restarts then
  Clock::time_point last_catch_up;                     // the writer's (writer only)
  std::mutex ckpt_mu;
  std::condition_variable ckpt_cv;
  bool ckpt_wanted = false, ckpt_stop = false;
  // Set and cleared under ckpt_mu; the writer also reads it without.
  std::atomic<bool> ckpt_running{false};
  // The file lies on a file system in memory (tmpfs): a flush of its log
  // writes nothing and costs less than waking another thread for it.
  bool flush_in_memory = false;
  bool sync_wanted = false;  // the log flusher flushes the log once more
  std::thread ckpt_thread;   // checkpoints and log flushes; started when first needed
  std::atomic<uint64_t> n_commits{0}, n_full{0}, n_jobs{0}, n_checkpoints{0}, n_log_syncs{0}, n_requeued{0};
  std::atomic<uint64_t> writer_cache_bytes{0};
  uint64_t async_errors = 0;
  std::deque<Job*> spent;  // committed asynchronous jobs to free (writer only)
  size_t spent_rows = 0;   // their rows

  // Which connection this thread holds, per database (nested statements
  // reuse it).
  struct Held {
    const Impl* impl;
    Conn* conn;
    int depth;
    bool writer;
  };
  static std::vector<Held>& HeldList() {
    thread_local std::vector<Held> held;
    return held;
  }
  Held* FindHeld() const {
    for (auto& h : HeldList()) {
      if (h.impl == this) return &h;
    }
    return nullptr;
  }
  struct HoldGuard {
    explicit HoldGuard(Held h) { HeldList().push_back(h); }
    ~HoldGuard() { HeldList().pop_back(); }
  };
  // The write connection when this thread holds it (inside a batch, or
  // reading an in-memory database), else null.
  Conn* HeldWriter() const {
    Held* h = FindHeld();
    return h && h->writer ? h->conn : nullptr;
  }

  static Error Closed() { return Error::New("sql: database is closed"); }

  Error Submit(Job* job, uint64_t* seq = nullptr) {
    if (log_lost_flag.load(std::memory_order_acquire)) return LogLost();
    std::unique_lock lk(mu);
    if (closed) return Closed();
    job->seq = ++enqueued;
    if (seq) *seq = job->seq;
    queue.push_back(job);
    if (job->wait) {
      ++waiting_queued;
      waiting_now.store(waiting_queued, std::memory_order_relaxed);
      if (StepLog::Get()) {
        job->queued_at = Clock::now();
        job->writer_doing = doing.load(std::memory_order_relaxed);
      }
    } else {
      if (job->replaceable) replaceable[job->seq] = job;
      if (async_rows_queued == 0) first_async = Clock::now();
      async_rows_queued += job->rows.size();
      job->table = WrittenTable(job->own_sql);
      async_tables[job->table] = job->seq;
      last_async.store(job->seq, std::memory_order_release);
    }
    // A writer that already waits out the window of queued asynchronous
    // rows needs no wake-up for one more of them.
    if (job->wait || queue.size() == 1 || async_rows_queued >= kAsyncRowsPerCommit) work_cv.notify_one();
    if (job->wait) done_cv.wait(lk, [&] { return job->done; });
    return Error();
  }

  // Waits until every asynchronous write queued before now to one of
  // `tables` (every table when null) is committed.
  void Barrier(const Tables* tables) {
    uint64_t last = last_async.load(std::memory_order_acquire);
    if (last == 0 || last <= committed_seen.load(std::memory_order_acquire)) return;
    std::unique_lock lk(mu);
    uint64_t target = 0;
    if (!tables) {
      target = last;
    } else {
      auto any = async_tables.find("");
      if (any != async_tables.end()) target = any->second;
      for (const auto& t : *tables) {
        auto it = async_tables.find(t);
        if (it != async_tables.end()) target = std::max(target, it->second);
      }
    }
    if (target <= committed) return;
    flush_to = std::max(flush_to, target);
    work_cv.notify_one();
    done_cv.wait(lk, [&] { return committed >= target || closed; });
  }

  Error Flush() {
    if (HeldWriter()) return Error();  // on the writer: nothing to wait for
    std::unique_lock lk(mu);
    if (closed) return Error();
    uint64_t target = enqueued;
    if (target <= committed) return Error();
    flush_to = std::max(flush_to, target);
    work_cv.notify_one();
    done_cv.wait(lk, [&] { return committed >= target || closed; });
    return Error();
  }

  void Run() {
    writer_id = std::this_thread::get_id();
    std::vector<Job*> batch;
    for (;;) {
      {
        std::unique_lock lk(mu);
        for (;;) {
          if (queue.empty()) {
            if (stopping) {
              FreeSpent(true);
              flusher_stop = true;  // it answers the callers left first
              flush_cv.notify_one();
              closed = true;
              closed_flag = true;
              done_cv.notify_all();
              room_cv.notify_all();
              return;
            }
            if (unsynced) {
              // Rows committed without a flush are made durable once the
              // writer has been idle for the flush interval.
              auto due = last_sync + kAsyncSyncEvery;
              if (Clock::now() < due) {
                work_cv.wait_until(lk, due);
                continue;
              }
              lk.unlock();
              doing.store(static_cast<int>(Doing::kLogSync), std::memory_order_relaxed);
              SyncLog();
              doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
              lk.lock();
              continue;
            }
            if (trim_wanted) {
              // Idle read connections above the floor are closed when due.
              auto due = NextReaderTrim();
              if (!due) {
                trim_wanted = false;
              } else if (Clock::now() < *due) {
                work_cv.wait_until(lk, *due);
              } else {
                lk.unlock();
                TrimReaders();
                lk.lock();
              }
              continue;
            }
            if (!spent.empty()) {
              lk.unlock();
              FreeSpent(false);
              lk.lock();
              continue;
            }
            work_cv.wait(lk);
            continue;
          }
          if (WorkDue()) break;
          work_cv.wait_until(lk, first_async + AsyncWindow());
        }
        TakeBatch(&batch);
      }
      const bool flush = RunBatch(batch);
      doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
      std::vector<Job*> finished_async;
      // Callers of this batch that the writer answers after flushing the
      // log itself: when it has nothing it would start on now (no caller
      // waits, no rows are due), handing the flush over would only add a
      // thread's wake-up to their wait. Not while a checkpoint writes beside
      // it: a flush then shares the disk with the checkpoint's pages (at
      // four clients, 0.9 ms at the median and 2.2 ms at the 90th
      // percentile, against 0.6 and 1.5 ms without), and callers who come
      // meanwhile would queue behind it. A log in memory (tmpfs) is always
      // flushed here: its flush writes nothing.
      std::vector<Job*> flush_here;
      {
        std::lock_guard lk(mu);
        // Every job before the oldest one still queued is done (the queue
        // stays in order, also when a batch gave rows back to it).
        uint64_t last = queue.empty() ? enqueued : queue.front()->seq - 1;
        committed = last;
        committed_seen.store(last, std::memory_order_release);
        const bool hand_over =
            flush && !FlushCostsNothing() && (WorkDue() || ckpt_running.load(std::memory_order_relaxed));
        for (Job* j : batch) {
          if (!j->wait) {
            finished_async.push_back(j);
          } else if (hand_over) {
            unflushed.push_back(j);
          } else if (flush) {
            flush_here.push_back(j);
          } else {
            j->done = true;  // the caller owns it from here on
          }
        }
        if (hand_over) {
          if (!flusher.joinable()) flusher = std::thread([this] { FlushLoop(); });
          flush_cv.notify_one();
        }
      }
      if (!flush_here.empty()) {
        doing.store(static_cast<int>(Doing::kLogSync), std::memory_order_relaxed);
        FlushAndAnswer(flush_here, "writer");
        doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
      } else {
        done_cv.notify_all();
      }
      const bool callers = finished_async.size() < batch.size();
      batch.clear();
      if (!finished_async.empty()) {
        // A statement issued from a callback runs here, on the connection.
        std::lock_guard wl(wmu);
        HoldGuard hold(Held{this, writer.get(), 1, true});
        for (Job* j : finished_async) {
          if (j->on_done) j->on_done(j->written);
          spent_rows += j->rows.size();
          spent.push_back(j);
        }
      }
      MaybeCheckpoint();
      FreeSpent(spent_rows > kSpentRowsKept);
      // After a batch of asynchronous rows alone, with no caller waiting,
      // the writer offers its CPU to the threads ready to run beside it:
      // such batches follow each other for milliseconds when rows have
      // piled up, and the scheduler would let a request's thread woken on
      // this CPU wait behind all of them (with one client on two CPUs, the
      // slowest 1 % of chats waited 4 to 6 ms so, the other CPU often
      // idle). Batches that answer callers go on at once.
      if (!callers && waiting_now.load(std::memory_order_relaxed) == 0) ::sched_yield();
    }
  }

  bool FlushCostsNothing() const { return flush_in_memory && !vfs::LogFlushReplaced(); }

  // Under mu: the writer has work it would start on at once rather than
  // wait out the window of queued asynchronous rows.
  bool WorkDue() const {
    if (queue.empty()) return false;
    return stopping || waiting_queued > 0 || flush_to > committed || async_rows_queued >= kAsyncRowsPerCommit ||
           Clock::now() >= first_async + AsyncWindow();
  }

  // Frees the committed asynchronous jobs (their rows: a batch's worth took
  // the writer half a millisecond and more), between callers: it stops when
  // one waits, unless `all`.
  void FreeSpent(bool all) {
    auto caller_waits = [&] { return !all && waiting_now.load(std::memory_order_relaxed) > 0; };
    while (!spent.empty()) {
      if (caller_waits()) return;
      Job* j = spent.front();
      // A large job part by part, so that a caller who comes meanwhile
      // waits for a few rows at most.
      while (j->rows.size() > kFreeRowsStep) {
        j->rows.resize(j->rows.size() - kFreeRowsStep);
        spent_rows -= kFreeRowsStep;
        if (caller_waits()) return;
      }
      spent_rows -= j->rows.size();
      spent.pop_front();
      delete j;
    }
  }

  // Moves the jobs to run now from the queue into `batch` (under mu).
  // Waiting callers do not wait for queued asynchronous rows when every
  // waiting job declared tables none of those rows writes: their batch is
  // cut without the rows, which run next in their own batch. Rows that are
  // due (their window passed or a commit's worth queued) are not passed
  // over twice in a row: after one such cut the next batch is those rows,
  // and the callers that queued meanwhile are taken into it once it has run
  // for kAsyncRunBeforeTakeIn (RunBatch), so the rows keep moving however
  // many callers come.
  void TakeBatch(std::vector<Job*>* batch) {
    batch->clear();
    take_in_after = Clock::time_point{};
    const bool due = async_rows_queued >= kAsyncRowsPerCommit || Clock::now() >= first_async + AsyncWindow();
    const bool apart =
        !stopping && waiting_queued > 0 && flush_to <= committed && async_rows_queued > 0 && WaitersApart();
    if (apart && due && passed_over_due) {
      // The due rows first; the callers stay queued for TakeWaitingInto.
      passed_over_due = false;
      std::vector<Job*> waiters;  // among the jobs looked at
      size_t looked = 0, rows = 0;
      for (; looked < queue.size() && rows < kAsyncRowsPerCommit; ++looked) {
        Job* j = queue[looked];
        if (j->wait) {
          waiters.push_back(j);
        } else {
          batch->push_back(j);
          rows += RowsLeft(j);
        }
      }
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(looked));
      queue.insert(queue.begin(), waiters.begin(), waiters.end());
      TookAsyncRows(rows);
      take_in_after = Clock::now() + kAsyncRunBeforeTakeIn;
    } else {
      passed_over_due = apart && due;
      if (!apart) {
        TakePrefix(batch);
      } else {
        TakeWaiters(batch);
      }
      waiting_queued = 0;
      waiting_now.store(0, std::memory_order_relaxed);
    }
    if (!replaceable.empty()) {
      for (Job* j : *batch) {
        if (j->replaceable) replaceable.erase(j->seq);
      }
    }
  }

  static size_t RowsLeft(const Job* j) { return j->wait ? 0 : j->rows.size() - j->next_row; }

  // Under mu: `rows` queued asynchronous rows went into a batch; those left
  // have waited their window already.
  void TookAsyncRows(size_t rows) {
    async_rows_queued -= std::min(rows, async_rows_queued);
    if (async_rows_queued > 0) first_async = Clock::time_point{};
    if (backlog_waiters > 0) room_cv.notify_all();
  }

  Error WaitForBacklog(const Context& ctx, size_t rows) {
    if (HeldWriter()) return Error();  // the writer cannot wait for itself
    {
      std::lock_guard lk(mu);
      if (async_rows_queued <= rows) return Error();
    }
    // The context's end wakes the wait (registered before taking mu: an
    // ended context runs it at once).
    DoneCallback wake(ctx, [this] {
      std::lock_guard lk(mu);
      room_cv.notify_all();
    });
    std::unique_lock lk(mu);
    ++backlog_waiters;
    room_cv.wait(lk, [&] { return async_rows_queued <= rows || closed || ctx.Done(); });
    --backlog_waiters;
    return ctx.Err();
  }

  // Under mu: the queue's jobs up to its last waiting one, then asynchronous
  // rows up to a commit's worth. A batch never holds the whole of a long
  // backlog: a batch of rows that commits after kAsyncBatchRun gives the
  // rest back to the queue, and with tens of thousands queued, taking and
  // giving them all back for every millisecond of rows made the writer fall
  // further behind the more rows waited.
  void TakePrefix(std::vector<Job*>* batch) {
    size_t end = 0;
    if (waiting_queued > 0) {
      for (size_t i = queue.size(); i-- > 0;) {
        if (queue[i]->wait) {
          end = i + 1;
          break;
        }
      }
    }
    size_t rows = 0;
    for (size_t i = 0; i < end; ++i) rows += RowsLeft(queue[i]);
    for (size_t extra = 0; end < queue.size() && extra < kAsyncRowsPerCommit; ++end) {
      const size_t r = RowsLeft(queue[end]);
      extra += r;
      rows += r;
    }
    batch->assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(end));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(end));
    TookAsyncRows(rows);
  }

  bool Replace(uint64_t seq, std::string_view sql, std::vector<Value>&& args) {
    std::lock_guard lk(mu);
    auto it = replaceable.find(seq);
    if (it == replaceable.end()) return false;
    Job* j = it->second;
    j->own_sql.assign(sql.data(), sql.size());
    j->rows.assign(1, std::move(args));
    j->table = WrittenTable(j->own_sql);
    auto& last = async_tables[j->table];
    last = std::max(last, seq);
    return true;
  }

  // Moves the callers waiting in the queue into the running batch of
  // asynchronous rows, which then commits for them (under the writer): the
  // batch's jobs from `from` on go back to the front of the queue, to run
  // next. Only when no waiting job touches a table that those or the queued
  // asynchronous jobs write (as in TakeBatch); false when nothing was moved.
  bool TakeWaitingInto(std::vector<Job*>& batch, size_t from, std::vector<Job*>* taken) {
    std::lock_guard lk(mu);
    if (waiting_queued == 0 || !WaitersApart()) return false;
    TakeWaiters(taken);
    GiveBackLocked(batch, from);
    waiting_queued = 0;
    waiting_now.store(0, std::memory_order_relaxed);
    return true;
  }

  // Under mu: asynchronous rows not committed yet (queued, or in the running
  // batch) write table `t` ("" stands for tables unknown).
  bool UncommittedRowsWrite(const std::string& t) const {
    auto it = async_tables.find(t);
    return it != async_tables.end() && it->second > committed;
  }

  // Under mu: every waiting job in the queue declared its tables, and no
  // asynchronous rows not committed yet write one of them or a table
  // unknown. It looks at the waiting jobs only (from the back of the queue,
  // where they are): a pass over every queued row for each batch, with tens
  // of thousands queued, kept the writer behind them.
  bool WaitersApart() const {
    if (UncommittedRowsWrite("")) return false;
    size_t seen = 0;
    for (auto it = queue.rbegin(); it != queue.rend() && seen < waiting_queued; ++it) {
      const Job* j = *it;
      if (!j->wait) continue;
      ++seen;
      if (!j->tables) return false;
      for (const auto& t : *j->tables) {
        if (UncommittedRowsWrite(t)) return false;
      }
    }
    return true;
  }

  // Under mu: moves the waiting jobs from the queue into *out, in their
  // order; the rest stay as they are.
  void TakeWaiters(std::vector<Job*>* out) {
    std::vector<size_t> at;  // from the back
    for (size_t i = queue.size(); i-- > 0 && at.size() < waiting_queued;) {
      if (queue[i]->wait) at.push_back(i);
    }
    for (auto it = at.rbegin(); it != at.rend(); ++it) out->push_back(queue[*it]);
    for (size_t i : at) queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Puts the batch's jobs from `from` on back at the front of the queue, to
  // run next (their rows have waited their window already).
  void GiveBack(std::vector<Job*>& batch, size_t from) {
    std::lock_guard lk(mu);
    GiveBackLocked(batch, from);
  }
  void GiveBackLocked(std::vector<Job*>& batch, size_t from) {
    size_t rows = 0;
    for (size_t i = from; i < batch.size(); ++i) rows += RowsLeft(batch[i]);
    n_requeued.fetch_add(batch.size() - from, std::memory_order_relaxed);
    queue.insert(queue.begin(), batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
    batch.resize(from);
    if (rows > 0) {
      first_async = Clock::time_point{};
      async_rows_queued += rows;
    }
  }

  // A caller waits, and the running batch of rows may take it in.
  bool TakeInDue() const {
    return waiting_now.load(std::memory_order_relaxed) > 0 &&
           (take_in_after == Clock::time_point{} || Clock::now() >= take_in_after);
  }

  // Runs `batch` in one transaction and commits it. A batch of asynchronous
  // rows alone gives way to callers that come to wait meanwhile: between two
  // rows it takes them in (TakeWaitingInto) and commits at once, so a caller
  // waits for one row rather than for hundreds; `batch` then holds the jobs
  // it committed.
  // After a transaction that wrote large values (a long message), the
  // writer's page cache holds their pages until later writes push them out;
  // they are given back at once instead, so a large request does not keep
  // them on top of its own peak. Ordinary commits keep their cache.
  void ReleaseCacheAfterLargeWrite(Conn& c) {
    if (c.bound_bytes >= kReleaseCacheAfterBytes) sqlite3_db_release_memory(c.db);
    c.bound_bytes = 0;
    int used = 0, high = 0;
    if (sqlite3_db_status(c.db, SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0) == SQLITE_OK) {
      writer_cache_bytes.store(static_cast<uint64_t>(used), std::memory_order_relaxed);
    }
  }

  // One batch on its way through RunBatch.
  struct BatchRun {
    explicit BatchRun(std::vector<Job*>& jobs) : batch(jobs) {}
    std::vector<Job*>& batch;
    Clock::time_point started, ran, committed_at;
    StepLog::ThreadUse use0;
    bool full = false;         // a caller waits for this commit (and its flush)
    bool flush_after = false;  // callers taken in after a start without a flush
    Job* partial = nullptr;    // a job left part-way, back in the queue
    size_t partial_row = 0;
    int64_t partial_written = 0;
    std::vector<Job*> in_tx;  // jobs run to their end in this transaction
    int frames0 = 0;
  };

  // True when the batch committed for callers, who are answered once the
  // log is flushed (FlushLoop).
  bool RunBatch(std::vector<Job*>& batch) {
    std::lock_guard wl(wmu);
    HoldGuard hold(Held{this, writer.get(), 1, true});
    BatchRun b{batch};
    if (!BeginBatch(b) || !RunBatchJobs(b) || !CommitBatch(b)) return false;
    LogBatchSteps(b);
    return b.full && !memory;
  }

  bool BeginBatch(BatchRun& b) {
    b.started = Clock::now();
    if (StepLog::Get()) b.use0 = StepLog::ThreadUse::Now();
    for (Job* j : b.batch) b.full = b.full || j->wait;
    // Only asynchronous rows: no flush here; the next commit a caller waits
    // on flushes them with its own, the log flusher beside the writer
    // flushes them when none came for kAsyncSyncEvery, and a writer that
    // falls idle flushes the log after that interval, so a power cut loses
    // no more than the rows of the last moments. Such a batch commits once
    // it has run for kAsyncBatchRun, so that a caller who comes meanwhile
    // waits for a short commit (RunJob gives way then).
    if (b.full) last_sync = b.started;
    cut_at = b.full ? Clock::time_point::max() : b.started + kAsyncBatchRun;
    doing.store(static_cast<int>(b.full ? Doing::kWaiting : Doing::kAsync), std::memory_order_relaxed);
    writer->bound_bytes = 0;
    auto begin = writer->Exec("BEGIN IMMEDIATE", {});
    if (!begin.ok()) {
      for (Job* j : b.batch) Fail(j, begin.error());
      return false;
    }
    return true;
  }

  // Runs one job of the batch; false when the batch ended (its jobs failed).
  bool RunOne(BatchRun& b, Job* j, bool yield, bool* complete) {
    *complete = RunJob(j, yield);
    if (!*complete) return true;
    n_jobs.fetch_add(1, std::memory_order_relaxed);
    b.in_tx.push_back(j);
    if (!sqlite3_get_autocommit(writer->db)) return true;
    // The transaction ended under us (a failure SQLite answers with a
    // rollback, or a body that committed or rolled back itself): the jobs
    // before this one are not known to be kept.
    Error lost = Error::New("sql: transaction aborted: " + std::string(sqlite3_errmsg(writer->db)));
    for (Job* k : b.in_tx) {
      if (k != j) Fail(k, lost);
    }
    b.in_tx.clear();
    auto again = writer->Exec("BEGIN IMMEDIATE", {});
    if (again.ok()) return true;
    bool after = false;
    for (Job* k : b.batch) {
      if (after) Fail(k, again.error());
      if (k == j) after = true;
    }
    return false;
  }

  // Runs the batch's jobs. A batch of asynchronous rows alone gives way to
  // callers that come to wait meanwhile: between two rows it takes them in
  // (TakeWaitingInto) and commits at once, so a caller waits for one row
  // rather than for hundreds; past cut_at it commits what ran and leaves the
  // rest for the next batch. `batch` then holds the jobs it committed.
  bool RunBatchJobs(BatchRun& b) {
    for (size_t i = 0; i < b.batch.size(); ++i) {
      Job* j = b.batch[i];
      const size_t row0 = j->next_row;
      const int64_t written0 = j->written;
      bool complete = false;
      if (!RunOne(b, j, !b.full, &complete)) return false;
      if (b.full || (complete && i + 1 == b.batch.size())) continue;
      const size_t from = complete ? i + 1 : i;
      auto left_part_way = [&] {
        if (complete) return;
        b.partial = j;
        b.partial_row = row0;
        b.partial_written = written0;
      };
      std::vector<Job*> taken;
      if (TakeInDue() && TakeWaitingInto(b.batch, from, &taken)) {
        left_part_way();
        b.full = true;
        b.flush_after = true;
        doing.store(static_cast<int>(Doing::kWaiting), std::memory_order_relaxed);
        for (Job* w : taken) {
          b.batch.push_back(w);
          bool done = false;
          if (!RunOne(b, w, false, &done)) return false;
        }
        return true;
      }
      if (Clock::now() >= cut_at) {
        GiveBack(b.batch, from);
        left_part_way();
        return true;
      }
      if (!complete && !RunOne(b, j, false, &complete)) return false;  // the callers wait for the whole batch
    }
    return true;
  }

  bool CommitBatch(BatchRun& b) {
    b.ran = Clock::now();
    b.frames0 = wal_frames.load(std::memory_order_relaxed);
    auto commit = writer->Exec("COMMIT", {});
    if (!commit.ok()) {
      if (!sqlite3_get_autocommit(writer->db)) (void)writer->Exec("ROLLBACK", {});
      // A commit that failed because the log went away says so.
      Error lost = CheckLog();
      for (Job* j : b.in_tx) Fail(j, lost ? lost : commit.error());
      if (b.partial) {
        // Its rows run so far were rolled back with the others: again.
        b.partial->next_row = b.partial_row;
        b.partial->written = b.partial_written;
      }
      return false;
    }
    b.committed_at = Clock::now();
    if (b.flush_after) last_sync = b.committed_at;
    n_commits.fetch_add(1, std::memory_order_relaxed);
    ReleaseCacheAfterLargeWrite(*writer);
    if (b.full && !memory) n_full.fetch_add(1, std::memory_order_relaxed);
    unsynced = !b.full && !memory;
    if (unsynced && b.committed_at - last_sync >= kAsyncSyncEvery) {
      // Rows keep coming without a caller that waits: flushed beside the
      // writer (SyncLoop).
      last_sync = b.committed_at;
      unsynced = false;
      std::lock_guard lk(ckpt_mu);
      sync_wanted = true;
      EnsureSideThread();
      ckpt_cv.notify_one();
    }
    return true;
  }

  void LogBatchSteps(const BatchRun& b) {
    StepLog* steps = StepLog::Get();
    if (!steps) return;
    const StepLog::ThreadUse use = StepLog::ThreadUse::Now();
    const int frames_now = wal_frames.load(std::memory_order_relaxed);
    const int frames = frames_now >= b.frames0 ? frames_now - b.frames0 : frames_now;
    auto us = [](Clock::time_point t) { return static_cast<long long>(StepLog::Us(t)); };
    size_t rows = 0;
    for (const Job* j : b.batch) rows += j->wait ? 0 : j->rows.size();
    if (!b.full) {
      steps->Line("async t=%lld rows=%zu run_us=%lld commit_us=%lld cpu_us=%lld frames=%d\n", us(b.started), rows,
                  us(b.ran) - us(b.started), us(b.committed_at) - us(b.ran),
                  static_cast<long long>(use.cpu_us - b.use0.cpu_us), frames);
    }
    for (const Job* j : b.batch) {
      if (!j->wait) continue;
      steps->Line(
          "wait t=%lld total_us=%lld queued_us=%lld behind=%s run_us=%lld commit_us=%lld async_rows=%zu "
          "taken_in=%d cpu_us=%lld ivcsw=%ld minflt=%ld jobs=%zu frames=%d\n",
          us(j->queued_at), us(b.committed_at) - us(j->queued_at), std::max(0LL, us(b.started) - us(j->queued_at)),
          DoingName(j->writer_doing), us(b.ran) - us(b.started), us(b.committed_at) - us(b.ran), rows,
          b.flush_after ? 1 : 0, static_cast<long long>(use.cpu_us - b.use0.cpu_us), use.ivcsw - b.use0.ivcsw,
          use.minflt - b.use0.minflt, b.batch.size(), frames);
    }
  }

  // Flushes the write-ahead log to disk (what a FULL commit does), for the
  // commits made without it.
  void SyncLog() {
    unsynced = false;
    last_sync = Clock::now();
    FlushAndAnswer({}, "writer");
  }

  Error FlushLogFile() {
    const int fd = log_fd.load(std::memory_order_acquire);
    if (fd < 0) return Error();  // in memory, or the commits flushed it themselves
    if (const int rc = vfs::FlushLog(fd); rc != 0) {
      return Error::New(std::string("sql: flush of the write-ahead log: ") + std::strerror(rc));
    }
    n_log_syncs.fetch_add(1, std::memory_order_relaxed);
    // The commits just flushed are kept only if the log is still the file
    // at its name: a log deleted under the database is never read again.
    return CheckLog();
  }

  Error LogLost() {
    std::lock_guard lk(log_lost_mu);
    return log_lost;
  }

  // Whether the log the writer writes is still the file at its name. A log
  // deleted or replaced under the open database (by another program that
  // took the database for unused) holds commits that no later open reads:
  // this says so loudly, once, and from then on every write fails with the
  // error returned (whose cause is ErrLogLost()) instead of being answered
  // as kept. A stat of the name and of the open file: cheap beside a flush.
  Error CheckLog() {
    if (log_lost_flag.load(std::memory_order_acquire)) return LogLost();
    const int fd = log_fd.load(std::memory_order_acquire);
    if (fd < 0 || wal_path.empty()) return Error();
    struct stat open_log {}, named {};
    if (::fstat(fd, &open_log) != 0) return Error();
    const char* what = nullptr;
    if (::stat(wal_path.c_str(), &named) == 0) {
      if (named.st_dev != open_log.st_dev || named.st_ino != open_log.st_ino) what = "was replaced by another file";
    } else if (errno == ENOENT || open_log.st_nlink == 0) {
      what = "was deleted";
    }
    if (what == nullptr) return Error();
    std::lock_guard lk(log_lost_mu);
    if (!log_lost) {
      log_lost = Error::WithCause(fmt::format("sql: the write-ahead log {} {} while the database was open: "
                                              "writes are refused until the database is opened again",
                                              wal_path, what),
                                  ErrLogLost());
      log::Printf("❌ Database: {} (did another program remove it?); restart the server to go on writing",
                  log_lost.message());
      log_lost_flag.store(true, std::memory_order_release);
    }
    return log_lost;
  }

  // The log flusher: flushes the log for the callers whose batch committed
  // (unflushed) and answers them. Ends once the writer has and every caller
  // is answered.
  void FlushLoop() {
    ::pthread_setname_np(::pthread_self(), "db-logflush");
    std::unique_lock lk(mu);
    std::vector<Job*> jobs;
    for (;;) {
      flush_cv.wait(lk, [&] { return !unflushed.empty() || flusher_stop; });
      if (unflushed.empty()) return;
      jobs.swap(unflushed);
      lk.unlock();
      FlushAndAnswer(jobs, "flusher");
      jobs.clear();
      lk.lock();
    }
  }

  // Flushes the log and answers `callers` (if any), whose commits it then
  // holds; with an error when the flush failed, as their commits are then
  // not known to be on disk. `on` names the thread in the step log.
  void FlushAndAnswer(const std::vector<Job*>& callers, const char* on) {
    const auto t0 = Clock::now();
    Error e = FlushLogFile();
    if (StepLog* steps = StepLog::Get()) {
      const long long start = StepLog::Us(t0), now = StepLog::Us(Clock::now());
      steps->Line("logsync t=%lld us=%lld callers=%zu on=%s\n", start, now - start, callers.size(), on);
      for (Job* j : callers) {
        const long long queued = StepLog::Us(j->queued_at);
        steps->Line("answer t=%lld total_us=%lld flush_start=%lld on=%s\n", queued, now - queued, start, on);
      }
    }
    if (callers.empty()) return;  // a flush for rows nobody waits on: no one to answer
    if (e) log::Printf("⚠️ Database: {}", e.message());
    {
      std::lock_guard lk(mu);
      for (Job* j : callers) {
        if (e) Fail(j, e);
        j->done = true;
      }
    }
    done_cv.notify_all();
  }

  static void Fail(Job* j, const Error& e) {
    j->exec = e;
    j->err = e;
    j->out.clear();
    j->written = 0;
  }

  // Runs a job in the batch's transaction. With `yield`, an asynchronous job
  // stops between two rows once a caller waits (false: rows are left, from
  // j->next_row on).
  bool RunJob(Job* j, bool yield = false) {
    Conn& c = *writer;
    if (j->kind == Job::Kind::kAsync) {
      const size_t first = j->next_row;
      auto give_way = [&] { return yield && j->next_row > first && (TakeInDue() || Clock::now() >= cut_at); };
      auto failed = [&](const Error& e) {
        if (async_errors++ % 1000 == 0) {
          log::Printf("⚠️ Database write failed ({} so far): {}", async_errors, e.message());
        }
      };
      std::string_view tail;
      auto lease = c.Prepare(j->own_sql, &tail);
      if (lease.ok() && lease->stmt && tail.empty()) {
        // One statement: prepared once, bound and stepped per row.
        sqlite3_stmt* stmt = lease->stmt;
        for (; j->next_row < j->rows.size(); ++j->next_row) {
          if (give_way()) return false;
          const auto& row = j->rows[j->next_row];
          size_t next = 0;
          Error e = c.Bind(stmt, row, &next, true);
          if (!e) {
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) e = c.LastError();
          }
          sqlite3_reset(stmt);
          sqlite3_clear_bindings(stmt);
          if (e) {
            failed(e);
          } else {
            ++j->written;
          }
        }
        return true;
      }
      if (lease.ok()) lease->Release();
      for (; j->next_row < j->rows.size(); ++j->next_row) {
        if (give_way()) return false;
        auto r = c.Exec(j->own_sql, j->rows[j->next_row]);
        if (r.ok()) {
          ++j->written;
        } else {
          failed(r.error());
        }
      }
      return true;
    }
    (void)c.Exec("SAVEPOINT tolvex_job", {});
    bool failed = false;
    switch (j->kind) {
      case Job::Kind::kExec:
        j->exec = c.Exec(j->sql, *j->args);
        failed = !j->exec.ok();
        break;
      case Job::Kind::kQuery:
        j->err = c.Query(j->sql, *j->args, [&](const Row& r) {
          j->out.push_back(r);
          return true;
        });
        failed = static_cast<bool>(j->err);
        break;
      case Job::Kind::kTx: {
        Tx tx(self);
        try {
          j->err = (*j->fn)(tx);
        } catch (...) {
          j->exc = std::current_exception();
        }
        failed = j->err || j->exc;
        break;
      }
      case Job::Kind::kAsync:
        break;
    }
    if (sqlite3_get_autocommit(c.db)) return true;  // handled by RunBatch
    if (failed) (void)c.Exec("ROLLBACK TO tolvex_job", {});
    (void)c.Exec("RELEASE tolvex_job", {});
    return true;
  }

  static int WalHook(void* p, sqlite3*, const char*, int frames) {
    auto* impl = static_cast<Impl*>(p);
    if (frames < impl->wal_frames.load(std::memory_order_relaxed)) {
      impl->log_restarts.fetch_add(1, std::memory_order_relaxed);
    }
    impl->wal_frames.store(frames, std::memory_order_relaxed);
    return SQLITE_OK;
  }

  // Checkpoints run on a connection and a thread of their own: copying the
  // log's pages into the database file (and flushing it) takes milliseconds
  // to tens of them, and the writer goes on committing meanwhile instead of
  // holding every waiting caller behind it.
  void MaybeCheckpoint() {
    if (memory) return;
    // A "PRAGMA wal_autocheckpoint" run through Exec installs SQLite's own
    // hook in place of ours; without ours the log would grow without end.
    sqlite3_wal_hook(writer->db, &WalHook, this);
    const int frames = wal_frames.load(std::memory_order_relaxed);
    if (frames < kCheckpointFrames) return;
    if (frames >= kCheckpointFramesWait) {
      CheckpointOnWriter(true);
      return;
    }
    // Frames of this log not copied yet: passes beside the writer copy them
    // until few are left; those the writer copies between two of its
    // transactions, so that the next one finds the log copied whole and
    // starts it again from its beginning.
    const bool same_log =
        backfilled_log.load(std::memory_order_acquire) == log_restarts.load(std::memory_order_relaxed);
    const int left = same_log ? frames - backfilled.load(std::memory_order_relaxed) : frames;
    std::unique_lock lk(ckpt_mu);
    if (ckpt_wanted || ckpt_running || ckpt_stop) return;
    if (left > kCatchUpFrames) {
      ckpt_wanted = true;
      EnsureSideThread();
      ckpt_cv.notify_one();
      return;
    }
    lk.unlock();
    const auto now = Clock::now();
    if (now - last_catch_up < kCatchUpEvery) return;
    last_catch_up = now;
    CheckpointOnWriter(false);
  }

  // Under ckpt_mu.
  void EnsureSideThread() {
    if (!ckpt_thread.joinable() && !ckpt_stop) ckpt_thread = std::thread([this] { CheckpointLoop(); });
  }

  // A checkpoint on the writer's connection, between two transactions; with
  // `wait`, after the one beside it (if any) has ended.
  void CheckpointOnWriter(bool wait) {
    if (wait) {
      std::unique_lock lk(ckpt_mu);
      ckpt_cv.wait(lk, [&] { return !ckpt_running; });
      ckpt_wanted = false;
    }
    std::lock_guard wl(wmu);
    doing.store(static_cast<int>(Doing::kCheckpoint), std::memory_order_relaxed);
    const auto t0 = Clock::now();
    int log_frames = 0;
    Checkpoint(writer->db, &log_frames);
    if (StepLog* steps = StepLog::Get()) {
      steps->Line("checkpoint t=%lld us=%lld frames=%d on=writer\n", static_cast<long long>(StepLog::Us(t0)),
                  static_cast<long long>(StepLog::Us(Clock::now()) - StepLog::Us(t0)), log_frames);
    }
    doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
  }

  // A passive checkpoint on `db`; *log_frames is how many frames the log
  // held.
  void Checkpoint(sqlite3* db, int* log_frames) {
    const uint64_t log = log_restarts.load(std::memory_order_relaxed);
    int frames = 0, done = 0;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done);
    n_checkpoints.fetch_add(1, std::memory_order_relaxed);
    (void)CheckLog();
    // Frames a reader still needs stay; the next pass counts from here.
    if (frames >= 0 && done >= 0 && log == log_restarts.load(std::memory_order_relaxed)) {
      backfilled.store(done, std::memory_order_relaxed);
      backfilled_log.store(log, std::memory_order_release);
    }
    *log_frames = frames;
  }

  // The thread beside the writer: checkpoints, and flushes of the log for
  // commits of asynchronous rows alone.
  void CheckpointLoop() {
    ::pthread_setname_np(::pthread_self(), "db-checkpoint");
    vfs::SetCopyYield(true);
    std::unique_ptr<Conn> conn;
    StepLog* steps = StepLog::Get();
    std::unique_lock lk(ckpt_mu);
    for (;;) {
      ckpt_cv.wait(lk, [&] { return ckpt_wanted || sync_wanted || ckpt_stop; });
      if (ckpt_stop) break;
      if (sync_wanted) {
        sync_wanted = false;
        lk.unlock();
        FlushAndAnswer({}, "checkpointer");
        lk.lock();
        continue;
      }
      ckpt_wanted = false;
      ckpt_running = true;
      lk.unlock();
      if (!conn) {
        auto c = OpenConn(false, true);
        if (c.ok()) {
          conn = std::move(*c);
          (void)conn->Exec("PRAGMA synchronous=FULL", {});
        } else {
          log::Printf("Database checkpoint: {}", c.error().message());
        }
      }
      const auto t0 = Clock::now();
      int log_frames = 0;
      // Paced while the log is within bounds (see kCheckpointFlushPause);
      // in memory there is no disk to keep free.
      const bool paced = !FlushCostsNothing() && wal_frames.load(std::memory_order_relaxed) < kCheckpointFramesMax;
      vfs::SetFlushPause(paced ? std::chrono::duration_cast<std::chrono::microseconds>(kCheckpointFlushPause)
                               : std::chrono::microseconds(0));
      // A pass a reader's snapshot held back copied pages that SQLite
      // flushes only with the pass that copies the rest, which would then
      // flush them all at once; they go out here, paced.
      const uint64_t steps0 = vfs::counters().flush_steps;
      if (conn) {
        Checkpoint(conn->db, &log_frames);
        (void)vfs::FlushDatabase(conn->db);
      }
      if (steps) {
        steps->Line("checkpoint t=%lld us=%lld frames=%d copied=%d paced=%d flush_steps=%llu\n",
                    static_cast<long long>(StepLog::Us(t0)),
                    static_cast<long long>(StepLog::Us(Clock::now()) - StepLog::Us(t0)), log_frames,
                    backfilled.load(std::memory_order_relaxed), paced ? 1 : 0,
                    static_cast<unsigned long long>(vfs::counters().flush_steps - steps0));
      }
      lk.lock();
      ckpt_running = false;
      ckpt_cv.notify_all();
    }
    lk.unlock();
    conn.reset();
  }

  void StopCheckpoints() {
    {
      std::lock_guard lk(ckpt_mu);
      ckpt_stop = true;
    }
    ckpt_cv.notify_all();
    if (ckpt_thread.joinable()) ckpt_thread.join();
  }

  // The writer's connection may create the file, and its log appends go out
  // in one write per commit (db_vfs.h); the others only read and checkpoint.
  // The writer and the checkpoints go through the file layer of db_vfs.h
  // (a checkpoint's flush of the database file is paced there).
  Result<std::unique_ptr<Conn>> OpenConn(bool for_writer, bool wrapped = false) {
    auto c = std::make_unique<Conn>();
    int flags = open_flags;
    if (!for_writer) flags &= ~SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &c->db, flags, for_writer || wrapped ? vfs::Name() : nullptr);
    if (rc != SQLITE_OK) {
      Error e = c->db ? Error::New(sqlite3_errmsg(c->db)) : Error::New(sqlite3_errstr(rc));
      return e;
    }
    sqlite3_extended_result_codes(c->db, 0);
    sqlite3_busy_timeout(c->db, 5000);
    return c;
  }

  // Takes an idle read connection (*c set) or the right to open one (*c
  // null); false when neither is to be had now (under pool_mu).
  bool TakeReaderLocked(Conn** c) {
    if (!pool.empty()) {
      *c = pool.back().conn.release();
      pool.pop_back();
      return true;
    }
    if (readers < ReaderLimit()) {
      ++readers;
      *c = nullptr;
      return true;
    }
    return false;
  }

  // A read connection for this thread, from the pool or newly opened; when
  // as many as allowed are in use, waits for one (and gives up when the
  // thread's read context ends first). An error when closed.
  Result<Conn*> AcquireReader() {
    if (closed_flag.load(std::memory_order_acquire)) return Closed();
    Conn* taken = nullptr;
    {
      std::unique_lock lk(pool_mu);
      if (!TakeReaderLocked(&taken)) {
        const Context* ctx = t_read_ctx;
        lk.unlock();
        // Registered before the wait; it may run at once, and takes the lock.
        std::optional<DoneCallback> wake;
        if (ctx) {
          wake.emplace(*ctx, [this] {
            std::lock_guard wl(pool_mu);
            pool_cv.notify_all();
          });
        }
        lk.lock();
        for (;;) {
          if (closed_flag.load(std::memory_order_acquire)) return Closed();
          if (ctx && ctx->Done()) return Error::Wrap("waiting for a read connection", ctx->Err());
          if (TakeReaderLocked(&taken)) break;
          pool_cv.wait(lk);
        }
      }
    }
    if (taken) return taken;
    auto c = OpenConn(false);
    if (!c.ok()) {
      GiveUpReader();
      return c.error();
    }
    g_readers_open.fetch_add(1, std::memory_order_relaxed);
    for (const char* pragma :
         {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF", kReaderCacheSize, kReaderMmapSize}) {
      (void)(*c)->Exec(pragma, {});
    }
    (*c)->TrackReads();
    return c->release();
  }

  // A read connection that was to be opened is not (under no lock).
  void GiveUpReader() {
    std::lock_guard lk(pool_mu);
    --readers;
    pool_cv.notify_one();
  }

  void ReleaseReader(Conn* c) {
    std::vector<std::unique_ptr<Conn>> closing;
    bool schedule = false;
    {
      std::lock_guard lk(pool_mu);
      Clock::time_point now = Clock::now();
      if (closed_flag.load(std::memory_order_acquire)) {
        // Closed meanwhile: the pool is gone, so is this connection.
        closing.emplace_back(c);
        --readers;
        g_readers_open.fetch_sub(1, std::memory_order_relaxed);
      } else {
        pool.push_back(Pooled{std::unique_ptr<Conn>(c), now});
        TakeIdleReaders(now, &closing);
        schedule = pool.size() > kReadersKept;
      }
      pool_cv.notify_one();
    }
    closing.clear();
    if (schedule) {
      // An idle server closes them too: the writer's idle wait times it.
      std::lock_guard lk(mu);
      if (!trim_wanted && !stopping) {
        trim_wanted = true;
        work_cv.notify_one();
      }
    }
  }

  // Moves the pool's connections that idled their time out, above the
  // floor, into *out (under pool_mu); the longest idle are at the front.
  void TakeIdleReaders(Clock::time_point now, std::vector<std::unique_ptr<Conn>>* out) {
    const auto idle = ReaderIdle();
    size_t n = 0;
    while (pool.size() - n > kReadersKept && pool[n].since + idle <= now) ++n;
    for (size_t i = 0; i < n; ++i) out->push_back(std::move(pool[i].conn));
    pool.erase(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n));
    readers -= n;
    g_readers_open.fetch_sub(static_cast<int>(n), std::memory_order_relaxed);
  }

  // When the next idle read connection above the floor is due to close.
  std::optional<Clock::time_point> NextReaderTrim() {
    std::lock_guard lk(pool_mu);
    if (pool.size() <= kReadersKept) return std::nullopt;
    return pool.front().since + ReaderIdle();
  }

  void TrimReaders() {
    std::vector<std::unique_ptr<Conn>> closing;
    std::lock_guard lk(pool_mu);
    TakeIdleReaders(Clock::now(), &closing);
  }

  void Close() {
    {
      std::lock_guard lk(mu);
      if (!thread.joinable()) return;
      stopping = true;
    }
    work_cv.notify_all();
    if (std::this_thread::get_id() == writer_id) return;  // from a transaction body: cannot join itself
    thread.join();
    if (flusher.joinable()) flusher.join();
    StopCheckpoints();
    log_fd.store(-1, std::memory_order_release);  // SQLite's, closed with the writer
    {
      std::lock_guard lk(pool_mu);
      g_readers_open.fetch_sub(static_cast<int>(pool.size()), std::memory_order_relaxed);
      readers -= pool.size();
      pool.clear();
      pool_cv.notify_all();  // waiting readers fail: it is closed
    }
    std::lock_guard wl(wmu);
    writer.reset();
  }
};

Database::Database(std::unique_ptr<Impl> impl, std::string path) : impl_(std::move(impl)), path_(std::move(path)) {}

Database::~Database() {
  if (impl_ && impl_->thread.joinable() && std::this_thread::get_id() == impl_->writer_id) {
    // The last handle went away on the writer itself (in a transaction body
    // or a callback): it cannot join itself, so it is left to finish.
    impl_->Close();
    impl_->thread.detach();
    (void)impl_.release();
    return;
  }
  Close();
}

namespace {

// Creates `path` as an empty file readable by its owner only, unless it
// exists. Made under a name of its own and given the database's name only
// once closed, without replacing anything: no descriptor of a database file
// is ever closed here (closing one drops the locks SQLite holds on it).
void CreatePrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  std::string tmp = path + ".new-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return;
  ::close(fd);
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST) {
    (void)::link(tmp.c_str(), path.c_str());  // a file system without it
  }
  ::unlink(tmp.c_str());  // left when the name was taken meanwhile, or linked
}

}  // namespace

const Error& ErrLogLost() {
  static const Error e = Error::New("sql: the write-ahead log was lost");
  return e;
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (path.rfind("file:", 0) == 0) {
    impl->open_flags |= SQLITE_OPEN_URI;
  } else if (!path.empty() && path != ":memory:") {
    // The database holds every conversation: a new file is readable by its
    // owner only, and SQLite gives its journal files the same mode.
    CreatePrivateFile(path);
  }
  auto w = impl->OpenConn(true);
  if (!w.ok()) return w.error();
  impl->writer = std::move(*w);
  sqlite3* wdb = impl->writer->db;
  const char* file = sqlite3_db_filename(wdb, "main");
  impl->memory = file == nullptr || *file == '\0';
  impl->flush_in_memory = !impl->memory && vfs::OnMemoryFileSystem(file);
  const std::string mmap = WriterMmapPragma();
  // The writer's commits do not flush the log themselves: the log flusher
  // does, before the callers are answered (FlushLoop).
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=OFF",
                             kCacheSize, mmap.c_str(), "PRAGMA journal_size_limit=67108864", kWriterTempStore}) {
    auto r = impl->writer->Exec(pragma, {});
    if (!r.ok()) return r.error();
  }
  if (!impl->memory) {
    // The log is open from here on (the database is in WAL mode); the
    // flushes use SQLite's own descriptor of it. Should that not be known,
    // every commit of the writer flushes the log itself.
    impl->wal_path = sqlite3_filename_wal(file);
    (void)impl->writer->Exec("SELECT 1 FROM sqlite_schema LIMIT 1", {});  // a read opens the log
    impl->log_fd.store(vfs::LogDescriptor(wdb), std::memory_order_release);
    if (impl->log_fd.load() < 0) {
      auto r = impl->writer->Exec("PRAGMA synchronous=FULL", {});
      if (!r.ok()) return r.error();
    }
  }
  // Checkpoints are asked for by the writer after each batch (see MaybeCheckpoint).
  if (!impl->memory) sqlite3_wal_hook(wdb, &Impl::WalHook, impl.get());
  std::shared_ptr<Database> db(new Database(std::move(impl), path));
  db->impl_->self = db.get();
  Impl* raw = db->impl_.get();
  raw->thread = std::thread([raw] {
    ::pthread_setname_np(::pthread_self(), "db-writer");
    raw->Run();
  });
  return db;
}

Result<ExecResult> Database::Exec(std::string_view sql, const std::vector<Value>& args) {
  if (Conn* w = impl_->HeldWriter()) return w->Exec(sql, args);
  Job j;
  j.kind = Job::Kind::kExec;
  j.sql = sql;
  j.args = &args;
  if (Error e = impl_->Submit(&j)) return e;
  return std::move(j.exec);
}

void Database::ExecAsync(std::string_view sql, std::vector<Value> args) {
  std::vector<std::vector<Value>> rows;
  rows.push_back(std::move(args));
  ExecManyAsync(sql, std::move(rows));
}

void Database::ExecManyAsync(std::string_view sql, std::vector<std::vector<Value>> rows,
                             std::function<void(int64_t)> done) {
  auto* j = new Job();
  j->kind = Job::Kind::kAsync;
  j->wait = false;
  j->own_sql = std::string(sql);
  j->rows = std::move(rows);
  j->on_done = std::move(done);
  if (Error e = impl_->Submit(j)) {
    log::Printf("⚠️ Database write dropped: {}", e.message());
    if (j->on_done) j->on_done(0);
    delete j;
  }
}

PendingWrite Database::ExecAsyncPending(std::string_view sql, std::vector<Value> args) {
  auto* j = new Job();
  j->kind = Job::Kind::kAsync;
  j->wait = false;
  j->replaceable = true;
  j->own_sql = std::string(sql);
  j->rows.push_back(std::move(args));
  PendingWrite w;
  if (Error e = impl_->Submit(j, &w.seq)) {
    log::Printf("⚠️ Database write dropped: {}", e.message());
    delete j;
    return PendingWrite{};
  }
  return w;
}

bool Database::ReplacePending(PendingWrite w, std::string_view sql, std::vector<Value> args) {
  return w.seq != 0 && impl_->Replace(w.seq, sql, std::move(args));
}

Error Database::Flush() { return impl_->Flush(); }

Error Database::WaitForBacklog(const Context& ctx, size_t rows) { return impl_->WaitForBacklog(ctx, rows); }

void Database::Close() {
  if (impl_) impl_->Close();
}

Database::Stats Database::stats() const {
  Stats s;
  s.commits = impl_->n_commits.load();
  s.full_commits = impl_->n_full.load();
  s.log_syncs = impl_->n_log_syncs.load();
  s.jobs = impl_->n_jobs.load();
  s.checkpoints = impl_->n_checkpoints.load();
  s.requeued = impl_->n_requeued.load();
  s.writer_cache_bytes = impl_->writer_cache_bytes.load();
  std::lock_guard lk(impl_->mu);
  s.queued = impl_->queue.size();
  return s;
}

Error Database::Query(std::string_view sql, const std::vector<Value>& args,
                      const std::function<bool(const Row&)>& each) {
  Impl& im = *impl_;
  if (Conn* w = im.HeldWriter()) return w->Query(sql, args, each);
  if (im.memory) {
    im.Barrier(nullptr);
    std::lock_guard wl(im.wmu);
    if (!im.writer) return Impl::Closed();
    Impl::HoldGuard hold(Impl::Held{&im, im.writer.get(), 1, true});
    return im.writer->Query(sql, args, each);
  }
  Impl::Held* held = im.FindHeld();
  Conn* c = nullptr;
  std::optional<Impl::HoldGuard> hold;
  if (held) {
    c = held->conn;
  } else {
    auto got = im.AcquireReader();
    if (!got.ok()) return got.error();
    c = *got;
    hold.emplace(Impl::Held{&im, c, 1, false});
  }
  struct Giveback {
    Impl& im;
    Conn* c;
    bool own;
    ~Giveback() {
      if (own) im.ReleaseReader(c);
    }
  } giveback{im, c, !held};
  std::string_view tail;
  auto lease = c->Prepare(sql, &tail);
  if (!lease.ok()) return lease.error();
  if (lease->stmt && !sqlite3_stmt_readonly(lease->stmt)) {
    // A statement that writes runs on the writer; its rows come back here.
    lease->Release();
    Job j;
    j.kind = Job::Kind::kQuery;
    j.sql = sql;
    j.args = &args;
    if (Error e = im.Submit(&j)) return e;
    if (j.err) return j.err;
    for (const Row& r : j.out) {
      if (!each(r)) break;
    }
    return Error();
  }
  if (lease->tables) im.Barrier(lease->tables.get());
  return c->Step(*lease, tail, args, each);
}

Result<std::vector<Row>> Database::QueryAll(std::string_view sql, const std::vector<Value>& args) {
  std::vector<Row> rows;
  Error e = Query(sql, args, [&](const Row& r) {
    rows.push_back(r);
    return true;
  });
  if (e) return e;
  return rows;
}

Result<std::optional<Row>> Database::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  std::optional<Row> row;
  Error e = Query(sql, args, [&](const Row& r) {
    row = r;
    return false;
  });
  if (e) return e;
  return row;
}

void SetAsyncWindowForTesting(std::chrono::milliseconds window) { g_async_window_ms = window.count(); }

void SetReaderIdleForTesting(std::chrono::milliseconds idle) { g_reader_idle_ms = idle.count(); }

int ReadConnectionsForTesting() { return g_readers_open.load(); }

void SetReaderLimitForTesting(size_t limit) { g_reader_limit = limit; }

ReadContext::ReadContext(const Context& ctx) : ctx_(std::make_unique<const Context>(ctx)), outer_(t_read_ctx) {
  t_read_ctx = ctx_.get();
}

ReadContext::~ReadContext() { t_read_ctx = outer_; }

Error Database::Transaction(const std::function<Error(Tx&)>& fn) { return Transaction({}, fn, false); }

Error Database::Transaction(const std::vector<std::string>& tables, const std::function<Error(Tx&)>& fn) {
  return Transaction(tables, fn, true);
}

Error Database::Transaction(const std::vector<std::string>& tables, const std::function<Error(Tx&)>& fn,
                            bool declared) {
  Impl& im = *impl_;
  if (Conn* w = im.HeldWriter()) {
    // Nested (from a transaction body, or a row callback of an in-memory
    // database): a savepoint of the held connection.
    static thread_local int depth = 0;
    std::string name = "tolvex_nested_" + std::to_string(++depth);
    struct Depth {
      ~Depth() { --depth; }
    } restore;
    auto sp = w->Exec("SAVEPOINT " + name, {});
    if (!sp.ok()) return sp.error();
    Tx tx(this);
    Error err;
    try {
      err = fn(tx);
    } catch (...) {
      if (!sqlite3_get_autocommit(w->db)) {
        (void)w->Exec("ROLLBACK TO " + name, {});
        (void)w->Exec("RELEASE " + name, {});
      }
      throw;
    }
    if (sqlite3_get_autocommit(w->db)) return err;
    if (err) (void)w->Exec("ROLLBACK TO " + name, {});
    auto rel = w->Exec("RELEASE " + name, {});
    if (!err && !rel.ok()) return rel.error();
    return err;
  }
  Job j;
  j.kind = Job::Kind::kTx;
  j.fn = &fn;
  if (declared) j.tables = &tables;
  if (Error e = im.Submit(&j)) return e;
  if (j.exc) std::rethrow_exception(j.exc);
  return j.err;
}

namespace {

// Incremental BLOB I/O on a connection. A missing row comes back as SQLite's
// own text ("no such rowid: 7"); a NULL column cannot be opened and is read
// as empty.
Error BlobIO(sqlite3* db, std::string_view table, std::string_view column, int64_t rowid, bool write,
             const std::function<Error(sqlite3_blob*, int64_t size)>& fn) {
  std::string t(table), c(column);
  sqlite3_blob* b = nullptr;
  int rc = sqlite3_blob_open(db, "main", t.c_str(), c.c_str(), rowid, write ? 1 : 0, &b);
  if (rc != SQLITE_OK) {
    Error e = Error::New(sqlite3_errmsg(db));
    sqlite3_blob_close(b);
    if (!write && e.message().find("cannot open value of type null") != std::string::npos) return fn(nullptr, 0);
    return e;
  }
  Error e = fn(b, sqlite3_blob_bytes(b));
  rc = sqlite3_blob_close(b);
  if (!e && rc != SQLITE_OK) e = Error::New(sqlite3_errstr(rc));
  return e;
}

}  // namespace

Error Tx::WriteBlob(std::string_view table, std::string_view column, int64_t rowid, int64_t offset,
                    std::string_view data) {
  Database::Conn* w = db_->impl_->HeldWriter();
  if (!w) return Error::New("sql: blob write outside a transaction");
  return BlobIO(w->db, table, column, rowid, true, [&](sqlite3_blob* b, int64_t size) -> Error {
    if (offset < 0 || offset + static_cast<int64_t>(data.size()) > size) {
      return Error::New("sql: blob write past the end (" + std::to_string(offset + data.size()) + " > " +
                        std::to_string(size) + ")");
    }
    constexpr size_t kPiece = size_t{1} << 30;
    for (size_t done = 0; done < data.size(); done += kPiece) {
      size_t n = std::min(kPiece, data.size() - done);
      if (int rc = sqlite3_blob_write(b, data.data() + done, static_cast<int>(n), static_cast<int>(offset + done));
          rc != SQLITE_OK) {
        return Error::New(sqlite3_errmsg(w->db));
      }
    }
    return Error();
  });
}

Error Database::ReadBlob(std::string_view table, std::string_view column, int64_t rowid, size_t chunk,
                         const std::function<bool(std::string_view)>& each) {
  Impl& im = *impl_;
  if (chunk == 0) chunk = 1;
  auto read = [&](Conn* c) {
    return BlobIO(c->db, table, column, rowid, false, [&](sqlite3_blob* b, int64_t size) -> Error {
      std::string buf(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(chunk))), '\0');
      for (int64_t at = 0; at < size;) {
        int n = static_cast<int>(std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
        if (int rc = sqlite3_blob_read(b, buf.data(), n, static_cast<int>(at)); rc != SQLITE_OK) {
          return Error::New(sqlite3_errmsg(c->db));
        }
        at += n;
        if (!each(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
      }
      return Error();
    });
  };
  if (Impl::Held* held = im.FindHeld()) return read(held->conn);
  if (im.memory) {
    im.Barrier(nullptr);
    std::lock_guard wl(im.wmu);
    if (!im.writer) return Impl::Closed();
    Impl::HoldGuard hold(Impl::Held{&im, im.writer.get(), 1, true});
    return read(im.writer.get());
  }
  // Queued asynchronous writes to the table are committed first, as for a query.
  Tables tables{Lower(std::string(table).c_str())};
  im.Barrier(&tables);
  auto got = im.AcquireReader();
  if (!got.ok()) return got.error();
  Conn* c = *got;
  Impl::HoldGuard hold(Impl::Held{&im, c, 1, false});
  Error e = read(c);
  im.ReleaseReader(c);
  return e;
}

Result<ExecResult> Tx::Exec(std::string_view sql, const std::vector<Value>& args) { return db_->Exec(sql, args); }

Error Tx::Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& each) {
  return db_->Query(sql, args, each);
}

}  // namespace tolvex::db
