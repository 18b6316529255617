// Lines said by cause: the first of a cause at once, later ones counted and
// said at most once a minute with their number. While writes are refused
// (db_refusal.h) background rows come by the hundred a second, and refused
// requests as fast as callers send them; a line for each would bury the
// one line that says why. A refused write's cause is its reason
// (WritesRefusedReason), which the line gives without the file's path (the
// line of the refusal has it).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/log.h"

namespace tolvex::db {

class SaidByCause {
 public:
  using Clock = log::Repeats::Clock;
  static constexpr auto kEvery = std::chrono::minutes(1);
  // `what` heads each line ("Database write dropped"), after `sign`.
  explicit SaidByCause(std::string what, std::string sign = "⚠️")
      : what_(std::move(what)), sign_(std::move(sign)) {}
  SaidByCause(const SaidByCause&) = delete;
  SaidByCause& operator=(const SaidByCause&) = delete;

  // One more of the error `why`: a line when one is due.
  void Note(const Error& why) { Note(why, Clock::now()); }
  void Note(const Error& why, Clock::time_point now);
  // One more of the cause `cause`, said as it stands.
  void NoteCause(const std::string& cause, Clock::time_point now = Clock::now()) { NoteCause(cause, cause, now); }
  // One more of the cause `cause`, said in the words `said` (the cause and
  // what differs from one to the next, such as a number).
  void NoteCause(const std::string& cause, const std::string& said, Clock::time_point now = Clock::now());
  // Says again, with their number, the causes counted but not said since
  // their last line a whole interval ago (none came since to say them), or
  // with `all` every cause counted since its last line (at a stop).
  void SayDue(Clock::time_point now = Clock::now(), bool all = false);

 private:
  struct Said {
    log::Repeats repeats{kEvery};
    std::string words;  // of the last one
  };
  void Say(const std::string& words, const std::string& more);

  const std::string what_;
  const std::string sign_;
  std::mutex mu_;
  std::map<std::string, Said> by_cause_;  // few: the reasons, "database is closed"
};

namespace internal {

// Writes the database drops as they are queued (ExecAsync, ExecManyAsync,
// ExecAsyncPending: nobody waits for them, so only the log is told).
class DroppedWrites : public SaidByCause {
 public:
  DroppedWrites() : SaidByCause("Database write dropped") {}
};

}  // namespace internal
}  // namespace tolvex::db
