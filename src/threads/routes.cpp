/*
 * Answers GET requests for the thread list and for one thread's messages from the database. A
 * handler checks the method, runs the query, turns the rows into JSON and replies only after the
 * whole query has succeeded, so a failure gives a 500 and not half a list. Threads go through
 * ThreadRow first because nesting needs all rows at hand; messages become JSON as they are read.
 * Unreadable metadata costs a row only its metadata, while a bad time or a NULL in a required
 * column fails the request.
 */
#include "threads/routes.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <optional>

#include "services/threads/store.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::threads {

namespace {

// sendJSON of this package.
void sendJSON(http::ResponseWriter& w, int status, const json::OrderedJson& body) { json::SendJSON(w, status, body); }

// Optional fields keep a NULL column apart from an empty text. type is not empty after a query,
// which puts chat in place of NULL and empty.
struct ThreadRow {
  std::string id;
  std::optional<std::string> title;
  std::string type;
  std::optional<std::string> parent_id;
  std::optional<std::string> activity;
  Time created_at;
  Time updated_at;
  json::Json metadata;
  int64_t message_count = 0;
};

// Answers 500 when the query or the reading of a row failed (the query error
// first); false when both succeeded.
bool SendQueryError(http::ResponseWriter& w, const Error& qerr, const Error& scan_err) {
  if (qerr) {
    log::Printf("Database error: {}", qerr.message());
    http::Error(w, "Database error", 500);
    return true;
  }
  if (scan_err) {
    log::Printf("Database scan error: {}", scan_err.message());
    http::Error(w, "Database scan error", 500);
    return true;
  }
  return false;
}

// A missing title or activity is sent as null, a missing parent_id is left out. Children are
// rendered with a null list of their own, so nesting stops one level down.
json::OrderedJson ThreadToJSON(const ThreadRow& t, const std::vector<const ThreadRow*>* children) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = t.id;
  j["title"] = t.title ? json::OrderedJson(*t.title) : json::OrderedJson(nullptr);
  j["type"] = t.type;
  if (t.parent_id) j["parent_id"] = *t.parent_id;
  j["activity"] = t.activity ? json::OrderedJson(*t.activity) : json::OrderedJson(nullptr);
  j["created_at"] = FormatRFC3339Nano(t.created_at);
  j["updated_at"] = FormatRFC3339Nano(t.updated_at);
  j["metadata"] = json::OrderedJson(t.metadata);
  j["message_count"] = t.message_count;
  if (children && !children->empty()) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const ThreadRow* c : *children) list.push_back(ThreadToJSON(*c, nullptr));
    j["children"] = std::move(list);
  }
  return j;
}

// The stored metadata of a row as a JSON value: the literal null stays null,
// anything that is not an object is logged and becomes {}.
json::Json ParseMetadataLogged(const std::optional<std::string>& text) {
  json::Json parsed;
  std::string err;
  if (!json::Parse(text.value_or(""), &parsed, &err)) {
    log::Printf("Metadata parse error: {}", err.empty() ? "unexpected end of JSON input" : err);
    return json::Json::object();
  }
  if (parsed.is_null() || parsed.is_object()) return parsed;
  log::Printf("Metadata parse error: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
              parsed.type_name());
  return json::Json::object();
}

Error ReadTime(const db::Row& row, size_t i, Time* out) {
  if (row.IsNull(i)) return Error::New("converting NULL to time is unsupported");
  auto t = ParseStoredTime(row.Text(i));
  if (!t.ok()) return t.error();
  *out = *t;
  return Error();
}

