// What the files of the outbound HTTP client share: the record of one
// transfer (Transfer), which the worker thread (Engine,
// http_client_engine.cpp), the curl callbacks (http_client_transfer.cpp) and
// the body reader (CurlBody, http_client_body.cpp) share under its lock; and
// the set-up of a transfer's curl handle (Setup, http_client_transfer.cpp)
// for the requests of http_client.cpp. Not for use outside platform/.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_client.h"

namespace tolvex::http::client_internal {

constexpr size_t kBodyBufferCap = 256 * 1024;
constexpr long kMaxRedirects = 10;

// curl's global set-up, once per process.
void GlobalInit();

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
  static Engine& Get();
  void Post(int kind, std::shared_ptr<Transfer> t);

  enum { kStart = 0, kAbort = 1, kResume = 2 };

 private:
  struct Cmd {
    int kind;
    std::shared_ptr<Transfer> t;
  };

  Engine();
  void Finish(const std::shared_ptr<Transfer>& t, CURLcode rc);
  void Handle(Cmd& c);
  void Run();

  static constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<Cmd> cmds_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // worker only
};

// Text for a transfer that failed while its body was being read.
tolvex::Error BodyError(CURLcode rc, const std::string& curl_message);

class CurlBody : public ResponseBody {
 public:
  CurlBody(std::shared_ptr<Transfer> t, Context ctx, uint64_t cb_id)
      : t_(std::move(t)), ctx_(std::move(ctx)), cb_id_(cb_id) {}
  ~CurlBody() override { Close(); }

  bool ReadLine(std::string* line, size_t max_line) override;
  size_t Read(std::string* out, size_t n) override;
  tolvex::Error error() const override;
  void Close() override;

 private:
  // Waits for more bytes. False at the end of the body or on failure (err_
  // set when it was a failure).
  bool WaitLocked(std::unique_lock<std::mutex>& lk);
  void MaybeResumeLocked(std::unique_lock<std::mutex>& lk);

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

// Sets the transfer's easy handle up for the request (its options,
// callbacks and headers); an error names a header that cannot be sent.
tolvex::Error Setup(Transfer& t, const ClientRequest& req);

}  // namespace tolvex::http::client_internal
