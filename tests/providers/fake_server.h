// A local HTTP server on 127.0.0.1:<any port> that records every request and
// answers with a scripted status, headers and body.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http.h"

namespace tolvex::providers::testing {

struct Captured {
  std::string method;
  std::string target;  // path and "?query"
  http::Headers headers;
  std::string body;
};

class FakeServer {
 public:
  FakeServer() : server_([this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); }) {
    if (auto err = server_.Listen("127.0.0.1:0")) throw std::runtime_error(err.message());
    server_.Start();
  }
  ~FakeServer() { server_.Stop(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  // The next answers (the last one repeats).
  void Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  // Answer with `first` then keep the connection open until the client goes.
  void ReplyAndHang(std::string first) {
    std::lock_guard lk(mu_);
    status_ = 200;
    body_ = std::move(first);
    hang_ = true;
  }

  std::vector<Captured> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  Captured Last() {
    std::lock_guard lk(mu_);
    return requests_.empty() ? Captured{} : requests_.back();
  }
  // Set once a hanging handler saw its client go away.
  bool WaitClientGone(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return client_gone_; });
  }

 private:
  void Handle(http::ResponseWriter& w, http::Request& r) {
    int status;
    std::string body;
    bool hang;
    std::vector<std::pair<std::string, std::string>> headers;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(Captured{r.method, r.RequestURI(), r.headers, r.body});
      status = status_;
      body = body_;
      hang = hang_;
      headers = headers_;
    }
    for (auto& [k, v] : headers) w.Header().Set(k, v);
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(status);
    w.Write(body);
    w.Flush();
    if (hang) {
      r.ctx.Wait();
      std::lock_guard lk(mu_);
      client_gone_ = true;
      cv_.notify_all();
    }
  }

  http::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::string body_ = "data: {}\n\n";
  bool hang_ = false;
  bool client_gone_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Captured> requests_;
};

}  // namespace tolvex::providers::testing
