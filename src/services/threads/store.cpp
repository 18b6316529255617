/*
 * Keeps chat threads and their messages in the database and turns rows back into JSON. Message
 * content is stored as text beside a kind, written by ContentToStored and ContentKind and undone
 * by ContentFromStored; a row without a kind is read by guessing. A single save runs statement by
 * statement, while the database saver's SaveBatch prepares its values first, writes them in one
 * transaction and then publishes events. Reading goes through GetThreadMessagesStored, which
 * leaves content as text, and DecodeStoredMessage parses it for GetThreadMessages. The base class
 * versions of these two calls build on SaveMessage and GetThreadMessages instead.
 */
#include "services/threads/store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "platform/ids.h"
#include "platform/json_select.h"
#include "platform/log.h"

namespace tolvex::services::threads {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Publishes one database event whose duration runs from `start`, so callers take `start` just
// before their statement. The outcome of publishing is dropped on purpose: an event that cannot be
// delivered must not fail a write that has already happened.
void PublishDB(std::string_view type, std::string_view level, const std::string& thread_id, json::Json data,
               Clock::time_point start, const std::string& error = "") {
  auto ev = events::NewEvent(events::kCategoryDatabase, type, level);
  ev.thread_id = thread_id;
  ev.data = std::move(data);
  ev.WithDuration(start);
  if (!error.empty()) ev.error = error;
  (void)events::GetEventBus().Publish(std::move(ev));
}

const Error& ErrNoRows() {
  static const Error e = Error::New("sql: no rows in result set");
  return e;
}

// The statement as events name it, and the one that runs (which also reads
// how each content is to be read back).
constexpr const char* kSelectMessages =
    "SELECT id, thread_id, role, content, model, created_at, metadata FROM messages WHERE thread_id = ? "
    "ORDER BY created_at ASC";
// content_kind comes last, so that the other columns keep the positions 0 to 6 they have in
// kSelectMessages; the row reader addresses columns by number.
constexpr const char* kSelectMessagesWithKind =
    "SELECT id, thread_id, role, content, model, created_at, metadata, content_kind FROM messages "
    "WHERE thread_id = ? ORDER BY created_at ASC";
constexpr const char* kInsertMessage =
    "INSERT INTO messages (id, thread_id, role, content, model, created_at, metadata, content_kind) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// A string is stored bare, without JSON quotes, and anything else as JSON. The string "[1]" and
// the list [1] therefore give the same stored text, and the kind from ContentKind is what tells
// them apart. The two must be written together.
std::string ContentToStored(const json::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  return json::Marshal(content);
}

const char* ContentKind(const json::Json& content) { return content.is_string() ? kContentKindText : kContentKindJSON; }

// The recorded kind decides: text is returned untouched even if it looks like JSON. Content marked
// as JSON that does not parse comes back as a plain string, so a damaged row still reads. A
// missing or unknown kind falls through to the guess below.
json::Json ContentFromStored(const std::string& text, const std::optional<std::string>& kind) {
  if (kind && *kind == kContentKindText) return text;
  if (kind && *kind == kContentKindJSON) {
    json::Json parsed;
    if (json::Parse(text, &parsed)) return parsed;
    return text;
  }
  return ContentFromStored(text);
}

// Guesses for rows without a usable kind. Just text that starts with a brace or bracket after
// trimming is tried as JSON: " [1,2]" becomes a list, "[note] call back" fails to parse and stays
// a string, and "42" stays the string "42". The text returned is the untrimmed one.
json::Json ContentFromStored(const std::string& text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    json::Json parsed;
    if (json::Parse(text, &parsed)) return parsed;
  }
  return text;
}

// Gives an object or a JSON null. SQL NULL, unreadable text and other JSON such as "[1]" become an
// empty object, while a stored "null" stays null, which is what UpdateThreadMetadata writes when
// it is given no metadata.
json::Json MetadataFromStored(const std::optional<std::string>& text) {
  if (!text) return json::Json::object();
  json::Json parsed;
  if (!json::Parse(*text, &parsed)) return json::Json::object();
  if (parsed.is_null() || parsed.is_object()) return parsed;
  return json::Json::object();
}

