/*
 * Decides whether a background run is skipped, remembering under a mutex which database's refusal
 * was already logged.
 */
#include "platform/db_rest.h"

#include "platform/db.h"
#include "platform/log.h"

namespace tolvex::db {

bool RestWhileRefused::Rests(const std::shared_ptr<Database>& db) {
  if (!db) return false;
  const bool refused = static_cast<bool>(db->KnownWriteRefusal());
  std::lock_guard lk(mu_);
  // A destroyed database locks to null, which cannot equal db, already known to be non-null.
  const bool said = said_for_.lock() == db;
  if (!refused) {
    if (said) said_for_.reset();
    return false;
  }
  if (said) return true;
  said_for_ = db;
  log::Printf("⏸️ {} rests while the database refuses writes: nothing it did could be kept", what_);
  return true;
}

}  // namespace tolvex::db
