/*
 * Keeps a repeat counter and the latest words for each cause, decides under the mutex which lines
 * are due, and logs them after releasing it.
 */
#include "platform/db_dropped.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/db_refusal.h"

namespace tolvex::db {

void SaidByCause::Note(const Error& why, Clock::time_point now) {
  NoteCause(why.Is(ErrWritesRefused()) ? WritesRefusedReason(why) : why.message(), now);
}

void SaidByCause::NoteCause(const std::string& cause, const std::string& said, Clock::time_point now) {
  std::optional<std::string> more;
  {
    std::lock_guard lk(mu_);
    Said& s = by_cause_[cause];
    // Stored even when no line is due, because SayDue later speaks with these words.
    s.words = said;
    more = s.repeats.Note(now);
  }
  // No value means silence; an empty string still means a line, with the notice about counting.
  if (!more) return;
  Say(said, more->empty() ? " (later ones are counted and said once a minute)" : *more);
}

void SaidByCause::SayDue(Clock::time_point now, bool all) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    std::lock_guard lk(mu_);
    for (auto& [cause, s] : by_cause_) {
      // Words are copied, since another thread may change them once the lock is gone.
      if (std::optional<std::string> more = s.repeats.Due(now, all)) due.emplace_back(s.words, *more);
    }
  }
  for (const auto& [words, more] : due) Say(words, more);
}

void SaidByCause::Say(const std::string& words, const std::string& more) {
  log::Printf("{} {}: {}{}", sign_, what_, words, more);
}

}  // namespace tolvex::db
