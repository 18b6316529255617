// A DevTools protocol client over one WebSocket: calls are numbered and their
// replies matched by id on a reader thread of the client's own, so replies and
// events never wait for one another. A client attached to a browser-level
// endpoint drives one page of it through a flat target session.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::ws {
class Conn;
}

namespace tolvex::operator_ {

class CDPClient {
 public:
  // Connects to the DevTools WebSocket at `url` (used as given; no Origin
  // header is sent). When the URL is not a page endpoint ("/devtools/page/"),
  // the client attaches to the browser's first page (making one when there is
  // none). `ctx` bounds the connection and attachment.
  static Result<std::shared_ptr<CDPClient>> Dial(const Context& ctx, const std::string& url);

  ~CDPClient();
  CDPClient(const CDPClient&) = delete;
  CDPClient& operator=(const CDPClient&) = delete;

  // Sends one call and waits for its reply's "result" object. A reply that
  // carries "error" fails with its message; a closed client fails with
  // "context canceled" (closed by us) or the connection's error.
  Result<json::Json> Call(const std::string& method, const json::Json& params);
  // The same, also ended early (with the context's error) when `ctx` is done.
  Result<json::Json> Call(const std::string& method, const json::Json& params, const Context& ctx);

  // Ends the connection; pending and later calls fail with "context canceled".
  void Close();
  bool Closed() const;

  // The page session id when attached through the browser ("" otherwise).
  const std::string& SessionID() const { return session_id_; }
  // Number of events received (protocol notifications).
  uint64_t EventCount() const { return events_.load(); }

  // Parses one protocol message; a large "data" string (a screenshot's
  // base64) is moved into the result whole rather than parsed. `text` is
  // consumed.
  static bool ParseMessage(std::string& text, json::Json* out);

  static void SetCallTimeoutForTesting(std::chrono::milliseconds t);

 private:
  struct Pending {
    bool done = false;
    Error err;
    std::unique_ptr<json::Json> result;
  };

  CDPClient() = default;
  void ReaderLoop();
  void FailAll(const Error& err);
  Result<json::Json> CallOn(const std::string& session, const std::string& method, const json::Json& params,
                            const Context& ctx);
  Error Attach(const Context& ctx);

  std::unique_ptr<ws::Conn> conn_;
  std::thread reader_;
  std::string session_id_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 0;
  Error closed_err_;  // set once the client can no longer call
  std::atomic<uint64_t> events_{0};
  std::mutex close_mu_;
  bool close_started_ = false;
};

}  // namespace tolvex::operator_
