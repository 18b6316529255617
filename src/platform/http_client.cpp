// Outbound HTTP over libcurl. (Over 700 lines: the engine thread, its curl
// callbacks and the body reader share the Transfer record and its locking.)
//
// Every transfer runs on one process-wide curl multi handle driven by a single
// worker thread, so connections are pooled and reused across calls (HTTP/1.1
// keep-alive, HTTP/2 multiplexing). Callers never touch a curl handle: they
// post commands (start, abort, resume) to the worker and wait on the
// transfer's own condition variable.
//
// Body bytes pass through a bounded buffer per transfer. When the reader
// falls behind, curl's write callback pauses the transfer
// (CURL_WRITEFUNC_PAUSE) and the reader resumes it once it has drained half
// of the buffer, so memory stays bounded whatever the body size.
#include "platform/http_client.h"
#include "platform/http_upload.h"

#include <pthread.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/http_internal.h"
#include "platform/netaddr.h"

namespace tolvex::http {

namespace {

constexpr size_t kBodyBufferCap = 256 * 1024;
constexpr long kMaxRedirects = 10;

std::mutex g_ca_mu;
std::string g_extra_ca_file;

std::string ExtraCAFile() {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  return g_extra_ca_file;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "POST" -> "Post", as the operation of a request error.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string s = Lower(method);
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The URL as it may appear in an error text: a password in the user info
// and the values of query parameters that look like credentials (API keys
// travel in query strings for some services) are masked, since error texts
// end up in the log.
std::string RedactURL(const std::string& url) {
  std::string out = url;
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t host_start = scheme + 3;
    size_t host_end = out.find_first_of("/?#", host_start);
    if (host_end == std::string::npos) host_end = out.size();
    size_t at = out.rfind('@', host_end);
    if (at != std::string::npos && at >= host_start) {
      size_t colon = out.find(':', host_start);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, "xxxxx");
      }
    }
  }
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t frag = out.find('#', q);
  std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string rebuilt;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + pos, amp - pos);
    if (!rebuilt.empty() || pos > 0) rebuilt += '&';
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && internal::LooksSecret(part.substr(0, eq))) {
      rebuilt.append(part.substr(0, eq + 1));
      rebuilt += "REDACTED";
    } else {
      rebuilt.append(part);
    }
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + rebuilt + (frag == std::string::npos ? "" : out.substr(frag));
}

bool BadHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer : std::enable_shared_from_this<Transfer> {
  // Fixed at creation; the easy handle and the request data belong to the
  // worker once the transfer is started.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string method;
  std::string url;
  std::string body;
  // A body sent through OnRead and given back once all of it was read
  // (only the worker touches these).
  bool release_body = false;
  size_t body_sent = 0;
  bool body_released = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Public addresses only: the address checked before the transfer, which
  // the connection is pinned to, and whether a socket was refused.
  bool public_only = false;
  std::string connect_to;
  curl_slist* connect_to_list = nullptr;
  bool refused = false;  // guarded by mu

  std::mutex mu;
  std::condition_variable cv;
  // Response head being parsed (a transfer may see several: 1xx, redirects).
  int pending_status = 0;
  Headers pending_headers;
  bool headers_done = false;
  int status = 0;
  Headers headers;
  // Body bytes not yet read: buf[off...].
  std::string buf;
  size_t off = 0;
  bool body_seen = false;
  bool paused = false;
  bool resume_posted = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  long os_errno = 0;
  std::string curl_message;
  // Stop requested by the reader (Close) or by the context.
  bool aborted = false;
  bool ctx_done = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to_list) curl_slist_free_all(connect_to_list);
  }

  size_t Unread() const { return buf.size() - off; }

  void PublishLocked() {
    if (headers_done) return;
    headers_done = true;
    status = pending_status;
    headers = std::move(pending_headers);
    pending_headers = Headers();
    cv.notify_all();
  }
};

