// Another program that holds one snapshot of a database: the sqlite3 shell
// on the file, in a read transaction that BEGIN and a first SELECT opened,
// kept until End (or the destruction) commits it and quits. While it is
// held, no checkpoint copies the log past that snapshot and the log cannot
// start over, so it grows with every commit. It needs no test framework,
// so benchmarks use it too.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"

namespace tolvex::test_support {

class HeldReader {
 public:
  // Opens `db` and runs `query` in a transaction left open; ok() once it
  // answered.
  explicit HeldReader(const std::string& db, const std::string& query = "SELECT count(*) FROM messages;") {
    proc::Options o;
    o.program = "sqlite3";
    o.args = {db};
    auto c = proc::Child::Start(o);
    if (!c.ok()) {
      error_ = c.error().message();
      return;
    }
    child_ = std::move(*c);
    // The shell stops at the first error (and its standard output ends).
    if (!child_->WriteStdin(".bail on\n.timeout 30000\nBEGIN;\n" + query + "\n") || !child_->ReadStdoutLine(&answer_)) {
      error_ = "sqlite3 gave no answer: " + Finish();
      return;
    }
    held_ = true;
  }
  ~HeldReader() { End(); }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  // Whether the snapshot is held; else why not.
  bool ok() const { return held_; }
  const std::string& error() const { return error_; }
  // The first line the query answered (e.g. the count).
  const std::string& answer() const { return answer_; }

  // Commits the read transaction and quits; "" when the shell ended well,
  // else what it said.
  std::string End() {
    if (!child_) return error_;
    if (held_) child_->WriteStdin("COMMIT;\n.quit\n");
    held_ = false;
    return Finish();
  }

 private:
  // Closes its input, waits for the end; "" on exit 0, else its standard
  // error.
  std::string Finish() {
    if (!child_) return error_;
    child_->CloseStdin();
    std::string err, line;
    std::thread drain([&] {
      std::string out;
      while (child_->ReadStdoutLine(&out)) {
      }
    });
    while (child_->ReadStderrLine(&line)) err += line + "\n";
    drain.join();
    const int status = child_->Wait();
    child_.reset();
    if (status == 0) return "";
    return "exit " + std::to_string(status) + (err.empty() ? "" : ": " + err);
  }

  std::unique_ptr<proc::Child> child_;
  std::string answer_;
  std::string error_;
  bool held_ = false;
};

}  // namespace tolvex::test_support
