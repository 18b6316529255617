#include "platform/refused_write.h"

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::db {

bool IsRefusedWrite(const Error& err) { return err && err.Is(ErrWritesRefused()); }

std::string ReplyText(const Error& err) {
  if (!IsRefusedWrite(err)) return err.message();
  // The refusal is the first link written whole (not "<prefix>: <cause>")
  // that still has the refusal among its causes; the links above it only
  // put their words in front.
  Error refusal;
  for (Error e = err; e && e.Is(ErrWritesRefused()); e = e.cause()) {
    const std::string& text = e.message();
    const std::string& below = e.cause().message();
    const bool wraps = e.cause() && text.size() >= below.size() + 2 &&
                       text.compare(text.size() - below.size() - 2, std::string::npos, ": " + below) == 0;
    if (!wraps) {
      refusal = e;
      break;
    }
  }
  const std::string reason = WritesRefusedReason(err);
  const std::string& text = err.message();
  const std::string& words = refusal.message();
  if (!refusal || words.empty() || text.size() < words.size() ||
      text.compare(text.size() - words.size(), std::string::npos, words) != 0) {
    return reason;
  }
  return text.substr(0, text.size() - words.size()) + reason;
}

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
