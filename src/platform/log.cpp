#include "platform/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/timefmt.h"

namespace tolvex::log {
namespace {

// Lines go to standard error in batches: a writer thread collects what
// arrives within a short window and writes it with one call, so a busy
// server does not pay a system call (and a wake-up of whoever reads the
// pipe) per line. Lines stay in order; the process writes what is left at
// exit, and a writer that cannot keep up slows the loggers down instead of
// growing the buffer without end.
constexpr auto kWindow = std::chrono::milliseconds(10);
constexpr size_t kWriteNow = 64 << 10;
constexpr size_t kBufferMax = 4 << 20;

struct Writer {
  std::mutex mu;
  std::condition_variable cv;       // lines arrived, or a large buffer
  std::condition_variable drained;  // the buffer was handed to the write
  std::string buffer;
  bool started = false;
  std::mutex write_mu;  // one write at a time, in order

  // Under mu.
  void StartLocked() {
    if (started) return;
    started = true;
    std::thread([this] { Run(); }).detach();
    std::atexit([] { Get().FlushNow(); });
  }

  void Add(const std::string& line) {
    std::unique_lock lk(mu);
    StartLocked();
    drained.wait(lk, [&] { return buffer.size() < kBufferMax; });
    const bool was_empty = buffer.empty();
    buffer += line;
    if (was_empty || buffer.size() >= kWriteNow) cv.notify_one();
  }

  void Run() {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    std::string out;
    for (;;) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !buffer.empty(); });
        cv.wait_for(lk, kWindow, [&] { return buffer.size() >= kWriteNow; });
        out.swap(buffer);
        // Under write_mu before mu is left, so a flush at exit cannot
        // write later lines ahead of these.
        write_mu.lock();
      }
      drained.notify_all();
      WriteAll(out);
      write_mu.unlock();
      out.clear();
    }
  }

  void FlushNow() {
    std::string out;
    {
      std::lock_guard lk(mu);
      out.swap(buffer);
      write_mu.lock();
    }
    drained.notify_all();
    WriteAll(out);
    write_mu.unlock();
  }

  static void WriteAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  static Writer& Get() {
    static Writer* w = new Writer();  // never destroyed: used until exit
    return *w;
  }
};

std::mutex g_mu;
Sink g_sink;

}  // namespace

std::string Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Print(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
  Writer::Get().Add(line);
}

void Flush() { Writer::Get().FlushNow(); }

void SetSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

bool SinkSetForTesting() {
  std::lock_guard<std::mutex> lk(g_mu);
  return static_cast<bool>(g_sink);
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::optional<std::string> Repeats::Note(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++counted_;
    return std::nullopt;
  }
  std::string more;
  if (counted_ > 0) more = fmt::format(" ({} times in {})", counted_ + 1, FormatDuration(now - *last_));
  last_ = now;
  counted_ = 0;
  return more;
}

std::optional<std::string> Repeats::Due(Clock::time_point now, bool now_anyway) {
  if (counted_ == 0 || !last_ || (!now_anyway && now - *last_ < interval_)) return std::nullopt;
  std::string more =
      fmt::format(" ({} {} in {})", counted_, counted_ == 1 ? "time" : "times", FormatDuration(now - *last_));
  last_ = now;
  counted_ = 0;
  return more;
}

}  // namespace tolvex::log
