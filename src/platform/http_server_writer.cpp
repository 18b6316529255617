/*
 * Turns what a handler writes into one HTTP response on a socket. Write holds small output in
 * pending_ until Push or Finish calls Commit, which fixes the framing and the header once; from
 * then on bytes go out through Send and SendAll, or straight from WriteWithin. A timeout or socket
 * error sets broken_ and a hijack sets hijacked_, and both stop later output. Finish must come
 * last, after the handler returns, since it sends what is still held back and decides whether the
 * connection can be reused.
 */
#include "platform/http_server_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/beast/core/string.hpp>
#include <fmt/core.h>

#include "platform/log.h"

namespace tolvex::http::internal {

namespace {

namespace beast = boost::beast;

// Bytes kept back before the response is committed: a handler that writes
// less and returns without flushing gets a Content-Length reply.
constexpr size_t kBufferBeforeCommit = 4096;

// Waits until fd can take bytes: 1 when it can, 0 when `wait` passed first,
// -1 on a failure of the socket.
int AwaitOut(int fd, Millis wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    // A negative timeout would make poll wait without end, so time already run out is clamped to
    // 0, which still tests the socket once.
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
    if (r > 0) return (p.revents & POLLOUT) ? 1 : -1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Formats the date at most once a second per thread. The cache is thread-local and so needs no
// lock; the reference shows the current text until the same thread's next call.
const std::string& CurrentDate() {
  thread_local int64_t sec = -1;
  thread_local std::string text;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != sec) {
    sec = now;
    text = FormatHTTPTime(now);
  }
  return text;
}

// Rejects bytes that can't stand in a header name, such as a colon, a space or a line break, which
// would let a name spill into its value or start another line.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' || c == '<' ||
        c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '{' || c == '}' ||
        c == '"')
      return false;
  }
  return true;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Looks for one item of a comma-separated list, ignoring case and surrounding blanks: "keep-alive,
// Close" holds "close", while "closed" doesn't.
bool HasToken(std::string_view value, std::string_view token) {
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view t = value.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (beast::iequals(t, token)) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

Sent SendAll(int fd, Millis timeout, std::initializer_list<std::string_view> pieces) {
  // Room for eight non-empty pieces; callers must not pass more. Push passes the most here, five.
  iovec iov[8];
  int n = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    iov[n].iov_base = const_cast<char*>(p.data());
    iov[n].iov_len = p.size();
    ++n;
  }
  int first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(n - first);
    // MSG_DONTWAIT leaves the waiting to AwaitOut and its timeout, and MSG_NOSIGNAL turns a closed
    // peer into an error instead of SIGPIPE.
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Sent::kFailed;
      // The timeout starts anew at each wait, so a slow client that keeps taking bytes isn't cut
      // off for the total time.
      int ready = AwaitOut(fd, timeout);
      if (ready == 0) return Sent::kTimedOut;
      if (ready < 0) return Sent::kFailed;
      continue;
    }
    // Skips what was sent. With pieces of 100 and 50 bytes and r = 120, the first is done and the
    // second goes on at its byte 20 with 30 left.
    size_t left = static_cast<size_t>(r);
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n && left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Sent::kAll;
}

void WriteSimpleError(int fd, Millis timeout, int status, std::string_view detail) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string body = detail.empty() ? text : fmt::format("{}: {}", text, detail);
  std::string resp =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text, body);
  SendAll(fd, timeout, {resp});
}

void ConnWriter::WriteHeader(int status) {
  if (hijacked_ || status_ != 0) return;
  if (status < 100 || status > 999) {
    log::Printf("http: invalid WriteHeader code {}", status);
    return;
  }
  if (status >= 100 && status <= 199 && status != 101) {
    // Informational: goes out at once, the final status comes later.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    AppendFields(&head);
    head += "\r\n";
    // After the commit an informational reply would land inside the body.
    if (!committed_) Send({head});
    return;
  }
  status_ = status;
}

