// Background work whose only end is a write rests while the database
// refuses writes (db_refusal.h): memory extraction, reflection, the
// scheduler's dispatches, the file store's expiry passes, a chat's thread
// title and summary and its compaction. A run asks before it calls a
// provider or the server's own /chat (not per row), and is skipped when
// writes are refused (as the database's own commits and flushes of the log
// found it); nothing stops for good, so a later run that finds
// writes accepted does its work again. The first run of a kind that rests
// says so in one line, later ones are silent.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace tolvex::db {

class Database;

class RestWhileRefused {
 public:
  // `what` names the work in the line ("Memory extraction").
  explicit RestWhileRefused(std::string what) : what_(std::move(what)) {}
  RestWhileRefused(const RestWhileRefused&) = delete;
  RestWhileRefused& operator=(const RestWhileRefused&) = delete;

  // Whether this run rests: `db` refuses writes (Database::KnownWriteRefusal:
  // the refusal its commits and flushes found; nothing is read). False
  // without a database.
  bool Rests(const std::shared_ptr<Database>& db);

 private:
  const std::string what_;
  std::mutex mu_;
  // The database whose refusal the line has said (it is said again for
  // another database, and after writes were found accepted).
  std::weak_ptr<Database> said_for_;
};

}  // namespace tolvex::db
