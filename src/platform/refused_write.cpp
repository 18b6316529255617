#include "platform/refused_write.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/db_dropped.h"
#include "platform/db_refusal.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::db {

bool IsRefusedWrite(const Error& err) { return err && err.Is(ErrWritesRefused()); }

namespace {

std::mutex g_said_mu;
// Never destroyed: a request may still be refused as the process ends.
std::shared_ptr<SaidByCause>* g_said = new std::shared_ptr<SaidByCause>();

std::shared_ptr<SaidByCause> Said() {
  std::lock_guard lk(g_said_mu);
  if (!*g_said) *g_said = std::make_shared<SaidByCause>("Request refused");
  return *g_said;
}

}  // namespace

bool SayRefusedWrite(const Error& err) {
  if (!IsRefusedWrite(err)) return false;
  Said()->Note(err);
  return true;
}

void ForgetRefusedWritesSaidForTesting() {
  std::lock_guard lk(g_said_mu);
  g_said->reset();
}

bool AnswerRefusedWrite(http::ResponseWriter& w, const Error& err) {
  if (!SayRefusedWrite(err)) return false;
  http::Error(w, WritesRefusedReason(err), kRefusedWriteStatus);
  return true;
}

bool AnswerRefusedWriteJSON(http::ResponseWriter& w, const Error& err) {
  if (!SayRefusedWrite(err)) return false;
  json::SendJSON(w, kRefusedWriteStatus, json::Json{{"error", WritesRefusedReason(err)}, {"success", false}});
  return true;
}

}  // namespace tolvex::db
