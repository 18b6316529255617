// The scripted model as the request tests use it: every request is recorded
// and gets the same scripted status, headers and body (the last ones set).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "support/model_server.h"

namespace tolvex::providers::testing {

struct Captured {
  std::string method;
  std::string target;  // path and "?query"
  http::Headers headers;
  std::string body;
};

// The reply every request gets (made before the server that reads it).
struct RepeatedReply {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<test_support::Reply> reply =
      std::make_shared<test_support::Reply>(test_support::Reply::Raw(200, "data: {}\n\n"));
};

class FakeServer : private RepeatedReply, public test_support::ModelServer {
 public:
  FakeServer()
      : ModelServer([mu = RepeatedReply::mu, reply = RepeatedReply::reply](const test_support::ModelRequest&) {
          std::lock_guard lk(*mu);
          return *reply;
        }) {}

  // The next answers (the last one repeats).
  void Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = test_support::Reply::Raw(status, std::move(body), "text/event-stream");
    for (auto& [k, v] : headers) r.Header(std::move(k), std::move(v));
    Set(std::move(r));
  }
  // Answer with `first` then keep the connection open until the client goes.
  void ReplyAndHang(std::string first) { Set(std::move(test_support::Reply::Raw(200, std::move(first)).Hold())); }

  std::vector<Captured> Requests() {
    std::vector<Captured> out;
    for (const auto& r : ModelServer::Requests()) out.push_back(Captured{r.method, r.target, r.headers, r.raw});
    return out;
  }
  Captured Last() {
    auto all = Requests();
    return all.empty() ? Captured{} : all.back();
  }
  // Set once a hanging reply saw its client go away.
  bool WaitClientGone(std::chrono::milliseconds d) { return WaitCallerGone(d); }

 private:
  void Set(test_support::Reply r) {
    std::lock_guard lk(*RepeatedReply::mu);
    *RepeatedReply::reply = std::move(r);
  }
};

}  // namespace tolvex::providers::testing