// Ordered JSON keeps the keys in the order they are set here. A message without a model still has
// the "model" key, with null as its value.
json::OrderedJson MessageToJSON(const Message& m) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = m.id;
  j["thread_id"] = m.thread_id;
  j["role"] = m.role;
  j["content"] = json::OrderedJson(m.content.get());
  if (m.model) {
    j["model"] = *m.model;
  } else {
    j["model"] = nullptr;
  }
  j["created_at"] = FormatRFC3339Nano(m.created_at);
  j["metadata"] = json::OrderedJson(m.metadata.get());
  return j;
}

DatabaseMessageSaver::DatabaseMessageSaver(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

std::shared_ptr<DatabaseMessageSaver> NewDatabaseMessageSaver(std::shared_ptr<db::Database> db) {
  return std::make_shared<DatabaseMessageSaver>(std::move(db));
}

// Runs a single insert and returns the new id. The event goes out once the insert has succeeded;
// its own thread field is left empty and the id travels in the data.
Result<std::string> DatabaseMessageSaver::CreateThread(const std::string& title) {
  std::string id = ids::NewUUID();
  std::string now = FormatStoredTime(Time::Now());
  auto start = Clock::now();
  auto r = db_->Exec("INSERT INTO threads (id, title, created_at, updated_at, metadata) VALUES (?, ?, ?, ?, ?)",
                     {id, title, now, now, "{}"});
  if (!r.ok()) return Error::Wrap("failed to create thread", r.error());
  PublishDB(events::kTypeDBInsert, events::kLevelInfo, "",
            json::Json{{"table", "threads"},
                       {"operation", "INSERT"},
                       {"thread_id", id},
                       {"title", title},
                       {"rows_affected", r->rows_affected},
                       {"query", "INSERT INTO threads (id, title, created_at, updated_at, metadata)"}},
            start);
  return id;
}

// Unlike CreateThread, this takes the id from the caller, also sets the type and parent, and
// publishes no event. A thread without a parent gets SQL NULL in parent_id, not an empty string.
Error CreateWorkThread(db::Database& db, const WorkThread& thread) {
  const std::string now = FormatStoredTime(Time::Now());
  auto r = db.Exec(
      "INSERT INTO threads (id, title, type, parent_id, created_at, updated_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {db::V(thread.id), db::V(thread.title), db::V(thread.type),
       thread.parent_id ? db::V(*thread.parent_id) : db::Value(db::Null{}), db::V(now), db::V(now),
       db::V(json::Marshal(*thread.metadata))});
  if (!r.ok()) return Error::Wrap("failed to create thread", r.error());
  return Error();
}

// Keeps three outcomes apart: a failed query is an error, a thread that does not exist is kNone,
// and an existing one is guest or owner. A NULL created_by counts as owner, as does a value other
// than "guest"; threads inserted without that column rely on this unless the table gives it a
// default.
Result<ThreadCreator> LookUpThreadCreator(db::Database& db, const std::string& thread_id) {
  auto row = db.QueryRow("SELECT COALESCE(created_by, 'owner') FROM threads WHERE id = ?", {db::V(thread_id)});
  if (!row.ok()) return Error::Wrap("failed to look up thread", row.error());
  if (!row->has_value()) return ThreadCreator::kNone;
  return (**row).Text(0) == "guest" ? ThreadCreator::kGuest : ThreadCreator::kOwner;
}

