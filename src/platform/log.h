// The process logger: free-text lines on standard error, each prefixed with
// the local date and time as "2006/01/02 15:04:05 ". No levels. Thread-safe.
// Lines reach standard error within a few milliseconds, in batches; what is
// pending is written at exit and by Flush.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::log {

// Writes one line (a line feed is added when the text lacks one).
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the lines still pending now (before the process ends other than by
// returning from main or exit()).
void Flush();

// Tests may capture the log; pass nullptr to restore standard error.
using Sink = std::function<void(std::string_view line)>;
void SetSinkForTesting(Sink sink);
// Whether a sink is set (a test that set one puts standard error back).
bool SinkSetForTesting();

// Text from outside (a request path, a body, an id) made safe to log: control
// characters become escapes ("\n", "\r", "\t", "\x1b"), so it cannot start
// a forged line or drive the terminal.
std::string Escape(std::string_view text);

// "2006/01/02 15:04:05 " for the current local time.
std::string Prefix();

// A line that a peer can make us write over and over (the same notice
// repeated): the first one is written, later ones are only counted until
// `interval` has passed since the last line written, and the first one after
// that is written with the count. Not thread-safe: its owner's lock guards it.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Repeats(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}
  // Counts one occurrence. Nothing when it is only counted; else the text to
  // append to the line: "" for a line that stands for itself alone, and
  // " (412 times in 10.2s)" for one that stands for those counted since the
  // last line as well.
  std::optional<std::string> Note() { return Note(Clock::now()); }
  std::optional<std::string> Note(Clock::time_point now);
  // Where occurrences were counted since the last line and `interval` has
  // passed since it (or `now_anyway`), the text to append to a line that
  // stands for them (" (2 times in 1m3s)"), and they are taken as written;
  // else nothing.
  std::optional<std::string> Due(Clock::time_point now, bool now_anyway = false);

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;  // the last line written
  uint64_t counted_ = 0;                   // occurrences since, not written
};

}  // namespace tolvex::log
