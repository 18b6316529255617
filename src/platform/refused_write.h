// A write the database refused, answered the same way by every route.
//
// Once the database's files were lost or replaced under the running server
// (db_refusal.h), every write fails with a cause of ErrWritesRefused() until
// the server is restarted. A route whose write failed so answers 503 with
// the one reason text (WritesRefusedReason): the caller learns that nothing
// was kept and what the operator must do, never a 400 that blames it or a
// bare 500. The log says refused requests by cause (SayRefusedWrite), not
// one line each: the refusal's own ❌ line says what happened.
#pragma once

#include <string>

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

// When `err` is a refused write: says it in the log, the first of its cause
// at once and later ones counted and said at most once a minute with their
// number, without the file's path, and returns true. Otherwise says
// nothing and returns false (the caller logs that error as its own).
bool SayRefusedWrite(const Error& err);
// Forgets what SayRefusedWrite said and counted: the next refused write of
// any cause is said at once (a test's server is not the process's first).
void ForgetRefusedWritesSaidForTesting();

// When `err` is a refused write: says it (SayRefusedWrite), answers 503
// with the reason as plain text and returns true. Otherwise writes nothing
// and returns false.
bool AnswerRefusedWrite(http::ResponseWriter& w, const Error& err);

// The same for routes whose failures are JSON objects: said, 503 with
// {"error": the reason, "success": false}.
bool AnswerRefusedWriteJSON(http::ResponseWriter& w, const Error& err);

}  // namespace tolvex::db