// Inserts the message, then moves the thread's updated_at in a second statement outside any
// transaction. A failure of the second is logged and the call still succeeds, because the message
// is already stored and an error could make the caller save it twice.
Error DatabaseMessageSaver::SaveMessage(const std::string& thread_id, const std::string& role,
                                        const json::Json& content, const std::optional<std::string>& model,
                                        const json::Json* metadata) {
  std::string id = ids::NewUUID();
  std::string content_text;
  std::string metadata_text;
  // Marshalling can throw, for instance on a string that is not valid UTF-8. Both conversions are
  // done before the insert, so such a failure leaves nothing written.
  try {
    content_text = ContentToStored(content);
  } catch (const std::exception& e) {
    return Error::Wrap("failed to marshal content", Error::New(e.what()));
  }
  try {
    metadata_text = metadata ? json::Marshal(*metadata) : "{}";
  } catch (const std::exception& e) {
    return Error::Wrap("failed to marshal metadata", Error::New(e.what()));
  }

  auto start = Clock::now();
  auto r = db_->Exec(kInsertMessage, {id, thread_id, role, content_text, db::V(model), FormatStoredTime(Time::Now()),
                                      metadata_text, db::V(ContentKind(content))});
  if (!r.ok()) return Error::Wrap("failed to save message", r.error());
  PublishDB(events::kTypeDBInsert, events::kLevelInfo, thread_id,
            json::Json{{"table", "messages"},
                       {"operation", "INSERT"},
                       {"message_id", id},
                       {"role", role},
                       {"content_length", content_text.size()},
                       {"model", model ? json::Json(*model) : json::Json(nullptr)},
                       {"rows_affected", r->rows_affected},
                       {"query", "INSERT INTO messages (id, thread_id, role, content, model, created_at, metadata)"}},
            start);

  auto ustart = Clock::now();
  Time now = Time::Now();
  auto u = db_->Exec("UPDATE threads SET updated_at = ? WHERE id = ?", {FormatStoredTime(now), thread_id});
  if (!u.ok()) {
    log::Printf("Warning: failed to update thread timestamp: {}", u.error().message());
  } else {
    PublishDB(events::kTypeDBUpdate, events::kLevelDebug, thread_id,
              json::Json{{"table", "threads"},
                         {"operation", "UPDATE"},
                         {"fields", json::Json{{"updated_at", FormatRFC3339(now)}}},
                         {"where_clause", "id = '" + thread_id + "'"},
                         {"rows_affected", u->rows_affected},
                         {"query", "UPDATE threads SET updated_at = ? WHERE id = ?"}},
              ustart);
  }
  return Error();
}

// Fixes the id and time when the message is made, not when it is written. The database saver's
// SaveBatch stores both as they are, so messages keep their own times even if they are saved
// together later.
NewMessage MakeNewMessage(const std::string& thread_id, const std::string& role, const json::Json& content,
                          const std::optional<std::string>& model, const json::Json* metadata) {
  NewMessage m;
  m.id = ids::NewUUID();
  m.thread_id = thread_id;
  m.role = role;
  m.content = content;
  m.model = model;
  // has_metadata records whether the caller gave any: without it the batch stores "{}", whereas a
  // JSON null that was given is stored as "null".
  if (metadata) {
    m.has_metadata = true;
    m.metadata = *metadata;
  }
  m.created_at = Time::Now();
  return m;
}

// Fallback for stores that offer just SaveMessage. Messages are saved one by one and the first
// failure ends the call, with the earlier ones already saved, so there is no all-or-nothing
// promise here. A batch with a thread is refused before anything is written, and thread_failed
// then tells the caller that the thread was the cause.
Error MessageSaver::SaveBatch(const std::optional<NewThread>& thread, const std::vector<NewMessage>& messages,
                              bool* thread_failed) {
  if (thread_failed) *thread_failed = false;
  if (thread) {
    if (thread_failed) *thread_failed = true;
    return Error::Wrap("failed to create thread", Error::New("this store creates threads only on their own"));
  }
  for (const auto& m : messages) {
    json::Json stored;
    // SaveMessage takes a JSON value, so content that was already serialised has to be parsed back
    // first.
    if (m.stored_content && !json::Parse(*m.stored_content, &stored)) {
      return Error::Wrap("failed to marshal content", Error::New("stored content is not JSON"));
    }
    if (Error err = SaveMessage(m.thread_id, m.role, m.stored_content ? stored : *m.content, m.model,
                                m.has_metadata ? &*m.metadata : nullptr)) {
      return err;
    }
  }
  return Error();
}

