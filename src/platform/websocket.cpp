// WebSocket connections, framed here and read and written on the calling
// thread: Read blocks in recv (or waits in poll for a TLS record), Write sends
// the frame under the write lock and waits for the socket in poll only when
// its buffer is full, up to the write deadline. A relayed message therefore
// costs no thread hand-off. The TLS session, the server's accept and the
// client's dial are in the websocket_*.cpp files beside this one.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/core.h>
#include <openssl/rand.h>

#include "platform/websocket_internal.h"

namespace tolvex::ws {

namespace {

using namespace internal;

constexpr size_t kMaxMessage = 128 * 1024 * 1024;
constexpr Millis kCloseTimeout{5000};

std::string CloseCodeText(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

Error CloseError(int code, std::string_view text) {
  std::string s = fmt::format("websocket: connection closed: close {}", code);
  std::string name = CloseCodeText(code);
  if (!name.empty()) s += " (" + name + ")";
  if (!text.empty()) {
    s += ": ";
    s += text;
  }
  return Error::New(std::move(s));
}

// Codes a peer may send in a close frame.
bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
      i += 16;
      continue;
    }
#endif
    if (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if ((v & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned d = p[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

// XORs n bytes from src into dst with the masking key (key byte 0 first);
// src and dst may be the same.
void MaskCopy(char* dst, const char* src, size_t n, const unsigned char key[4]) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ key[i & 3]);
}

// Masking keys of one client connection: a splitmix64 sequence from a
// random seed.
class MaskKeys {
 public:
  MaskKeys() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&s_), sizeof s_) != 1) {
      s_ = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    }
  }
  uint32_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31));
  }

 private:
  uint64_t s_ = 0;
};

constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

// A WebSocket framed here over a TCP socket, plain (in blocking mode; writes
// wait in poll only when the socket's buffer is full) or through a TLS
// session (non-blocking).
class DirectConn final : public Conn {
 public:
  using Conn::Write;

