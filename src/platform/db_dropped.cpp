#include "platform/db_dropped.h"

#include <optional>

#include "platform/db_refusal.h"

namespace tolvex::db {

void SaidByCause::Note(const Error& why, Clock::time_point now) {
  NoteCause(why.Is(ErrWritesRefused()) ? WritesRefusedReason(why) : why.message(), now);
}

void SaidByCause::NoteCause(const std::string& cause, Clock::time_point now) {
  std::optional<std::string> more;
  {
    std::lock_guard lk(mu_);
    more = by_cause_.try_emplace(cause, kEvery).first->second.Note(now);
  }
  if (!more) return;
  if (more->empty()) more = " (later ones are counted and said once a minute)";
  log::Printf("{} {}: {}{}", sign_, what_, cause, *more);
}

}  // namespace tolvex::db
