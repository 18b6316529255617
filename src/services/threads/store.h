// The thread and message store: the MessageSaver interface and its
// implementation over the process-wide SQLite database.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"
#include "platform/db.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace tolvex::services::threads {

// A stored message as read back.
struct Message {
  std::string id;
  std::string thread_id;
  std::string role;
  // The content as it was saved: a text, or the JSON value it was saved as
  // (see ContentFromStored).
  events::JsonBox content;
  std::optional<std::string> model;  // null when the column is NULL
  Time created_at;
  events::JsonBox metadata;  // object ({} when the stored text does not parse)
};

// {"id","thread_id","role","content","model","created_at","metadata"} with
// created_at as RFC 3339 (fraction when non-zero).
json::OrderedJson MessageToJSON(const Message& m);

// A stored message with its content left as the row holds it: a large
// message is held once, as its text, until it is read in its final form.
struct StoredMessage {
  std::string id;
  std::string thread_id;
  std::string role;
  std::string content;                      // the stored text
  std::optional<std::string> content_kind;  // messages.content_kind; none for older rows
  std::optional<std::string> model;
  Time created_at;
  events::JsonBox metadata;  // as Message's
};
// The message as GetThreadMessages gives it (its content decoded by
// ContentFromStored); the stored text is given up.
Message DecodeStoredMessage(StoredMessage&& m);
// Writes the JSON encoding of the message's decoded content (what
// json::Marshal writes for it) in pieces to `out`: a list is encoded element
// by element, never held as a whole document.
void WriteStoredContentJSON(const StoredMessage& m, const std::function<void(std::string_view)>& out);

// Stored form of message content: a JSON string is stored as its text,
// anything else as its JSON encoding.
std::string ContentToStored(const json::Json& content);
// How the stored text of a message is read back, kept beside it in
// messages.content_kind: a text stored as it stands, or a value stored as
// its JSON encoding. A user's text that happens to be JSON stays a text.
inline constexpr const char* kContentKindText = "text";
inline constexpr const char* kContentKindJSON = "json";
const char* ContentKind(const json::Json& content);
// Reading back a row written before content_kind existed (the column is
// NULL): text that begins (after white space) with "{" or "[" and parses as
// JSON gives that value; any other text gives the text itself.
json::Json ContentFromStored(const std::string& text);
// Reading back by the row's kind: "text" gives the text unchanged, "json"
// the parsed value (the text itself should it not parse); no kind (or an
// unknown one) reads by the rule above.
json::Json ContentFromStored(const std::string& text, const std::optional<std::string>& kind);
// A stored metadata text as an object; {} when it is not a JSON object.
json::Json MetadataFromStored(const std::optional<std::string>& text);

// A thread to be created inside a batch (SaveBatch).
struct NewThread {
  std::string id;
  std::string title;
  events::JsonBox metadata;  // an object, {} by default
  // Created by a guest (a caller without the API key): stored as
  // threads.created_by "guest"; otherwise the column keeps its default "owner".
  bool guest = false;
};

// A thread that background work makes under an id of its own making
// ("scheduler_<unix>", "task_<task id>_<unix>", "reflection_<unix>") before
// it posts the thread's first message to /chat.
struct WorkThread {
  std::string id;
  std::string title;
  std::string type;                                     // threads.type: "scheduler", "task", "reflection"
  std::optional<std::string> parent_id = std::nullopt;  // the thread the work was started from
  events::JsonBox metadata{};                           // an object, {} by default
};
// Inserts it, created and updated now; it publishes no event. An id already
// taken fails. "failed to create thread: ..."
Error CreateWorkThread(db::Database& db, const WorkThread& thread);

// Who created a thread, from threads.created_by. Threads written before the
// column existed, and every thread not made by a guest's chat, are owners'.
enum class ThreadCreator { kNone, kOwner, kGuest };
// kNone when no thread has the id. "failed to look up thread: ..."
Result<ThreadCreator> LookUpThreadCreator(db::Database& db, const std::string& thread_id);