  // `pending`: bytes already read past the handshake; `tls`: the session on
  // fd for wss://, none for a plain connection.
  DirectConn(int fd, bool client, std::string_view pending, std::unique_ptr<TLSSession> tls = nullptr)
      : fd_(fd), client_(client), tls_(std::move(tls)) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, tls_ ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
    rbuf_.resize(std::max(kReadChunk, pending.size()));
    std::memcpy(rbuf_.data(), pending.data(), pending.size());
    rend_ = pending.size();
  }

  // Takes the lock if it comes free within `limit`. A writer stuck on a
  // peer that does not read holds it for long: close and control frames give
  // up then. Polls try_lock rather than waiting in a timed lock, which race
  // detectors do not see taken (they would report every frame written under
  // it); the pause between tries is short next to the limit.
  static bool LockWithin(std::unique_lock<std::mutex>& lk, Millis limit) {
    const auto until = Clock::now() + limit;
    while (!lk.try_lock()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  }

  ~DirectConn() override {
    ::shutdown(fd_, SHUT_RDWR);
    tls_.reset();
    ::close(fd_);
  }

  Result<Message> Read() override {
    std::lock_guard<std::mutex> lk(read_mu_);
    return ReadLocked(std::nullopt);
  }

  Result<Message> ReadWithin(std::chrono::milliseconds limit) override {
    std::lock_guard<std::mutex> lk(read_mu_);
    return ReadLocked(Clock::now() + limit);
  }

  Error Write(MessageType type, std::string_view data) override {
    std::lock_guard<std::mutex> lk(write_mu_);
    if (write_err_) return write_err_;
    if (closing_.load() || close_sent_.load()) return Error::New("websocket: connection closed");
    return SendFrameLocked(type == MessageType::kText ? kOpText : kOpBinary, data, Millis{write_timeout_ms_.load()});
  }

  Error Ping(std::string payload) override {
    std::lock_guard<std::mutex> lk(write_mu_);
    if (write_err_) return write_err_;
    if (closing_.load() || close_sent_.load()) return Error::New("websocket: connection closed");
    if (payload.size() > 125) payload.resize(125);
    return SendFrameLocked(kOpPing, payload, Millis{write_timeout_ms_.load()});
  }

  void Close(int code, std::string reason) override {
    if (closing_.exchange(true)) return;
    std::unique_lock<std::mutex> lk(write_mu_, std::defer_lock);
    if (!LockWithin(lk, kCloseTimeout)) {
      // A writer is stuck on a peer that does not read: no close frame then.
      Shutdown();
      return;
    }
    if (!ValidCloseCode(code)) code = 1000;
    if (reason.size() > 123) reason.resize(123);
    bool sent = false;
    if (!write_err_ && !close_sent_.load()) {
      std::string payload;
      payload.push_back(static_cast<char>((code >> 8) & 0xFF));
      payload.push_back(static_cast<char>(code & 0xFF));
      payload += reason;
      sent = !SendFrameLocked(kOpClose, payload, kCloseTimeout);
      close_sent_ = true;
    }
    lk.unlock();
    if (sent) AwaitCloseAnswer(Clock::now() + kCloseTimeout);
    Shutdown();
  }

  void SetWriteTimeout(std::chrono::milliseconds t) override { write_timeout_ms_.store(t.count()); }
  void SetReadLimit(size_t bytes) override { read_limit_.store(bytes); }
  void SetMessageTimeout(std::chrono::milliseconds t) override { message_timeout_ms_.store(t.count()); }

  // Writes raw bytes (the handshake answer) within `timeout`.
  Error SendRaw(std::string_view bytes, Millis timeout, const char* what) {
    std::lock_guard<std::mutex> lk(write_mu_);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    int err = 0;
    switch (SendAll(&iov, 1, timeout, &err)) {
      case IO::kOK:
        return {};
      case IO::kTimeout:
        return Error::New(fmt::format("{}: i/o timeout", what));
      default:
        return Error::New(fmt::format("{}: {}", what, std::strerror(err)));
    }
  }

 private:
  static constexpr size_t kReadChunk = 8192;

  struct FrameHead {
    bool fin = false;
    uint8_t op = 0;
    bool masked = false;
    unsigned char key[4] = {0, 0, 0, 0};
    uint64_t len = 0;
  };

  void Shutdown() {
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // ---- writing (under write_mu_) -------------------------------------------

  IO SendAll(iovec* iov, int cnt, Millis timeout, int* err) {
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;
    while (cnt > 0) {
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = static_cast<size_t>(cnt);
      ssize_t w = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w >= 0) {
        auto left = static_cast<size_t>(w);
        while (cnt > 0 && left >= iov->iov_len) {
          left -= iov->iov_len;
          ++iov;
          --cnt;
        }
        if (cnt > 0) {
          iov->iov_base = static_cast<char*>(iov->iov_base) + left;
          iov->iov_len -= left;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *err = errno;
        return IO::kErrno;
      }
      int ms = PollMillis(deadline);
      if (ms == 0) return IO::kTimeout;
      pollfd pfd{fd_, POLLOUT, 0};
      int r = ::poll(&pfd, 1, ms);
      if (r == 0) return IO::kTimeout;
      // Errors and hang-ups show in the next sendmsg.
    }
    return IO::kOK;
  }

  Error SendFrameLocked(uint8_t op, std::string_view payload, Millis timeout) {
    unsigned char head[14];
    size_t h = 0;
    const size_t n = payload.size();
    const unsigned char mask_bit = client_ ? 0x80 : 0;
    head[h++] = static_cast<unsigned char>(0x80 | op);
    if (n < 126) {
      head[h++] = static_cast<unsigned char>(mask_bit | n);
    } else if (n <= 0xFFFF) {
      head[h++] = mask_bit | 126;
      head[h++] = static_cast<unsigned char>(n >> 8);
      head[h++] = static_cast<unsigned char>(n);
    } else {
      head[h++] = mask_bit | 127;
      for (int i = 7; i >= 0; --i) head[h++] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
    }
    iovec iov[2];
    iov[0] = {head, 0};
    iov[1] = {const_cast<char*>(payload.data()), n};
    if (client_) {
      uint32_t k = keys_.Next();
      std::memcpy(head + h, &k, 4);
      unsigned char key[4];
      std::memcpy(key, &k, 4);
      h += 4;
      wbuf_.resize(n);
      MaskCopy(wbuf_.data(), payload.data(), n, key);
      iov[1].iov_base = wbuf_.data();
    }
    iov[0].iov_len = h;
    int err = 0;
    IO r;
    if (tls_) {
      // One record for the frame: header and payload in one buffer.
      tbuf_.assign(reinterpret_cast<const char*>(head), h);
      tbuf_.append(static_cast<const char*>(iov[1].iov_base), n);
      std::optional<Clock::time_point> deadline;
      if (timeout.count() > 0) deadline = Clock::now() + timeout;
      r = tls_->Write(tbuf_.data(), tbuf_.size(), deadline, &err);
      if (tbuf_.capacity() > (1u << 20)) std::string().swap(tbuf_);
    } else {
      r = SendAll(iov, n ? 2 : 1, timeout, &err);
    }
    if (wbuf_.capacity() > (1u << 20)) std::string().swap(wbuf_);
    if (r == IO::kOK) return {};
    if (r == IO::kTimeout) {
      write_err_ = Error::New("websocket: write: i/o timeout");
      Shutdown();
    } else {
      write_err_ = Error::New(std::string("websocket: write: ") + std::strerror(err));
    }
    return write_err_;
  }

  // A control frame from the reader (pong, close answer, protocol failure).
  void SendControl(uint8_t op, std::string_view payload) {
    std::unique_lock<std::mutex> lk(write_mu_, std::defer_lock);
    if (!LockWithin(lk, kCloseTimeout)) return;
    if (write_err_ || close_sent_.load()) return;
    if (op == kOpClose) {
      close_sent_ = true;
    } else if (closing_.load()) {
      return;
    }
    Millis t{write_timeout_ms_.load()};
    SendFrameLocked(op, payload, t.count() > 0 ? t : kCloseTimeout);
  }

  // ---- reading (under read_mu_) --------------------------------------------

  // Receives into p (at most n bytes), waiting no longer than the deadline.
  IO Recv(char* p, size_t n, const std::optional<Clock::time_point>& deadline, size_t* got, int* err) {
    if (tls_) return tls_->Read(p, n, deadline, got, err);
    for (;;) {
      if (deadline) {
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, PollMillis(deadline));
        if (r == 0) return IO::kTimeout;
        if (r < 0 && errno == EINTR) continue;
      }
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return IO::kOK;
      }
      if (r == 0) return IO::kEOF;
      if (errno == EINTR) continue;
      if (errno == ECONNRESET || errno == EPIPE) return IO::kEOF;
      *err = errno;
      return IO::kErrno;
    }
  }

  // Makes at least `need` unread bytes available in rbuf_.
  IO Fill(size_t need, const std::optional<Clock::time_point>& deadline, int* err) {
    if (rend_ - rbeg_ >= need) return IO::kOK;
    if (rbeg_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
      rend_ -= rbeg_;
      rbeg_ = 0;
    }
    if (rbuf_.size() < need) rbuf_.resize(need);
    while (rend_ < need) {
      size_t got = 0;
      IO r = Recv(rbuf_.data() + rend_, rbuf_.size() - rend_, deadline, &got, err);
      if (r != IO::kOK) return r;
      rend_ += got;
    }
    return IO::kOK;
  }

  // Reads n payload bytes to dst: what is buffered first, a short rest through
  // the buffer (it may bring the next frame along), a long rest straight in.
  IO ReadPayload(char* dst, size_t n, const std::optional<Clock::time_point>& deadline, int* err) {
    size_t take = std::min(n, rend_ - rbeg_);
    std::memcpy(dst, rbuf_.data() + rbeg_, take);
    rbeg_ += take;
    size_t done = take;
    while (done < n) {
      size_t left = n - done;
      if (left < kReadChunk) {
        IO r = Fill(left, deadline, err);
        if (r != IO::kOK) return r;
        std::memcpy(dst + done, rbuf_.data() + rbeg_, left);
        rbeg_ += left;
        done = n;
      } else {
        size_t got = 0;
        IO r = Recv(dst + done, left, deadline, &got, err);
        if (r != IO::kOK) return r;
        done += got;
      }
    }
    return IO::kOK;
  }

  IO ReadHead(FrameHead* f, const std::optional<Clock::time_point>& deadline, int* err) {
    IO r = Fill(2, deadline, err);
    if (r != IO::kOK) return r;
    auto b0 = static_cast<unsigned char>(rbuf_[rbeg_]);
    auto b1 = static_cast<unsigned char>(rbuf_[rbeg_ + 1]);
    size_t len7 = b1 & 0x7F;
    size_t hlen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
    r = Fill(hlen, deadline, err);
    if (r != IO::kOK) return r;
    const auto* p = reinterpret_cast<const unsigned char*>(rbuf_.data() + rbeg_);
    f->fin = (b0 & 0x80) != 0;
    f->op = b0 & 0x0F;
    f->masked = (b1 & 0x80) != 0;
    rsv_ = (b0 & 0x70) != 0;
    size_t at = 2;
    if (len7 == 126) {
      f->len = (uint64_t{p[2]} << 8) | p[3];
      at = 4;
      short_len_ = f->len < 126;
    } else if (len7 == 127) {
      f->len = 0;
      for (int i = 0; i < 8; ++i) f->len = (f->len << 8) | p[2 + i];
      at = 10;
      short_len_ = f->len <= 0xFFFF || (f->len >> 63) != 0;
    } else {
      f->len = len7;
      short_len_ = false;
    }
    if (f->masked) std::memcpy(f->key, p + at, 4);
    rbeg_ += hlen;
    return IO::kOK;
  }

  Error SetReadErr(Error err) {
    {
      std::lock_guard<std::mutex> lk(state_mu_);
      read_err_ = err;
      read_done_ = true;
    }
    state_cv_.notify_all();
    return err;
  }

  Error FailIO(IO r, int err) {
    // Our own Close shut the socket down (or gave up waiting for the answer).
    if (closing_.load()) return SetReadErr(Error::New("websocket: connection closed"));
    if (r == IO::kEOF) return SetReadErr(CloseError(1006, "unexpected EOF"));
    if (r == IO::kTimeout) return SetReadErr(Error::New("websocket: read: i/o timeout"));
    return SetReadErr(Error::New(std::string("websocket: read: ") + std::strerror(err)));
  }

  // The peer broke the protocol: a close frame with `code`, then the end.
  Error FailProtocol(int code, std::string_view what) {
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xFF));
    payload.push_back(static_cast<char>(code & 0xFF));
    SendControl(kOpClose, payload);
    Shutdown();
    return SetReadErr(Error::New(fmt::format("websocket: read: {}", what)));
  }

  Error OnClose(std::string_view payload) {
    int code = 1005;
    std::string_view reason;
    if (payload.size() == 1) return FailProtocol(1002, "bad close frame");
    if (payload.size() >= 2) {
      code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      reason = payload.substr(2);
      if (!ValidCloseCode(code)) return FailProtocol(1002, "bad close code");
      if (!ValidUTF8(reason)) return FailProtocol(1007, "bad close reason");
    }
    // Answered with the same code unless this is the answer to ours.
    SendControl(kOpClose, payload.substr(0, payload.size() >= 2 ? 2 : 0));
    Shutdown();
    return SetReadErr(CloseError(code, reason));
  }

  Result<Message> ReadLocked(const std::optional<Clock::time_point>& deadline) {
    {
      std::lock_guard<std::mutex> lk(state_mu_);
      if (read_done_) return read_err_;
    }
    Message msg;
    bool in_message = false;
    // Once a frame has begun (its first byte is in), it and the rest of its
    // message arrive within the message time: a part-read head or message
    // holds the connection and its memory. Waiting for a message to begin
    // is bounded by `deadline` only.
    std::optional<Clock::time_point> within = deadline;
    int err = 0;
    char control[125];
    for (;;) {
      std::optional<Clock::time_point> frame_within = within;
      if (!in_message) {
        if (IO r = Fill(1, within, &err); r != IO::kOK) return FailIO(r, err);
        if (int64_t ms = message_timeout_ms_.load(); ms > 0) {
          auto until = Clock::now() + Millis{ms};
          if (!frame_within || until < *frame_within) frame_within = until;
        }
      }
      FrameHead f;
      if (IO r = ReadHead(&f, frame_within, &err); r != IO::kOK) return FailIO(r, err);
      if (rsv_) return FailProtocol(1002, "bad reserved bits");
      if (short_len_) return FailProtocol(1002, "bad frame length");
      if (f.masked == client_) return FailProtocol(1002, client_ ? "bad masked frame" : "bad unmasked frame");
      if (f.op >= 8) {
        if (f.op != kOpClose && f.op != kOpPing && f.op != kOpPong) return FailProtocol(1002, "bad opcode");
        if (!f.fin || f.len > 125) return FailProtocol(1002, "bad control frame");
        auto n = static_cast<size_t>(f.len);
        if (IO r = ReadPayload(control, n, frame_within, &err); r != IO::kOK) return FailIO(r, err);
        if (f.masked) MaskCopy(control, control, n, f.key);
        std::string_view payload(control, n);
        if (f.op == kOpPing) {
          SendControl(kOpPong, payload);
        } else if (f.op == kOpClose) {
          return OnClose(payload);
        }
        continue;
      }
      if (f.op != kOpCont && f.op != kOpText && f.op != kOpBinary) return FailProtocol(1002, "bad opcode");
      if ((f.op == kOpCont) != in_message) return FailProtocol(1002, "bad continuation");
      if (!in_message) {
        in_message = true;
        msg.type = f.op == kOpText ? MessageType::kText : MessageType::kBinary;
        within = frame_within;  // the message's time counts from its first byte
      }
      size_t have = msg.data.size();
      if (f.len > read_limit_.load() - std::min(have, read_limit_.load())) {
        return FailProtocol(1009, "message too big");
      }
      auto n = static_cast<size_t>(f.len);
      msg.data.resize(have + n);
      if (IO r = ReadPayload(msg.data.data() + have, n, within, &err); r != IO::kOK) return FailIO(r, err);
      if (f.masked) MaskCopy(msg.data.data() + have, msg.data.data() + have, n, f.key);
      if (!f.fin) continue;
      if (msg.type == MessageType::kText && !ValidUTF8(msg.data)) return FailProtocol(1007, "invalid UTF-8");
      return msg;
    }
  }

  // After our close frame: the peer's answer, taken by the running reader or,
  // when there is none (or it stops reading), read here.
  void AwaitCloseAnswer(Clock::time_point deadline) {
    for (;;) {
      std::unique_lock<std::mutex> rl(read_mu_, std::try_to_lock);
      if (rl.owns_lock()) {
        while (ReadLocked(deadline).ok()) {
        }
        return;
      }
      std::unique_lock<std::mutex> lk(state_mu_);
      auto slice = std::min(deadline, Clock::now() + Millis{20});
      if (state_cv_.wait_until(lk, slice, [&] { return read_done_; })) return;
      if (Clock::now() >= deadline) return;
    }
  }

  const int fd_;
  const bool client_;
  std::unique_ptr<TLSSession> tls_;

  std::mutex read_mu_;
  std::vector<char> rbuf_;
  size_t rbeg_ = 0, rend_ = 0;
  bool rsv_ = false, short_len_ = false;
  std::atomic<size_t> read_limit_{kMaxMessage};
  std::atomic<int64_t> message_timeout_ms_{0};

  std::mutex write_mu_;
  std::string wbuf_, tbuf_;
  MaskKeys keys_;
  Error write_err_;
  std::atomic<int64_t> write_timeout_ms_{0};

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  Error read_err_;
  bool read_done_ = false;

  std::atomic<bool> closing_{false};
  std::atomic<bool> close_sent_{false};
  std::atomic<bool> shut_{false};
};

}  // namespace

namespace internal {

std::unique_ptr<Conn> NewClientConn(int fd, std::string_view pending, std::unique_ptr<TLSSession> tls) {
  return std::make_unique<DirectConn>(fd, true, pending, std::move(tls));
}

Result<std::unique_ptr<Conn>> NewServerConn(int fd, std::string_view pending, std::string_view answer, Millis timeout) {
  auto conn = std::make_unique<DirectConn>(fd, false, pending);
  conn->SetMessageTimeout(kServerMessageTimeout);
  if (Error err = conn->SendRaw(answer, timeout, "websocket: handshake")) return err;
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace internal

int CloseCode(const Error& err) {
  if (!err) return 0;
  const std::string& m = err.message();
  constexpr std::string_view kMark = "websocket: connection closed: close ";
  size_t at = m.find(kMark);
  if (at == std::string::npos) return 0;
  int code = 0;
  for (size_t i = at + kMark.size(); i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) code = code * 10 + (m[i] - '0');
  return code;
}

}  // namespace tolvex::ws