class Engine {
 public:
  static Engine& Get() {
    static Engine* e = new Engine();  // lives for the whole process
    return *e;
  }

  void Post(int kind, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      cmds_.push_back(Cmd{kind, std::move(t)});
    }
    curl_multi_wakeup(multi_);
  }

  enum { kStart = 0, kAbort = 1, kResume = 2 };

 private:
  struct Cmd {
    int kind;
    std::shared_ptr<Transfer> t;
  };

  Engine() {
    GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    std::thread([this] { Run(); }).detach();
  }

  void Finish(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    long oserr = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &oserr);
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    std::lock_guard<std::mutex> lk(t->mu);
    t->finished = true;
    t->result = rc;
    t->os_errno = oserr;
    t->curl_message = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc));
    while (!t->curl_message.empty() && (t->curl_message.back() == '\n' || t->curl_message.back() == ' ')) {
      t->curl_message.pop_back();
    }
    if (rc == CURLE_OK) t->PublishLocked();
    t->cv.notify_all();
  }

  void Handle(Cmd& c) {
    auto& t = c.t;
    switch (c.kind) {
      case kStart: {
        bool aborted;
        {
          std::lock_guard<std::mutex> lk(t->mu);
          aborted = t->aborted;
        }
        if (aborted || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          active_[t->easy] = t;
          Finish(t, CURLE_ABORTED_BY_CALLBACK);
          return;
        }
        active_[t->easy] = t;
        break;
      }
      case kAbort:
        if (t->easy && active_.count(t->easy)) Finish(t, CURLE_ABORTED_BY_CALLBACK);
        break;
      case kResume:
        if (t->easy && active_.count(t->easy)) {
          {
            std::lock_guard<std::mutex> lk(t->mu);
            t->paused = false;
            t->resume_posted = false;
          }
          // May call the write callback at once; no lock is held here.
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        break;
    }
  }

  void Run() {
    ::pthread_setname_np(::pthread_self(), "http-client");
    for (;;) {
      std::deque<Cmd> cmds;
      {
        std::lock_guard<std::mutex> lk(mu_);
        cmds.swap(cmds_);
      }
      for (auto& c : cmds) Handle(c);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        Finish(t, msg->data.result);
      }
      // With no transfer the thread sleeps until Post wakes it; with some,
      // libcurl's own timers cut the wait short as they need.
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kIdleWaitMs : 1000, nullptr);
    }
  }

  static constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<Cmd> cmds_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // worker only
};

// --- curl callbacks (worker thread) ---

// The body of a transfer that gives it back once sent, read by curl.
size_t OnRead(char* buffer, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->body_released) return 0;
  const size_t take = std::min(size * n, t->body.size() - t->body_sent);
  std::memcpy(buffer, t->body.data() + t->body_sent, take);
  t->body_sent += take;
  if (t->body_sent == t->body.size()) {
    std::string().swap(t->body);
    t->body_released = true;
  }
  return take;
}

// Sending the body again (after a redirect, or on a new connection) works
// only while it is still held.
int OnSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->body_released || origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard<std::mutex> lk(t->mu);
  if (t->aborted) return 0;
  if (t->headers_done) return len;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending_status = 0;
    t->pending_headers = Headers();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->pending_status = code;
    }
    return len;
  }
  if (line.empty()) {
    int code = t->pending_status;
    if (code >= 100 && code < 200) return len;  // interim response
    // A redirect with a target is followed by curl: its head is not ours.
    // Guarded transfers follow redirects themselves and get every head.
    if (!t->public_only && code >= 300 && code < 400 && !t->pending_headers.Get("Location").empty()) return len;
    t->PublishLocked();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->pending_headers.Add(name, std::string(value));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::lock_guard<std::mutex> lk(t->mu);
  if (t->aborted) return len == 0 ? 1 : 0;  // anything but len fails the transfer
  t->PublishLocked();
  if (len == 0) return 0;
  if (t->Unread() > 0 && t->Unread() + len > kBodyBufferCap) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->off > 0 && (t->off >= t->buf.size() / 2 || t->buf.size() + len > kBodyBufferCap)) {
    t->buf.erase(0, t->off);
    t->off = 0;
  }
  t->buf.append(data, len);
  t->body_seen = true;
  t->cv.notify_all();
  return len;
}