// A message to be written inside a batch. Its id and time are fixed when it
// is made, so stored order is the order in which messages were made.
struct NewMessage {
  std::string id;
  std::string thread_id;
  std::string role;
  events::JsonBox content;  // as SaveMessage's content
  // When set, the content already in its stored form, a JSON list or object
  // (what ContentToStored gives for it), written as it stands in place of
  // `content`: a large value need not be held as a document to be saved.
  std::optional<std::string> stored_content;
  std::optional<std::string> model;
  bool has_metadata = false;  // false stores "{}"
  events::JsonBox metadata;
  Time created_at;
};
NewMessage MakeNewMessage(const std::string& thread_id, const std::string& role, const json::Json& content,
                          const std::optional<std::string>& model, const json::Json* metadata);

class MessageSaver {
 public:
  virtual ~MessageSaver() = default;

  // A new thread with a random UUID id. "failed to create thread: ..."
  virtual Result<std::string> CreateThread(const std::string& title) = 0;
  // Messages of the thread, oldest first. "failed to query messages: ...",
  // "failed to scan message: ..."
  virtual Result<std::vector<Message>> GetThreadMessages(const std::string& thread_id) = 0;
  // The same messages (same errors, events and log lines) with each content
  // as its stored text. The base version encodes what GetThreadMessages gives.
  virtual Result<std::vector<StoredMessage>> GetThreadMessagesStored(const std::string& thread_id);
  // metadata.task_id when it is a string, else "".
  virtual std::string GetThreadTaskID(const std::string& thread_id) = 0;
  // Overlays the top-level keys of `values` (an object) onto the thread's
  // metadata; merges of one store are serialised. "failed to get existing
  // metadata: ..."
  virtual Error MergeThreadMetadata(const std::string& thread_id, const json::Json& values) = 0;
  // content: a JSON string is stored as text, anything else as JSON.
  // metadata: nullptr stores "{}". "failed to save message: ..."
  virtual Error SaveMessage(const std::string& thread_id, const std::string& role, const json::Json& content,
                            const std::optional<std::string>& model, const json::Json* metadata) = 0;
  // Title set too when given. "failed to update thread activity: ..."
  virtual Error UpdateThreadActivity(const std::string& thread_id, const std::string& activity,
                                     const std::optional<std::string>& title) = 0;
  // Replaces the whole metadata; nullptr stores the JSON literal null.
  // "failed to update thread metadata: ..."
  virtual Error UpdateThreadMetadata(const std::string& thread_id, const json::Json* metadata) = 0;

  // Creates `thread` (when given) and writes the messages as one durable
  // commit: all of them or none. The updated_at of every thread written to
  // becomes the time of its last message. `thread_failed` (when given) tells
  // a failed thread insert ("failed to create thread: ...") from a failed
  // message ("failed to save message: ..."). The base version writes the
  // messages one by one through SaveMessage and cannot create a thread.
  virtual Error SaveBatch(const std::optional<NewThread>& thread, const std::vector<NewMessage>& messages,
                          bool* thread_failed = nullptr);
  // Makes every message handed in so far durable. A store that writes each
  // message at once has nothing to do.
  virtual Error Flush() { return Error(); }
};

class DatabaseMessageSaver : public MessageSaver {
 public:
  explicit DatabaseMessageSaver(std::shared_ptr<db::Database> db);

  Result<std::string> CreateThread(const std::string& title) override;
  Result<std::vector<Message>> GetThreadMessages(const std::string& thread_id) override;
  Result<std::vector<StoredMessage>> GetThreadMessagesStored(const std::string& thread_id) override;
  std::string GetThreadTaskID(const std::string& thread_id) override;
  Error MergeThreadMetadata(const std::string& thread_id, const json::Json& values) override;
  Error SaveMessage(const std::string& thread_id, const std::string& role, const json::Json& content,
                    const std::optional<std::string>& model, const json::Json* metadata) override;
  Error UpdateThreadActivity(const std::string& thread_id, const std::string& activity,
                             const std::optional<std::string>& title) override;
  Error UpdateThreadMetadata(const std::string& thread_id, const json::Json* metadata) override;
  Error SaveBatch(const std::optional<NewThread>& thread, const std::vector<NewMessage>& messages,
                  bool* thread_failed = nullptr) override;

  const std::shared_ptr<db::Database>& database() const { return db_; }

 private:
  std::shared_ptr<db::Database> db_;
};

std::shared_ptr<DatabaseMessageSaver> NewDatabaseMessageSaver(std::shared_ptr<db::Database> db);

}  // namespace tolvex::services::threads