bool ConnWriter::Write(std::string_view data) {
  if (hijacked_ || broken_) return false;
  if (status_ == 0) status_ = 200;
  if (!BodyAllowedForStatus(status_)) return false;
  if (data.empty()) return true;
  int64_t limit = committed_ ? content_length_ : DeclaredLength();
  // A piece that would pass the declared length is refused whole: with 8 of 10 bytes written, 3
  // more return false and none of them is sent.
  if (limit >= 0 && written_ + static_cast<int64_t>(data.size()) > limit) return false;
  written_ += static_cast<int64_t>(data.size());
  // HEAD sends no body but still counts it, so that Finish can give its length.
  if (head_) return true;
  // A piece that fills the buffer goes out from where it is, not copied.
  if (pending_.size() + data.size() >= kBufferBeforeCommit) return Push(false, data);
  pending_.append(data);
  return true;
}

int64_t ConnWriter::WriteWithin(std::string_view data, Millis wait) {
  if (hijacked_ || broken_) return -1;
  if (status_ == 0) status_ = 200;
  // Partial sends need a Content-Length: a chunk states its size up front, before it's known how
  // much the socket will take.
  if (!committed_ && DeclaredLength() < 0) return ResponseWriter::WriteWithin(data, wait);
  if (committed_ && (chunked_ || content_length_ < 0)) return ResponseWriter::WriteWithin(data, wait);
  if (!BodyAllowedForStatus(status_)) return -1;
  int64_t limit = committed_ ? content_length_ : DeclaredLength();
  if (written_ + static_cast<int64_t>(data.size()) > limit) return -1;
  if (head_) {
    written_ += static_cast<int64_t>(data.size());
    return static_cast<int64_t>(data.size());
  }
  // The header and what is kept back go first, whole.
  if (!committed_ || !pending_.empty()) {
    if (!Push(false)) return -1;
  }
  const auto until = std::chrono::steady_clock::now() + std::min(wait, write_timeout_);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      // Running out of time isn't an error here: the bytes taken so far are counted and returned,
      // and the caller can offer the rest again.
      if (left.count() <= 0) break;
      int ready = AwaitOut(fd_, left);
      if (ready == 0) break;
      if (ready > 0) continue;
    }
    broken_ = true;
    return -1;
  }
  written_ += static_cast<int64_t>(done);
  return static_cast<int64_t>(done);
}

bool ConnWriter::AwaitWritable() {
  if (hijacked_ || broken_) return false;
  int ready = AwaitOut(fd_, write_timeout_);
  if (ready > 0) return true;
  if (ready == 0) CutOff();
  broken_ = true;
  return false;
}

bool ConnWriter::Flush() {
  if (hijacked_) return false;
  if (status_ == 0) status_ = 200;
  if (!Push(false)) return false;
  return !broken_;
}

std::unique_ptr<HijackedConn> ConnWriter::Hijack() {
  if (hijacked_ || broken_) return nullptr;
  // Once the header is committed, body bytes still held back must reach the client before anything
  // the new owner sends.
  if (committed_) Push(false);
  if (broken_) return nullptr;
  hijacked_ = true;
  if (on_hijack_) on_hijack_();
  std::string rest = inbuf_->TakeBuffered();
  return std::make_unique<HijackedConn>(fd_, std::move(rest));
}

bool ConnWriter::Finish() {
  if (hijacked_) return false;
  if (status_ == 0) status_ = 200;
  if (!committed_) {
    Commit(true, pending_.size());
    std::string body;
    body.swap(pending_);
    Send({head_text_, body});
    head_text_.clear();
  } else if (chunked_) {
    // With nothing pending the size line is left out, since a zero-size chunk would end the body;
    // the closing "0" chunk follows either way.
    std::string size_line = pending_.empty() ? "" : fmt::format("{:x}\r\n", pending_.size());
    Send({size_line, pending_, pending_.empty() ? "" : "\r\n", "0\r\n\r\n"});
    pending_.clear();
  } else {
    if (!pending_.empty()) Send({pending_});
    pending_.clear();
  }
  if (content_length_ >= 0 && !head_ && BodyAllowedForStatus(status_) && written_ < content_length_) {
    close_after_ = true;  // the client waits for bytes that never come
  }
  return !close_after_ && !broken_;
}

