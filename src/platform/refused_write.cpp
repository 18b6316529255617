#include "platform/refused_write.h"

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::db {

bool IsRefusedWrite(const Error& err) { return err && err.Is(ErrWritesRefused()); }

bool RefusedRequests::Say(const Error& err, Clock::time_point now) {
  if (!IsRefusedWrite(err)) return false;
  said_.Note(err, now);
  return true;
}

bool RefusedRequests::Answer(http::ResponseWriter& w, const Error& err) {
  if (!Say(err)) return false;
  http::Error(w, WritesRefusedReason(err), kRefusedWriteStatus);
  return true;
}

bool RefusedRequests::AnswerJSON(http::ResponseWriter& w, const Error& err) {
  if (!Say(err)) return false;
  json::SendJSON(w, kRefusedWriteStatus, json::Json{{"error", WritesRefusedReason(err)}, {"success", false}});
  return true;
}

}  // namespace tolvex::db