// The `limit` query value: a whole number above 0, else none (every thread).
std::optional<int64_t> ParseLimit(const std::string& text) {
  int64_t n = 0;
  // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" give none. The test of end
  // refuses "10x", ec refuses a number too large for int64_t, and n < 1 refuses "0" and "-3"; "20"
  // gives 20.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

// Newest first. With `limit` the reply holds at most that many threads: the
// newest ones of a flat list, or the newest top-level threads, each with its
// children, of a nested one (only those rows are read).
void ListThreads(db::Database& db, http::ResponseWriter& w, http::Request& r) {
  bool flat = r.Query("all") == "true";
  std::string type_filter = r.Query("type");
  const std::optional<int64_t> limit = ParseLimit(r.Query("limit"));
  std::vector<db::Value> args;
  // The filter compares the same expression the SELECT returns, so type=chat also finds rows
  // stored with a NULL or empty type.
  const std::string of_type = type_filter.empty() ? "" : "COALESCE(NULLIF(t.type, ''), 'chat') = ?";
  std::string sql;
  // Picks the newest top-level ids first, because a plain LIMIT over the final rows would count
  // children too. With limit=2, a top thread with five children and another with none give 7 rows
  // but 2 entries.
  if (limit && !flat) {
    sql = "WITH top AS (SELECT t.id FROM threads t WHERE (t.parent_id IS NULL OR t.parent_id = '') " +
          (of_type.empty() ? "" : "AND " + of_type + " ") + "ORDER BY t.updated_at DESC LIMIT " +
          std::to_string(*limit) + ") ";
    // Values bind in the order of their question marks, and the one inside the WITH comes first. A
    // nested, limited list with type=chat therefore binds chat twice, other filtered lists once.
    if (!type_filter.empty()) args.push_back(type_filter);
  }
  sql +=
      "SELECT t.id, t.title, COALESCE(NULLIF(t.type, ''), 'chat') AS type, t.parent_id, t.activity, "
      "t.created_at, t.updated_at, t.metadata, "
      "(SELECT COUNT(*) FROM messages m WHERE m.thread_id = t.id) AS message_count FROM threads t ";
  std::vector<std::string> where;
  if (!of_type.empty()) {
    where.push_back(of_type);
    args.push_back(type_filter);
  }
  // The type condition above also holds for the children, so a child of another type is not read.
  if (limit && !flat) where.push_back("(t.id IN (SELECT id FROM top) OR t.parent_id IN (SELECT id FROM top))");
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? "WHERE " : "AND ") + where[i] + " ";
  sql += "ORDER BY t.updated_at DESC";
  // A whole number: written into the statement as it stands.
  if (limit && flat) sql += " LIMIT " + std::to_string(*limit);

  std::vector<ThreadRow> rows;
  // The callback can only answer true or false, so the reason for refusing a row is kept out here
  // for SendQueryError.
  Error scan_err;
  Error qerr = db.Query(sql, args, [&](const db::Row& row) {
    ThreadRow t;
    if (row.IsNull(0)) {
      scan_err = Error::New("converting NULL to string is unsupported");
      return false;
    }
    t.id = row.Text(0);
    t.title = row.OptText(1);
    t.type = row.Text(2);
    t.parent_id = row.OptText(3);
    t.activity = row.OptText(4);
    if ((scan_err = ReadTime(row, 5, &t.created_at))) return false;
    if ((scan_err = ReadTime(row, 6, &t.updated_at))) return false;
    t.metadata = ParseMetadataLogged(row.OptText(7));
    t.message_count = row.Int(8);
    rows.push_back(std::move(t));
    return true;
  });
  if (SendQueryError(w, qerr, scan_err)) return;

  json::OrderedJson list = json::OrderedJson::array();
  if (flat) {
    for (const auto& t : rows) list.push_back(ThreadToJSON(t, nullptr));
  } else {
    // The pointers lead into rows, which must not grow or be reordered from here on. rows is
    // sorted by updated_at, so each group keeps its children newest first.
    std::map<std::string, std::vector<const ThreadRow*>> children;
    for (const auto& t : rows) {
      if (t.parent_id && !t.parent_id->empty()) children[*t.parent_id].push_back(&t);
    }
    for (const auto& t : rows) {
      if (t.parent_id && !t.parent_id->empty()) continue;
      auto it = children.find(t.id);
      list.push_back(ThreadToJSON(t, it == children.end() ? nullptr : &it->second));
    }
  }
  json::OrderedJson body = json::OrderedJson::object();
  body["threads"] = std::move(list);
  sendJSON(w, 200, body);
}

void ListMessages(db::Database& db, http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kPrefix = "/threads/";
  constexpr std::string_view kSuffix = "/messages";
  std::string_view rest = r.path;
  if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
  // The size test comes first, as the subtraction would wrap round for a shorter text.
  // "/threads/abc/messages" leaves "abc" in the end, and "/threads//messages" an empty id,
  // answered below. "/threads/messages" leaves "messages", one character short of the suffix, and
  // is refused here.
  if (rest.size() < kSuffix.size() || rest.substr(rest.size() - kSuffix.size()) != kSuffix) {
    http::Error(w, "Invalid path. Use /threads/{threadId}/messages", 400);
    return;
  }
  rest.remove_suffix(kSuffix.size());
  std::string thread_id(rest);
  if (thread_id.empty()) {
    http::Error(w, "Thread ID required", 400);
    return;
  }

  json::OrderedJson list = json::OrderedJson::array();
  Error scan_err;
  Error qerr = db.Query(
      "SELECT id, thread_id, role, content, model, created_at, metadata, content_kind FROM messages "
      "WHERE thread_id = ? ORDER BY created_at ASC",
      {thread_id}, [&](const db::Row& row) {
        services::threads::Message m;
        // These four columns must hold a value; model, metadata and content_kind may be NULL and
        // are read as optional.
        if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2) || row.IsNull(3)) {
          scan_err = Error::New("converting NULL to string is unsupported");
          return false;
        }
        m.id = row.Text(0);
        m.thread_id = row.Text(1);
        m.role = row.Text(2);
        m.content = services::threads::ContentFromStored(row.Text(3), row.OptText(7));
        m.model = row.OptText(4);
        if ((scan_err = ReadTime(row, 5, &m.created_at))) return false;
        m.metadata = ParseMetadataLogged(row.OptText(6));
        list.push_back(services::threads::MessageToJSON(m));
        return true;
      });
  if (SendQueryError(w, qerr, scan_err)) return;
  json::OrderedJson body = json::OrderedJson::object();
  body["messages"] = std::move(list);
  sendJSON(w, 200, body);
}

}  // namespace

// The handler holds its own reference, so the database lives as long as the handler; db must not
// be null, as it is dereferenced without a check.
http::Handler ThreadsHandler(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    ListThreads(*db, w, r);
  };
}

http::Handler ThreadMessagesHandler(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    ListMessages(*db, w, r);
  };
}

void RegisterRoutes(http::Router& router, std::shared_ptr<db::Database> db) {
  router.Handle("/threads", ThreadsHandler(db));
  // The trailing slash matters: ListMessages cuts this prefix from the path to find the id.
  router.Handle("/threads/", ThreadMessagesHandler(db));
}

}  // namespace tolvex::threads
