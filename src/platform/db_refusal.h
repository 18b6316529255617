// What the database refuses once its files are no longer its own or its
// file is damaged or unreadable, the marks it leaves beside the file for
// the next open, and the check of the whole file that a later open then
// asks for (see db.h for the database itself and docs/storage.md; the
// judgement, the acts and the marks are described in db_guard.h).
//
// Database::WriteRefusal asks the judgement: the write-ahead log and the
// database file are each still the file at their name (a stat of each), the
// file holds its seal (a value the database keeps in the file's header and
// renews at every commit: see db_vfs.h), and the log's header and last frame
// are of the log its shared index describes; where another program's
// checkpoint ran since the last look, the file is judged by what it holds.
// A file merely touched, read or backed up is still its own, and so is a
// file that another SQLite connection copied the log into through SQLite's
// locks.
#pragma once

#include <string>

#include "platform/error.h"

namespace tolvex::db {

// The cause of every write's error once the database's write-ahead log was
// found deleted or replaced under it (another program took the database
// for unused and removed it): what is committed after that is not kept,
// so the database refuses writes until it is opened again. What the lost
// log held is copied into the database file first, and a mark is left
// beside it ("<path>.log-lost"), so that the file at the log's name is set
// aside (by the close, else by the next Open) rather than replayed.
const Error& ErrLogLost();

// The cause of every write's error once the write-ahead log was found
// rewritten in place (another log copied over it): it no longer holds what
// the server wrote, so what it held since the last checkpoint is gone and
// nothing of what it holds now is copied into the database file. The mark
// "<path>.log-rewritten" says how many answered commits are lost, and the
// file at the log's name is set aside as for a lost log.
const Error& ErrLogRewritten();

// The cause of every write's error once the database file was found
// deleted, replaced by another file (a backup moved over it), cut short or
// rewritten by another program (a file copied over it: it no longer holds
// the seal, and holds a page that no checkpoint of the database's own log
// could have written there) under the open database: nothing more is
// written into the file at its name (no checkpoint, here or at the close),
// and the mark
// "<path>.file-replaced" is left, as the log at its name holds pages of the
// file the database had open, not of the one there now.
const Error& ErrFileReplaced();

// The cause of every write's error once SQLite reported the database file
// damaged ("database disk image is malformed", "file is not a database")
// on any of the database's connections, and the log is still its own: the
// mark that asks for a check of the whole file is left
// ("<path>.check-wanted"), so that the next open checks it and refuses a
// damaged file. The log is the file's own and stays.
const Error& ErrFileDamaged();

// The cause of every write's error once the database file's header could
// not be read (an I/O error of the disk under it): the file is not known
// to be another, so its log stays, and the same mark as for damage asks
// the next open for a check of the whole file. Its error (the system's
// text, "Input/output error") is the message of the cause that has this
// for its own cause.
const Error& ErrFileUnreadable();

// The cause of ErrLogLost(), ErrLogRewritten(), ErrFileReplaced(),
// ErrFileDamaged() and ErrFileUnreadable(): writes are refused until the database is opened
// again.
const Error& ErrWritesRefused();

// What the server tells a caller (a chat's reply, /health, any route that
// writes) of a refused write `refusal`: which file was lost, replaced,
// damaged or unreadable (with the error), and to restart the server.
std::string WritesRefusedReason(const Error& refusal);

// Whether the database file at `path` is to be checked whole before it is
// served: the last process that had it open found its log or the file
// itself replaced under it, or SQLite found it damaged. The mark
// "<path>.check-wanted" stays until Database::WholeCheckPassed, so that
// every open asks again until a check passes.
bool WholeCheckWanted(const std::string& path);
// The name of that mark.
std::string WholeCheckMark(const std::string& path);

}  // namespace tolvex::db