// Returns -1 when the header is absent, holds anything but digits or exceeds 2^50. That cap is
// checked at each digit, so n can't overflow however long the text is.
int64_t ConnWriter::DeclaredLength() const {
  std::string v = headers_.Get("Content-Length");
  if (v.empty()) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
    if (n > (int64_t{1} << 50)) return -1;
  }
  return n;
}

void ConnWriter::AppendFields(std::string* out) const {
  for (const auto& [name, values] : headers_.All()) {
    if (!ValidFieldName(name)) continue;
    for (const auto& v : values) {
      out->append(name);
      out->append(": ");
      // Line breaks in a value become spaces, so that the value can't end its line early.
      for (char c : v) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
      out->append("\r\n");
    }
  }
}

void ConnWriter::Commit(bool final, size_t body_size) {
  committed_ = true;
  bool body_ok = BodyAllowedForStatus(status_);
  // The framing is decided here, so a Transfer-Encoding set by the handler is dropped.
  headers_.Del("Transfer-Encoding");
  if (!body_ok) {
    headers_.Del("Content-Length");
  } else {
    content_length_ = DeclaredLength();
    if (content_length_ < 0) {
      headers_.Del("Content-Length");
      if (final) {
        // A HEAD handler that wrote nothing gets no Content-Length, as 0 might not be the length
        // GET would give.
        if (!head_ || written_ > 0) {
          content_length_ = head_ ? written_ : static_cast<int64_t>(body_size);
          headers_.Set("Content-Length", std::to_string(content_length_));
        }
      } else if (head_) {
        // No body goes out for HEAD; the length stays unknown.
      } else if (!http10_) {
        chunked_ = true;
      } else {
        close_after_ = true;  // HTTP/1.0: the end of the body is the end of the connection
      }
    }
    if (!headers_.Has("Content-Type") && written_ > 0) {
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
    }
  }
  if (HasToken(headers_.Get("Connection"), "close")) close_after_ = true;
  if (close_after_) {
    headers_.Set("Connection", "close");
  } else if (keep_alive_requested_) {
    headers_.Set("Connection", "keep-alive");
  }
  if (!headers_.Has("Date")) headers_.Set("Date", CurrentDate());

  head_text_ = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  AppendFields(&head_text_);
  if (chunked_) head_text_ += "Transfer-Encoding: chunked\r\n";
  head_text_ += "\r\n";
}

bool ConnWriter::Push(bool final, std::string_view more) {
  if (broken_) return false;
  std::string head;
  if (!committed_) {
    Commit(final, pending_.size() + more.size());
    head.swap(head_text_);
  }
  bool ok;
  // Nothing but the header may go out here. An empty chunk in particular would end a chunked body.
  if ((pending_.empty() && more.empty()) || head_ || !BodyAllowedForStatus(status_)) {
    ok = head.empty() || Send({head});
  } else if (chunked_) {
    // Both parts form one chunk with its size in hex: 3000 bytes pending and 2000 more give
    // "1388".
    std::string size_line = fmt::format("{:x}\r\n", pending_.size() + more.size());
    ok = Send({head, size_line, pending_, more, "\r\n"});
  } else {
    ok = Send({head, pending_, more});
  }
  pending_.clear();
  return ok;
}

bool ConnWriter::Send(std::initializer_list<std::string_view> pieces) {
  if (broken_) return false;
  Sent r = SendAll(fd_, write_timeout_, pieces);
  if (r == Sent::kAll) return true;
  if (r == Sent::kTimedOut) CutOff();
  broken_ = true;
  return false;
}

// Shuts the socket down without closing fd_, so the number stays valid for whoever still holds it.
void ConnWriter::CutOff() {
  const int64_t ms = write_timeout_.count();
  log::Printf("http: {} took no bytes for {}: connection closed", internal::PeerAddress(fd_),
              ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms));
  ::shutdown(fd_, SHUT_RDWR);
  cancel_();
}

}  // namespace tolvex::http::internal