// Works in three stages: convert all values, write them in one transaction, then publish. A
// conversion error therefore returns before the database is touched, and a failed statement makes
// the whole batch fail. thread_failed is set to true just when the insert of the thread itself
// failed.
Error DatabaseMessageSaver::SaveBatch(const std::optional<NewThread>& thread, const std::vector<NewMessage>& messages,
                                      bool* thread_failed) {
  if (thread_failed) *thread_failed = false;
  if (!thread && messages.empty()) return Error();
  // Each row's values are made once, the content moved in: a large message
  // is held as its stored text once more, not once per copy of the values.
  struct Pending {
    // Points into `messages`, which outlives these rows; the events read the id, role and model
    // through it after the commit.
    const NewMessage* m;
    std::vector<db::Value> args;
    size_t content_length = 0;
  };
  std::vector<Pending> rows;
  rows.reserve(messages.size());
  for (const auto& m : messages) {
    Pending row{&m, {}, 0};
    std::string content, metadata;
    try {
      // Content that arrives already serialised is stored as it stands, without being parsed or
      // checked here.
      content = m.stored_content ? *m.stored_content : ContentToStored(*m.content);
    } catch (const std::exception& e) {
      return Error::Wrap("failed to marshal content", Error::New(e.what()));
    }
    try {
      metadata = m.has_metadata ? json::Marshal(*m.metadata) : "{}";
    } catch (const std::exception& e) {
      return Error::Wrap("failed to marshal metadata", Error::New(e.what()));
    }
    // Taken before the content is moved away, since the event needs the length later.
    row.content_length = content.size();
    row.args.reserve(8);
    // The order must match the column list of kInsertMessage, whose eight placeholders are filled
    // by position.
    row.args.emplace_back(m.id);
    row.args.emplace_back(m.thread_id);
    row.args.emplace_back(m.role);
    row.args.emplace_back(std::move(content));
    row.args.push_back(db::V(m.model));
    row.args.emplace_back(FormatStoredTime(m.created_at));
    row.args.emplace_back(std::move(metadata));
    // Serialised content is marked as JSON whatever it holds, so a stored "\"hi\"" reads back as
    // the string hi and not as text with quotes.
    row.args.push_back(db::V(m.stored_content ? kContentKindJSON : ContentKind(*m.content)));
    rows.push_back(std::move(row));
  }
  // The last message time of each thread written to, in order of first use.
  std::vector<std::pair<std::string, Time>> touched;
  for (const auto& m : messages) {
    auto it = std::find_if(touched.begin(), touched.end(), [&](const auto& t) { return t.first == m.thread_id; });
    // Keeps the latest time per thread, whatever the order of the messages: times 10:00, 10:02 and
    // 10:01 for one thread leave 10:02. Each thread then needs a single update.
    if (it == touched.end()) {
      touched.emplace_back(m.thread_id, m.created_at);
    } else if (it->second.Before(m.created_at)) {
      it->second = m.created_at;
    }
  }

  const auto start = Clock::now();
  const std::string now = FormatStoredTime(Time::Now());
  // Set inside the transaction, where the failing step is known. An error that arises outside the
  // statements, such as at commit, leaves it empty and is wrapped further down.
  Error failure;  // the failing statement's error, already wrapped
  bool failed_on_thread = false;
  // Never destroyed: a save still running on another thread as the program
  // exits reads it after static objects are gone.
  static const std::vector<std::string>& kTouches = *new std::vector<std::string>{"threads", "messages"};
  Error err = db_->Transaction(kTouches, [&](db::Tx& tx) -> Error {
    // The thread goes in first, so that its messages have a row to belong to and the update of
    // updated_at below finds it. That update replaces the `now` written here with the time of the
    // thread's last message.
    if (thread) {
      auto r = thread->guest
                   ? tx.Exec(
                         "INSERT INTO threads (id, title, created_at, updated_at, metadata, created_by) VALUES "
                         "(?, ?, ?, ?, ?, 'guest')",
                         {thread->id, thread->title, now, now, json::Marshal(*thread->metadata)})
                   : tx.Exec("INSERT INTO threads (id, title, created_at, updated_at, metadata) VALUES (?, ?, ?, ?, ?)",
                             {thread->id, thread->title, now, now, json::Marshal(*thread->metadata)});
      if (!r.ok()) {
        failed_on_thread = true;
        return failure = Error::Wrap("failed to create thread", r.error());
      }
    }
    for (const auto& row : rows) {
      auto r = tx.Exec(kInsertMessage, row.args);
      if (!r.ok()) return failure = Error::Wrap("failed to save message", r.error());
    }
    for (const auto& [id, when] : touched) {
      auto r = tx.Exec("UPDATE threads SET updated_at = ? WHERE id = ?", {FormatStoredTime(when), id});
      if (!r.ok()) return failure = Error::Wrap("failed to update thread timestamp", r.error());
    }
    return Error();
  });
  if (err) {
    if (thread_failed) *thread_failed = failed_on_thread;
    if (failure) return failure;
    // No statement reported this error, so the wording follows what the batch was for: a new
    // thread if it had one, otherwise messages. thread_failed stays false in this case.
    return Error::Wrap(thread ? "failed to create thread" : "failed to save message", err);
  }

  // Events are published after the transaction has succeeded, so listeners do not hear of rows
  // that were rolled back. They all share one `start`, so each duration covers the whole
  // transaction and not its own statement.
  if (thread) {
    PublishDB(events::kTypeDBInsert, events::kLevelInfo, "",
              json::Json{{"table", "threads"},
                         {"operation", "INSERT"},
                         {"thread_id", thread->id},
                         {"title", thread->title},
                         {"rows_affected", 1},
                         {"query", "INSERT INTO threads (id, title, created_at, updated_at, metadata)"}},
              start);
  }
  for (const auto& row : rows) {
    PublishDB(events::kTypeDBInsert, events::kLevelInfo, row.m->thread_id,
              json::Json{{"table", "messages"},
                         {"operation", "INSERT"},
                         {"message_id", row.m->id},
                         {"role", row.m->role},
                         {"content_length", row.content_length},
                         {"model", row.m->model ? json::Json(*row.m->model) : json::Json(nullptr)},
                         {"rows_affected", 1},
                         {"query", "INSERT INTO messages (id, thread_id, role, content, model, created_at, metadata)"}},
              start);
  }
  for (const auto& [id, when] : touched) {
    PublishDB(events::kTypeDBUpdate, events::kLevelDebug, id,
              json::Json{{"table", "threads"},
                         {"operation", "UPDATE"},
                         {"fields", json::Json{{"updated_at", FormatRFC3339(when)}}},
                         {"where_clause", "id = '" + id + "'"},
                         {"rows_affected", 1},
                         {"query", "UPDATE threads SET updated_at = ? WHERE id = ?"}},
              start);
  }
  return Error();
}

