// A write the database refused, answered the same way by every route.
//
// Once the database's files were lost or replaced under the running server
// (db_refusal.h), every write fails with a cause of ErrWritesRefused() until
// the server is restarted. A route whose write failed so answers 503 with
// the one reason text (WritesRefusedReason): the caller learns that nothing
// was kept and what the operator must do, never a 400 that blames it or a
// bare 500.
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

// When `err` is a refused write: answers 503 with the reason as plain text
// and returns true. Otherwise writes nothing and returns false.
bool AnswerRefusedWrite(http::ResponseWriter& w, const Error& err);

// The same for routes whose failures are JSON objects: 503 with
// {"error": the reason, "success": false}.
bool AnswerRefusedWriteJSON(http::ResponseWriter& w, const Error& err);

}  // namespace tolvex::db