// Guarded transfers: every socket curl opens, and the connection a request
// is about to be sent on, must lead to a public address.
curl_socket_t OnOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  auto ip = net::IPAddress::FromSockaddr(&addr->addr);
  if (!ip || !net::IsPublic(*ip)) {
    std::lock_guard<std::mutex> lk(t->mu);
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int OnPrereq(void* ud, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  auto ip = net::IPAddress::Parse(primary_ip ? primary_ip : "");
  if (!ip || !net::IsPublic(*ip)) {
    std::lock_guard<std::mutex> lk(t->mu);
    t->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// --- error texts ---

tolvex::Error RequestError(const Transfer& t, const std::string& detail) {
  return tolvex::Error::New(OpName(t.method) + " \"" + RedactURL(t.url) + "\": " + detail);
}

// Text for a transfer that failed before its response head arrived.
std::string FailureDetail(CURLcode rc, long os_errno, const std::string& curl_message) {
  std::string msg = LowerFirst(curl_message);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0 && os_errno != ECONNREFUSED) {
        return "dial tcp: connect: " + Lower(std::strerror(static_cast<int>(os_errno))) +
               " (connection refused or unreachable: " + msg + ")";
      }
      return "dial tcp: connect: connection refused (" + msg + ")";
    case CURLE_OPERATION_TIMEDOUT:
      return "request timeout: " + msg;
    case CURLE_GOT_NOTHING:
      return "EOF (" + msg + ")";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF (" + msg + ")";
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    default:
      return msg;
  }
}

// Text for a transfer that failed while its body was being read.
tolvex::Error BodyError(CURLcode rc, const std::string& curl_message) {
  std::string msg = LowerFirst(curl_message);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return tolvex::Error::New("request timeout while reading body: " + msg);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return tolvex::Error::New("unexpected EOF (" + msg + ")");
    default:
      return tolvex::Error::New(msg);
  }
}

class CurlBody : public ResponseBody {
 public:
  CurlBody(std::shared_ptr<Transfer> t, Context ctx, uint64_t cb_id)
      : t_(std::move(t)), ctx_(std::move(ctx)), cb_id_(cb_id) {}
  ~CurlBody() override { Close(); }

