/*
 * Sends HTTP posts to the server's own chat endpoint, either for a caller that waits or on a
 * background thread. They all start from OwnChatRequest, so the method, content type and API key
 * are set in one place. The background road keeps its threads in two lists under one mutex: a
 * thread begins in the running list, moves its own handle to the done list when its delivery ends,
 * and is joined by a later StartDelivery or by WaitForPostChatAsync.
 */
#include "services/self_call.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::services {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

http::ClientRequest OwnChatRequest(const std::string& body, std::chrono::milliseconds timeout) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = OwnChatURL();
  req.body = body;
  req.timeout = timeout;
  req.headers.Set("Content-Type", "application/json");
  // Read from the environment at each request; an unset and an empty key both leave the header
  // out.
  std::string key = Env("AGENT_API_KEY");
  if (!key.empty()) req.headers.Set("X-API-Key", key);
  return req;
}

Result<http::SimpleResponse> PostToOwnChat(const Context& ctx, const std::string& body,
                                           std::chrono::milliseconds timeout) {
  return http::Fetch(ctx, OwnChatRequest(body, timeout), 32 * 1024 * 1024);
}

namespace {

class Caller : public ChatSelfCaller {
 public:
  explicit Caller(std::string url) : url_(std::move(url)) {}
  Result<http::ClientResponse> PostChat(const Context& ctx, const std::string& body, bool stream,
                                        std::chrono::milliseconds timeout) override {
    http::ClientRequest req = OwnChatRequest(body, timeout);
    // An empty url_ keeps the address that OwnChatRequest worked out for this call.
    if (!url_.empty()) req.url = url_;
    if (stream) req.headers.Set("Accept", "text/event-stream");
    return http::Do(ctx, req);
  }

 private:
  std::string url_;
};

}  // namespace

std::shared_ptr<ChatSelfCaller> NewLoopbackChatCaller() { return std::make_shared<Caller>(""); }
std::shared_ptr<ChatSelfCaller> NewChatCallerForURL(std::string url) {
  return std::make_shared<Caller>(std::move(url));
}

namespace {

// The self-calls under way, owned so they can be waited for and joined.
// Never destroyed: a process that ends without waiting is not held up.
struct Deliveries {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> running;
  std::list<std::thread> done;

  // Called with lk held and returns with it held. The finished threads are swapped out first, so
  // the joins run unlocked and other deliveries can start or finish meanwhile.
  void Reap(std::unique_lock<std::mutex>& lk) {
    std::list<std::thread> finished;
    finished.swap(done);
    lk.unlock();
    for (auto& t : finished) t.join();
    lk.lock();
  }
};

Deliveries& GetDeliveries() {
  static Deliveries* d = new Deliveries;
  return *d;
}

void StartDelivery(std::function<void()> fn) {
  Deliveries& d = GetDeliveries();
  std::unique_lock<std::mutex> lk(d.mu);
  d.Reap(lk);
  // The list node is made before the thread, which needs an iterator to its own entry. The lock is
  // held until the handle is assigned, so even an instant delivery cannot splice the node too
  // early.
  d.running.emplace_back();
  auto it = std::prev(d.running.end());
  *it = std::thread([&d, it, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log::Print("📬 PostChatAsync: delivery failed");
    }
    std::lock_guard<std::mutex> g(d.mu);
    // A thread cannot join itself, so it leaves its handle for Reap. Splicing moves the node
    // itself, and `it` stays valid.
    d.done.splice(d.done.end(), d.running, it);
    d.cv.notify_all();
  });
}

}  // namespace

void WaitForPostChatAsync() {
  Deliveries& d = GetDeliveries();
  std::unique_lock<std::mutex> lk(d.mu);
  d.cv.wait(lk, [&] { return d.running.empty(); });
  d.Reap(lk);
}

void PostChatAsync(const std::string& thread_id, const std::string& message, const std::string& source) {
  StartDelivery([thread_id, message, source] {
    std::string body;
    try {
      json::OrderedJson j;
      j["message"] = message;
      j["thread_id"] = thread_id;
      j["stream"] = true;
      j["source"] = source;
      body = json::Marshal(j);
    } catch (const std::exception& e) {
      log::Printf("📬 PostChatAsync: failed to marshal request: {}", e.what());
      return;
    }
    // No time-out of the client's own: the 300 s limit applies to the
    // reply's head only.
    http::ClientRequest req = OwnChatRequest(body, std::chrono::milliseconds(0));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    bool head = false;
    // Cancels the request if no head has come after 300 s. Once `head` is set the watchdog ends
    // without cancelling, so the body may take longer.
    std::thread watchdog([&, cancel = cancel] {
      std::unique_lock<std::mutex> lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(300), [&] { return head; })) cancel();
    });
    auto resp = http::Do(ctx, req);
    {
      std::lock_guard<std::mutex> lk(mu);
      head = true;
      cv.notify_all();
    }
    // Joined before any return, as the watchdog refers to mu, cv and head on this stack.
    watchdog.join();
    if (!resp.ok()) {
      log::Printf("📬 PostChatAsync: failed to call /chat: {}", resp.error().message());
      return;
    }
    const int status = resp->status;
    log::Printf("📬 PostChatAsync: delivered result to thread {} (status {})", thread_id, status);
    if (resp->body) {
      std::string chunk;
      while (resp->body->Read(&chunk, 64 * 1024) > 0) chunk.clear();
      resp->body->Close();
    }
  });
}

}  // namespace tolvex::services
