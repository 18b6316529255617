// Child processes with piped standard input, output and error, started in a
// process group of their own and killed with it. A child is also killed when
// this process ends in any way (parent-death signal), so none outlives it.
#pragma once

#include <functional>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tolvex::proc {

struct Options {
  std::string program;                     // looked up on PATH when it has no "/"
  std::vector<std::string> args;           // without the program
  std::map<std::string, std::string> env;  // added to the current environment
  std::string dir;                         // working directory ("" = current)
  // Names left out of the inherited environment (an `env` entry of the same
  // name still sets it).
  std::vector<std::string> drop_env;
};

class Child {
 public:
  // Errors: "no command specified", "exec: \"x\": executable file not found
  // in $PATH", "chdir <dir>: ...", "fork/exec <path>: ...".
  static Result<std::unique_ptr<Child>> Start(const Options& opts);
  ~Child();  // kills the group when still running

  // Writes to the child's standard input (false once closed / broken).
  bool WriteStdin(std::string_view data);
  void CloseStdin();
  // Reads the next line of standard output / standard error without its line
  // end ("\n", and a "\r" before it); false at end of stream. Bytes after the
  // last line end are dropped. One reader per stream; the two streams and
  // standard input may be used from different threads.
  bool ReadStdoutLine(std::string* line);
  // The same with a bound: a line longer than max_line bytes is skipped up to
  // its end without being kept (*too_long set, *line empty), so memory stays
  // bounded whatever the child writes.
  bool ReadStdoutLine(std::string* line, size_t max_line, bool* too_long);
  bool ReadStderrLine(std::string* line);
  // The same with a bound, as ReadStdoutLine has.
  bool ReadStderrLine(std::string* line, size_t max_line, bool* too_long);
  // SIGKILL to the whole process group.
  void Kill();
  // Waits for exit; returns the exit status (128+signal when killed).
  int Wait();
  int pid() const;

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit at start, so idle
// connections cannot use up a small default of 1,024.
// Returns the soft limit in force afterwards (0 when it cannot be read).
uint64_t RaiseOpenFileLimit();

// Ignores SIGPIPE for the whole process: a write to a socket or pipe whose
// reader has gone fails with EPIPE instead of ending the process. (Children
// start with default signal handling whatever this process ignores.)
void IgnoreBrokenPipes();

// An orderly stop on SIGINT or SIGTERM: blocks both in the calling thread
// (call it before any other thread starts, so that every thread inherits the
// mask) and, when one arrives, runs `stop` on a thread of its own and then
// lets the signal's default action end the process, once the lines logged
// until then are written.
void HandleTerminationSignals(std::function<void()> stop);

}  // namespace tolvex::proc
