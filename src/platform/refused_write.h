// A write the database refused, answered the same way by every route.
//
// Once the database's files were lost or replaced under the running server
// (db_refusal.h), every write fails with a cause of ErrWritesRefused() until
// the server is restarted. A route whose write failed so answers 503 with
// the one reason text (WritesRefusedReason): the caller learns that nothing
// was kept and what the operator must do, never a 400 that blames it or a
// bare 500. The log says refused requests by cause (RefusedRequests), not
// one line each: the refusal's own ❌ line says what happened.
#pragma once

#include <string>

#include "platform/db_dropped.h"
#include "platform/db_refusal.h"
#include "platform/error.h"

namespace tolvex::http {
class ResponseWriter;
}

namespace tolvex::db {

// The status of a refused write (its text: WritesRefusedReason).
inline constexpr int kRefusedWriteStatus = 503;

// Whether `err` (or one of its causes) is a write the database refused.
bool IsRefusedWrite(const Error& err);

// The text of `err` that a reply may carry: its message, except that the
// words of a refusal (a read that met a damaged file fails with the
// refusal, whose message names the database's files) give way to the
// reason, which names none: "failed to list tasks: " and the reason.
std::string ReplyText(const Error& err);

// The requests one server refused for want of a writable database, said in
// its log by cause: the first of a cause at once, later ones counted and
// said at most once a minute with their number, without the file's path.
// The server owns one (services::Services::refused_requests) and hands it
// to every route that writes; a test makes its own.
class RefusedRequests {
 public:
  using Clock = SaidByCause::Clock;
  RefusedRequests() = default;
  RefusedRequests(const RefusedRequests&) = delete;
  RefusedRequests& operator=(const RefusedRequests&) = delete;

  // When `err` is a refused write: says it and returns true. Otherwise says
  // nothing and returns false (the caller logs that error as its own).
  bool Say(const Error& err) { return Say(err, Clock::now()); }
  // The same, as at `now`.
  bool Say(const Error& err, Clock::time_point now);

  // When `err` is a refused write: says it (Say), answers 503 with the
  // reason as plain text and returns true. Otherwise writes nothing and
  // returns false.
  bool Answer(http::ResponseWriter& w, const Error& err);
  // The same for routes whose failures are JSON objects: said, 503 with
  // {"error": the reason, "success": false}.
  bool AnswerJSON(http::ResponseWriter& w, const Error& err);

 private:
  SaidByCause said_{"Request refused"};
};

}  // namespace tolvex::db