// Replaces the metadata as a whole; MergeThreadMetadata is the one that keeps existing keys. A
// null pointer stores the JSON text "null", not SQL NULL. An unknown thread id is no error here:
// the update simply matches no row.
Error DatabaseMessageSaver::UpdateThreadMetadata(const std::string& thread_id, const json::Json* metadata) {
  std::string text = metadata ? json::Marshal(*metadata) : "null";
  auto r = db_->Exec("UPDATE threads SET metadata = ?, updated_at = ? WHERE id = ?",
                     {text, FormatStoredTime(Time::Now()), thread_id});
  if (!r.ok()) return Error::Wrap("failed to update thread metadata", r.error());
  return Error();
}

// The overlay is shallow: {"a":1,"b":{"x":1}} merged with {"b":{"y":2}} gives {"a":1,"b":{"y":2}},
// so a nested object is replaced and not merged. An unknown thread is an error, unlike in
// UpdateThreadMetadata.
Error DatabaseMessageSaver::MergeThreadMetadata(const std::string& thread_id, const json::Json& values) {
  // Read, overlay and write back inside one transaction: concurrent merges
  // of the same thread (from any store) cannot lose each other's keys.
  Error outer;
  Error err = db_->Transaction([&](db::Tx& tx) -> Error {
    std::optional<std::string> existing;
    bool found = false;
    Error qerr =
        tx.Query("SELECT COALESCE(metadata, '{}') FROM threads WHERE id = ?", {thread_id}, [&](const db::Row& row) {
          found = true;
          existing = row.Text(0);
          return false;
        });
    if (qerr) {
      outer = Error::Wrap("failed to get existing metadata", qerr);
      return outer;
    }
    if (!found) {
      outer = Error::Wrap("failed to get existing metadata", ErrNoRows());
      return outer;
    }
    json::Json merged;
    // Metadata that does not parse or is not an object is replaced by an empty object, so the
    // merge goes ahead with just the new keys.
    if (!json::Parse(existing.value_or(""), &merged) || !merged.is_object()) merged = json::Json::object();
    // If `values` is not an object it adds no keys, but the row is still written and updated_at
    // still moves.
    if (values.is_object()) {
      for (auto it = values.begin(); it != values.end(); ++it) merged[it.key()] = it.value();
    }
    auto r = tx.Exec("UPDATE threads SET metadata = ?, updated_at = ? WHERE id = ?",
                     {json::Marshal(merged), FormatStoredTime(Time::Now()), thread_id});
    if (!r.ok()) {
      outer = Error::Wrap("failed to update thread metadata", r.error());
      return outer;
    }
    return Error();
  });
  // `outer` already names the step that failed, so it goes first; `err` alone means that the
  // transaction itself failed.
  if (outer) return outer;
  if (err) return Error::Wrap("failed to update thread metadata", err);
  return Error();
}