  bool ReadLine(std::string* line, size_t max_line) override {
    line->clear();
    std::unique_lock<std::mutex> lk(t_->mu);
    if (closed_ || err_) return false;
    size_t scanned = line_off_;
    for (;;) {
      size_t nl = line_buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        size_t end = nl;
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
        scanned -= line_off_;
        line_off_ = 0;
      }
      line_buf_.append(t_->buf, t_->off, t_->Unread());
      t_->off = t_->buf.size();
      MaybeResumeLocked(lk);
    }
  }

  size_t Read(std::string* out, size_t n) override {
    if (n == 0) return 0;
    std::unique_lock<std::mutex> lk(t_->mu);
    if (closed_ || err_) return 0;
    for (;;) {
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

  tolvex::Error error() const override {
    std::lock_guard<std::mutex> lk(t_->mu);
    return err_;
  }

  void Close() override {
    bool post = false;
    {
      std::lock_guard<std::mutex> lk(t_->mu);
      if (closed_) return;
      closed_ = true;
      if (!t_->finished) {
        t_->aborted = true;
        post = true;
      }
      t_->cv.notify_all();
    }
    ctx_.Unregister(cb_id_);
    if (post) Engine::Get().Post(Engine::kAbort, t_);
  }

 private:
  // Waits for more bytes. False at the end of the body or on failure (err_
  // set when it was a failure).
  bool WaitLocked(std::unique_lock<std::mutex>& lk) {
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

  void MaybeResumeLocked(std::unique_lock<std::mutex>& lk) {
    if (!t_->paused || t_->resume_posted || t_->Unread() > kBodyBufferCap / 2) return;
    t_->resume_posted = true;
    lk.unlock();
    Engine::Get().Post(Engine::kResume, t_);
    lk.lock();
  }

  std::shared_ptr<Transfer> t_;
  Context ctx_;
  uint64_t cb_id_;
  bool closed_ = false;  // guarded by t_->mu
  tolvex::Error err_;    // guarded by t_->mu
  // Bytes taken from the transfer by ReadLine and not yet returned:
  // line_buf_[line_off_...]. Guarded by t_->mu.
  std::string line_buf_;
  size_t line_off_ = 0;
};

tolvex::Error Setup(Transfer& t, const ClientRequest& req) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Aborting a transfer during name resolution must not make the worker wait
  // for the resolver thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = ExtraCAFile();
  if (!ca.empty()) {
    // The extra bundle replaces the default file; the system directory
    // stays trusted.
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (t.public_only) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    t.connect_to_list = curl_slist_append(nullptr, t.connect_to.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to_list);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }

  const std::string& m = t.method;
  bool send_body = !t.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body && t.release_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (send_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& h) { list = curl_slist_append(list, h.c_str()); };
  for (const auto& [name, values] : req.headers.All()) {
    if (BadHeaderText(name) || name.empty() || name.find(':') != std::string::npos) {
      if (list) curl_slist_free_all(list);
      return tolvex::Error::New("net/http: invalid header field name \"" + name + "\"");
    }
    for (const auto& v : values) {
      if (BadHeaderText(v)) {
        if (list) curl_slist_free_all(list);
        return tolvex::Error::New("net/http: invalid header field value for \"" + name + "\"");
      }
      // "Name;" is curl's way to send a header with an empty value.
      add(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  if (!req.headers.Has("Expect")) add("Expect:");
  if (send_body && !req.headers.Has("Content-Type")) add("Content-Type:");
  if (!req.headers.Has("User-Agent")) add("User-Agent: Go-http-client/1.1");
  t.header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return tolvex::Error();
}

}  // namespace

Result<std::string> ClientResponse::ReadAll(size_t cap) {
  if (!body) return std::string();
  std::string out;
  for (;;) {
    size_t want = std::min<size_t>(64 * 1024, cap + 1 - std::min(out.size(), cap));
    size_t got = body->Read(&out, want == 0 ? 1 : want);
    if (got == 0) break;
    if (out.size() > cap) {
      body->Close();
      return tolvex::Error::New("response body too large");
    }
  }
  tolvex::Error err = body->error();
  body->Close();
  if (err) return err;
  return out;
}

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsHTTPURL(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (AsciiLower(url[i]) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

namespace {

tolvex::Error Refusal(const Transfer& t) {
  return tolvex::Error::WithCause(
      OpName(t.method) + " \"" + RedactURL(t.url) + "\": " + net::ErrNotPublicAddress().message(),
      net::ErrNotPublicAddress());
}

// Host and port of a URL as curl reads it (port defaulted by scheme).
bool HostAndPort(const std::string& url, std::string* host, std::string* port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* h = nullptr;
  char* p = nullptr;
  unsigned host_flags = 0;
#ifdef CURLU_PUNYCODE
  host_flags = CURLU_PUNYCODE;
#endif
  ok = ok && curl_url_get(u, CURLUPART_HOST, &h, host_flags) == CURLUE_OK;
  ok = ok && curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *host = h;
    *port = p;
  }
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(u);
  return ok && !host->empty();
}

// Looks the transfer's host up once, refuses it unless every address is
// public, and pins the connection to the first address.
tolvex::Error PinPublicAddress(const Context& ctx, Transfer& t, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!HostAndPort(t.url, &host, &port)) return RequestError(t, "malformed URL");
  auto addrs = net::ResolvePublic(ctx, host, timeout.count() > 0 ? timeout : std::chrono::milliseconds(30000));
  if (!addrs.ok()) {
    if (addrs.error().Is(net::ErrNotPublicAddress())) return Refusal(t);
    if (tolvex::Error ce = ctx.Err()) {
      return tolvex::Error::WithCause(OpName(t.method) + " \"" + RedactURL(t.url) + "\": " + ce.message(), ce);
    }
    return RequestError(t, "dial tcp: " + addrs.error().message());
  }
  const net::IPAddress& a = addrs->front();
  // An empty host and port match whatever the URL names.
  t.connect_to = "::" + (a.v6 ? "[" + a.ToString() + "]" : a.ToString()) + ":" + port;
  return tolvex::Error();
}

// The request with `body` in place of its own (a copy of it, or the body
// moved out of a request handed over). One transfer: a guarded request's
// redirects are followed by DoWithBody.
Result<ClientResponse> DoOnce(const Context& ctx, const ClientRequest& req, std::string body,
                              bool release_body = false) {
  GlobalInit();
  auto t = std::make_shared<Transfer>();
  t->method = req.method.empty() ? "GET" : req.method;
  t->url = req.url;
  t->body = std::move(body);
  t->release_body = release_body;
  if (tolvex::Error ce = ctx.Err())
    return tolvex::Error::WithCause(OpName(t->method) + " \"" + RedactURL(t->url) + "\": " + ce.message(), ce);
  if (!IsHTTPURL(t->url)) {
    size_t colon = t->url.find("://");
    if (colon == std::string::npos) {
      return RequestError(*t, "unsupported protocol scheme \"\"");
    }
    return RequestError(*t, "unsupported protocol scheme \"" + t->url.substr(0, colon) + "\"");
  }
  // The scheme in lower case (it is case-insensitive), for every check below.
  for (size_t i = 0; t->url[i] != ':'; ++i) t->url[i] = AsciiLower(t->url[i]);
  if (req.public_only) {
    t->public_only = true;
    if (tolvex::Error e = PinPublicAddress(ctx, *t, req.timeout)) return e;
  }
  t->easy = curl_easy_init();
  if (!t->easy) return RequestError(*t, "cannot create transfer");
  if (tolvex::Error e = Setup(*t, req)) return RequestError(*t, e.message());

  std::weak_ptr<Transfer> weak = t;
  uint64_t cb = ctx.OnDone([weak] {
    auto tr = weak.lock();
    if (!tr) return;
    bool post = false;
    {
      std::lock_guard<std::mutex> lk(tr->mu);
      tr->ctx_done = true;
      if (!tr->finished && !tr->aborted) {
        tr->aborted = true;
        post = true;
      }
      tr->cv.notify_all();
    }
    if (post) Engine::Get().Post(Engine::kAbort, tr);
  });
  Engine::Get().Post(Engine::kStart, t);

  std::unique_lock<std::mutex> lk(t->mu);
  t->cv.wait(lk, [&] { return t->headers_done || t->finished || t->ctx_done; });
  if (t->ctx_done && !t->headers_done) {
    lk.unlock();
    ctx.Unregister(cb);
    tolvex::Error ce = ctx.Err();
    if (!ce) ce = ErrCanceled();
    return tolvex::Error::WithCause(OpName(t->method) + " \"" + RedactURL(t->url) + "\": " + ce.message(), ce);
  }
  if (!t->headers_done) {
    if (t->refused) {
      lk.unlock();
      ctx.Unregister(cb);
      return Refusal(*t);
    }
    CURLcode rc = t->result;
    long oserr = t->os_errno;
    std::string msg = t->curl_message;
    lk.unlock();
    ctx.Unregister(cb);
    return RequestError(*t, FailureDetail(rc, oserr, msg));
  }
  ClientResponse resp;
  resp.status = t->status;
  resp.headers = t->headers;
  lk.unlock();
  resp.body = std::make_unique<CurlBody>(t, ctx, cb);
  return resp;
}

// The target of a redirect, resolved against the URL that answered it; ""
// when it is no http(s) URL.
std::string RedirectTarget(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  if (!IsHTTPURL(out)) return "";
  return out;
}

Result<ClientResponse> DoWithBody(const Context& ctx, const ClientRequest& req, std::string body) {
  if (!req.public_only) return DoOnce(ctx, req, std::move(body));
  // Each hop is a guarded transfer of its own, so every target is looked up
  // and checked before anything is sent to it.
  ClientRequest hop = req;
  hop.body.clear();
  std::string hop_body = std::move(body);
  // The client's time-out covers all hops together.
  const auto started = Clock::now();
  for (long redirects = 0;; ++redirects) {
    if (req.timeout.count() > 0) {
      auto left = req.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      hop.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto resp = DoOnce(ctx, hop, hop_body);
    if (!resp.ok()) return resp;
    const int code = resp->status;
    const std::string location = resp->headers.Get("Location");
    if (code < 300 || code >= 400 || location.empty() ||
        (code != 301 && code != 302 && code != 303 && code != 307 && code != 308)) {
      return resp;
    }
    if (resp->body) resp->body->Close();
    const std::string method = hop.method.empty() ? "GET" : hop.method;
    if (redirects >= kMaxRedirects) {
      return tolvex::Error::New(OpName(method) + " \"" + RedactURL(hop.url) + "\": stopped after 10 redirects");
    }
    std::string next = RedirectTarget(hop.url, location);
    if (next.empty()) {
      return tolvex::Error::New(OpName(method) + " \"" + RedactURL(hop.url) + "\": unsupported redirect target");
    }
    std::string from_host, to_host, port;
    HostAndPort(hop.url, &from_host, &port);
    HostAndPort(next, &to_host, &port);
    if (code == 303 ? method != "HEAD" : ((code == 301 || code == 302) && method == "POST")) {
      hop.method = "GET";
      hop_body.clear();
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    if (from_host != to_host) {
      hop.headers.Del("Authorization");
      hop.headers.Del("Cookie");
    }
    hop.url = std::move(next);
  }
}

Result<SimpleResponse> ReadWhole(Result<ClientResponse> r, size_t cap) {
  if (!r.ok()) return r.error();
  SimpleResponse out;
  out.status = r->status;
  out.headers = r->headers;
  auto body = r->ReadAll(cap);
  if (!body.ok()) return body.error();
  out.body = std::move(*body);
  return out;
}

}  // namespace

bool internal::LooksSecret(std::string_view name) {
  std::string n = Lower(name);
  for (const char* w : {"key", "token", "secret", "password", "passwd", "auth", "sig", "credential"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) { return DoWithBody(ctx, req, req.body); }

Result<ClientResponse> Do(const Context& ctx, ClientRequest&& req) {
  return DoWithBody(ctx, req, std::move(req.body));  // DoWithBody reads everything but req.body
}

Result<ClientResponse> DoReleasingBody(const Context& ctx, ClientRequest&& req) {
  // A guarded request follows its redirects itself, each with the body.
  if (req.public_only) return Do(ctx, std::move(req));
  std::string body = std::move(req.body);
  return DoOnce(ctx, req, std::move(body), /*release_body=*/true);
}

Result<SimpleResponse> Fetch(const Context& ctx, const ClientRequest& req, size_t cap) {
  return ReadWhole(Do(ctx, req), cap);
}

Result<SimpleResponse> Fetch(const Context& ctx, ClientRequest&& req, size_t cap) {
  return ReadWhole(Do(ctx, std::move(req)), cap);
}

void SetExtraCAFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  g_extra_ca_file = path;
}

}  // namespace tolvex::http
