#include "platform/refused_write.h"

#include <nlohmann/json.hpp>

#include "platform/db_refusal.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::db {

bool IsRefusedWrite(const Error& err) { return err && err.Is(ErrWritesRefused()); }

bool AnswerRefusedWrite(http::ResponseWriter& w, const Error& err) {
  if (!IsRefusedWrite(err)) return false;
  http::Error(w, WritesRefusedReason(err), kRefusedWriteStatus);
  return true;
}

bool AnswerRefusedWriteJSON(http::ResponseWriter& w, const Error& err) {
  if (!IsRefusedWrite(err)) return false;
  json::SendJSON(w, kRefusedWriteStatus, json::Json{{"error", WritesRefusedReason(err)}, {"success", false}});
  return true;
}

}  // namespace tolvex::db