// An empty result covers a failed query, an unknown thread, missing or unreadable metadata and
// metadata without a task id alike; callers cannot tell them apart.
std::string DatabaseMessageSaver::GetThreadTaskID(const std::string& thread_id) {
  auto row = db_->QueryRow("SELECT metadata FROM threads WHERE id = ?", {thread_id});
  if (!row.ok() || !row->has_value()) return "";
  auto text = (*row)->OptText(0);
  if (!text) return "";
  json::Json meta;
  if (!json::Parse(*text, &meta) || !meta.is_object()) return "";
  return json::GetString(meta, "task_id");
}

// Without a title the column is left as it is, whereas an empty title that is given overwrites it.
// Both forms use a single statement, so activity and title change together.
Error DatabaseMessageSaver::UpdateThreadActivity(const std::string& thread_id, const std::string& activity,
                                                 const std::optional<std::string>& title) {
  std::string now = FormatStoredTime(Time::Now());
  if (title) {
    auto r = db_->Exec("UPDATE threads SET activity = ?, title = ?, updated_at = ? WHERE id = ?",
                       {activity, *title, now, thread_id});
    if (!r.ok()) return Error::Wrap("failed to update thread activity and title", r.error());
    return Error();
  }
  auto r = db_->Exec("UPDATE threads SET activity = ?, updated_at = ? WHERE id = ?", {activity, now, thread_id});
  if (!r.ok()) return Error::Wrap("failed to update thread activity", r.error());
  return Error();
}

// Reads a thread's messages by creation time with content left as stored text, so a caller that
// just passes it on need not build the JSON. One unreadable row fails the whole read, and an
// unknown thread gives an empty list, not an error.
Result<std::vector<StoredMessage>> DatabaseMessageSaver::GetThreadMessagesStored(const std::string& thread_id) {
  auto start = Clock::now();
  std::vector<StoredMessage> out;
  Error scan_err;
  Error qerr = db_->Query(kSelectMessagesWithKind, {thread_id}, [&](const db::Row& row) {
    StoredMessage m;
    m.id = row.Text(0);
    m.thread_id = row.Text(1);
    m.role = row.Text(2);
    // Content and time are required. The error is kept in scan_err because the callback can only
    // return a bool.
    if (row.IsNull(3) || row.IsNull(5)) {
      scan_err = Error::New(row.IsNull(3) ? "converting NULL to string is unsupported"
                                          : "converting NULL to time is unsupported");
      return false;
    }
    auto created = ParseStoredTime(row.Text(5));
    if (!created.ok()) {
      scan_err = created.error();
      return false;
    }
    m.created_at = *created;
    m.content = row.Text(3);
    m.content_kind = row.OptText(7);
    m.model = row.OptText(4);
    // Only a list that names the computer tool can hold one of its calls.
    if (m.content_kind != kContentKindText && m.content.find("\"computer\"") != std::string::npos) {
      // Parsed for the log line alone; m.content keeps the stored text. The cheap search for the
      // name above spares most rows this parse.
      const json::Json content = ContentFromStored(m.content, m.content_kind);
      if (content.is_array()) {
        for (const auto& el : content) {
          if (el.is_object() && json::GetString(el, "type") == "tool_use" &&
              json::GetString(el, "name") == "computer") {
            log::Printf("🖥️  COMPUTER TOOL - Raw from DB (message {}): {}", m.id, json::Marshal(el));
          }
        }
      }
    }
    m.metadata = MetadataFromStored(row.OptText(6));
    out.push_back(std::move(m));
    return true;
  });
  // A failed query is published as an error event; a row that cannot be read is returned as an
  // error without one.
  if (qerr) {
    PublishDB(events::kTypeDBError, events::kLevelError, thread_id,
              json::Json{{"table", "messages"}, {"operation", "SELECT"}, {"query", kSelectMessages}}, start,
              qerr.message());
    return Error::Wrap("failed to query messages", qerr);
  }
  if (scan_err) return Error::Wrap("failed to scan message", scan_err);
  PublishDB(events::kTypeDBQuery, events::kLevelInfo, thread_id,
            json::Json{{"table", "messages"},
                       {"operation", "SELECT"},
                       {"rows_returned", out.size()},
                       {"where_clause", "thread_id = '" + thread_id + "'"},
                       {"order_by", "created_at ASC"},
                       {"query",
                        "SELECT id, thread_id, role, content, model, created_at, metadata FROM messages WHERE "
                        "thread_id = ?"}},
            start);
  return out;
}

