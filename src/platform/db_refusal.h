// What the database refuses once its files are no longer its own, and the
// check of the whole file that a later open then asks for (see db.h for
// the database itself and docs/storage.md).
//
// Database::WriteRefusal checks the database file as well as its
// write-ahead log: a file moved over the database's name, deleted, or
// written by another program (a file copied over it) makes every write
// fail with an error whose cause is ErrFileReplaced().
#pragma once

#include <string>

#include "platform/error.h"

namespace tolvex::db {

// The cause of every write's error once the database file was found
// deleted, replaced by another file (a backup moved over it) or written by
// another program (a file copied over it) under the open database: nothing
// more is written into the file at its name (no checkpoint, here or at the
// close), and the mark of a lost log is left beside it, as the log at its
// name holds pages of the file the database had open, not of the one
// there now.
const Error& ErrFileReplaced();

// The cause of both ErrLogLost() and ErrFileReplaced(): writes are refused
// until the database is opened again.
const Error& ErrWritesRefused();

// What the server tells a caller (a chat's reply, /health) of a refused
// write `refusal`: which file was lost, and to restart the server.
const char* WritesRefusedReason(const Error& refusal);

// Whether the database file at `path` is to be checked whole before it is
// served: the last process that had it open found its log or the file
// itself replaced under it. Database::Open then sets the file at the log's
// name aside and leaves the mark "<path>.check-wanted", which stays until
// WholeCheckPassed, so that every open asks again until a check passes.
bool WholeCheckWanted(const std::string& path);
// The check passed: the mark goes (and its removal is flushed).
void WholeCheckPassed(const std::string& path);

}  // namespace tolvex::db
