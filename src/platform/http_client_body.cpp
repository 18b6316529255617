// The body of a response as the caller reads it (CurlBody): lines or bytes
// taken from the transfer's bounded buffer, the transfer resumed once the
// reader has drained half of it, and closed early by aborting the transfer.
#include <algorithm>

#include "platform/http_client_internal.h"

namespace tolvex::http::client_internal {

// Searches line_buf_ for a line end and, finding none, moves all that has arrived there and
// searches again, so a line may span many arrivals.
bool CurlBody::ReadLine(std::string* line, size_t max_line) {
  line->clear();
  std::unique_lock<std::mutex> lk(t_->mu);
  if (closed_ || err_) return false;
  size_t scanned = line_off_;
  for (;;) {
    size_t nl = line_buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      // Without the first test an empty line would look at the byte before its own start, or
      // before the buffer.
      if (end > line_off_ && line_buf_[end - 1] == '\r') --end;
      if (end - line_off_ > max_line) {
        err_ = tolvex::Error::New("bufio.Scanner: token too long");
        return false;
      }
      line->assign(line_buf_, line_off_, end - line_off_);
      line_off_ = nl + 1;
      if (line_off_ == line_buf_.size()) {
        line_buf_.clear();
        line_off_ = 0;
      }
      return true;
    }
    scanned = line_buf_.size();
    // The extra byte leaves room for a "\r" still waiting for its "\n": with max_line 4, "abcd\r"
    // reads on and a sixth byte fails.
    if (line_buf_.size() - line_off_ > max_line + 1) {
      err_ = tolvex::Error::New("bufio.Scanner: token too long");
      return false;
    }
    if (t_->Unread() == 0 && !WaitLocked(lk)) {
      // End of body: a last line without its line end still counts.
      if (err_ || line_off_ == line_buf_.size()) return false;
      size_t end = line_buf_.size();
      if (line_buf_[end - 1] == '\r') --end;
      line->assign(line_buf_, line_off_, end - line_off_);
      line_buf_.clear();
      line_off_ = 0;
      return true;
    }
    // Take everything that arrived into the line buffer.
    if (line_off_ > 0) {
      line_buf_.erase(0, line_off_);
      // The search position moves with the erased front, so bytes already searched are not
      // searched again.
      scanned -= line_off_;
      line_off_ = 0;
    }
    line_buf_.append(t_->buf, t_->off, t_->Unread());
    t_->off = t_->buf.size();
    MaybeResumeLocked(lk);
  }
}

size_t CurlBody::Read(std::string* out, size_t n) {
  if (n == 0) return 0;
  std::unique_lock<std::mutex> lk(t_->mu);
  if (closed_ || err_) return 0;
  for (;;) {
    // Bytes left over by ReadLine arrived before those in the transfer's buffer, so they go out
    // first. Either source may give fewer than n.
    if (line_off_ < line_buf_.size()) {
      size_t k = std::min(n, line_buf_.size() - line_off_);
      out->append(line_buf_, line_off_, k);
      line_off_ += k;
      if (line_off_ == line_buf_.size()) {
        line_buf_.clear();
        line_off_ = 0;
      }
      return k;
    }
    if (t_->Unread() > 0) {
      size_t k = std::min(n, t_->Unread());
      out->append(t_->buf, t_->off, k);
      t_->off += k;
      MaybeResumeLocked(lk);
      return k;
    }
    if (!WaitLocked(lk)) return 0;
  }
}

tolvex::Error CurlBody::error() const {
  std::lock_guard<std::mutex> lk(t_->mu);
  return err_;
}

void CurlBody::Close() {
  bool post = false;
  {
    std::lock_guard<std::mutex> lk(t_->mu);
    if (closed_) return;
    closed_ = true;
    // Setting aborted here also keeps the context's callback from posting an abort of its own.
    if (!t_->finished) {
      t_->aborted = true;
      post = true;
    }
    t_->cv.notify_all();
  }
  // Called after the lock is released, as the registered callback takes the same mutex.
  ctx_.Unregister(cb_id_);
  if (post) Engine::Get().Post(Engine::kAbort, t_);
}

// The order of the checks matters: a done context wins over buffered bytes, and buffered bytes win
// over the transfer's end, so what arrived before a failure is still delivered before its error.
bool CurlBody::WaitLocked(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (closed_) return false;
    if (t_->ctx_done) {
      lk.unlock();
      tolvex::Error e = ctx_.Err();
      lk.lock();
      err_ = e ? e : ErrCanceled();
      return false;
    }
    if (t_->Unread() > 0) return true;
    if (t_->finished) {
      if (t_->result != CURLE_OK) err_ = BodyError(t_->result, t_->curl_message);
      return false;
    }
    t_->cv.wait(lk);
  }
}

// Posts at most one resume per pause; the worker clears both flags. At 200 KiB unread the transfer
// stays paused, at 128 KiB it resumes. The lock is dropped during the post, so the buffer may have
// changed on return.
void CurlBody::MaybeResumeLocked(std::unique_lock<std::mutex>& lk) {
  if (!t_->paused || t_->resume_posted || t_->Unread() > kBodyBufferCap / 2) return;
  t_->resume_posted = true;
  lk.unlock();
  Engine::Get().Post(Engine::kResume, t_);
  lk.lock();
}

}  // namespace tolvex::http::client_internal
