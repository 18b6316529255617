// Writes the database drops as they are queued (ExecAsync, ExecManyAsync,
// ExecAsyncPending: nobody waits for them, so only the log is told), said
// by cause: the first of a cause at once, later ones counted and said at
// most once a minute with their number. While writes are refused
// (db_refusal.h) background rows come by the hundred a second; a line for
// each would bury the one line that says why.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/log.h"

namespace tolvex::db::internal {

class DroppedWrites {
 public:
  using Clock = log::Repeats::Clock;
  static constexpr auto kEvery = std::chrono::minutes(1);
  DroppedWrites() = default;
  DroppedWrites(const DroppedWrites&) = delete;
  DroppedWrites& operator=(const DroppedWrites&) = delete;

  // One write dropped with the error `why`: a line when one is due. A
  // refused write's cause is its reason (WritesRefusedReason), which the
  // line gives without the file's path (the line of the refusal has it).
  void Note(const Error& why) { Note(why, Clock::now()); }
  void Note(const Error& why, Clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, log::Repeats> by_cause_;  // few: the reasons, "database is closed"
};

}  // namespace tolvex::db::internal