Result<std::vector<Message>> DatabaseMessageSaver::GetThreadMessages(const std::string& thread_id) {
  auto stored = GetThreadMessagesStored(thread_id);
  if (!stored.ok()) return stored.error();
  std::vector<Message> out;
  out.reserve(stored->size());
  // Each stored text is given up once read: a long thread is not held
  // both ways at once.
  for (auto& m : *stored) out.push_back(DecodeStoredMessage(std::move(m)));
  return out;
}

// The reverse of the database saver's road: here the decoded messages are the source and each
// content is serialised again. A store therefore has to override at least one of the two calls, or
// they have nothing to read from.
Result<std::vector<StoredMessage>> MessageSaver::GetThreadMessagesStored(const std::string& thread_id) {
  auto decoded = GetThreadMessages(thread_id);
  if (!decoded.ok()) return decoded.error();
  std::vector<StoredMessage> out;
  out.reserve(decoded->size());
  for (auto& m : *decoded) {
    StoredMessage s;
    s.id = std::move(m.id);
    s.thread_id = std::move(m.thread_id);
    s.role = std::move(m.role);
    s.content = ContentToStored(*m.content);
    s.content_kind = ContentKind(*m.content);
    // Drops the decoded content as soon as its text exists, so that a long thread is not held in
    // both forms.
    m.content = events::JsonBox(json::Json(nullptr));
    s.model = std::move(m.model);
    s.created_at = m.created_at;
    s.metadata = std::move(m.metadata);
    out.push_back(std::move(s));
  }
  return out;
}

// Consumes the stored message. Text is moved straight into a JSON string without a parse; other
// content, including a row with no kind, goes through ContentFromStored.
Message DecodeStoredMessage(StoredMessage&& s) {
  Message m;
  m.id = std::move(s.id);
  m.thread_id = std::move(s.thread_id);
  m.role = std::move(s.role);
  if (s.content_kind == kContentKindText) {
    m.content = events::JsonBox(json::Json(std::move(s.content)));
  } else {
    m.content = events::JsonBox(ContentFromStored(s.content, s.content_kind));
  }
  // Swapping with an empty string releases the buffer, whereas clear() would normally keep its
  // capacity.
  std::string().swap(s.content);
  m.model = std::move(s.model);
  m.created_at = s.created_at;
  m.metadata = std::move(s.metadata);
  return m;
}

// Writes the content as one JSON value, possibly over several calls of `out`, which must be joined
// in order. The result has to agree with what ContentFromStored would give, so the test for
// as_value repeats its rules: a recorded kind decides, and otherwise the first character after
// trimming does.
void WriteStoredContentJSON(const StoredMessage& m, const std::function<void(std::string_view)>& out) {
  const std::string_view trimmed = TrimSpace(m.content);
  const bool as_value = m.content_kind == kContentKindJSON || (m.content_kind != kContentKindText && !trimmed.empty() &&
                                                               (trimmed.front() == '{' || trimmed.front() == '['));
  if (!as_value) {
    out(json::Quote(m.content));
    return;
  }
  if (!trimmed.empty() && trimmed.front() == '[') {
    // A list, element by element; its elements are counted first, so that
    // a text that does not parse is written as the text, as it is read.
    json::Json rest;
    // This first pass stores nothing and just proves that the text parses to its end. It has to
    // come before any output, since pieces handed to `out` cannot be taken back.
    if (json::ParseWithListElements(
            m.content, "", [](json::Json&, size_t) {}, &rest) &&
        rest.is_array()) {
      constexpr size_t kPiece = 256u << 10;
      std::string buf = "[";
      json::ParseWithListElements(
          m.content, "",
          [&](json::Json& e, size_t index) {
            if (index) buf += ',';
            buf += json::Marshal(e);
            // Checked after each element, so a piece can exceed 256 KiB by up to the last element
            // added. Short lists go out in one piece: [1,2] grows as "[1", then "[1,2", and gets
            // its bracket at the end.
            if (buf.size() >= kPiece) {
              out(buf);
              buf.clear();
            }
          },
          &rest);
      buf += ']';
      out(buf);
      return;
    }
  }
  // Reached by objects, by scalars marked as JSON and by lists that did not parse.
  // ContentFromStored hands the last of these back as a string, so "[note" is written as a quoted
  // string and the output stays valid JSON.
  out(json::Marshal(ContentFromStored(m.content, m.content_kind)));
}

}  // namespace tolvex::services::threads
