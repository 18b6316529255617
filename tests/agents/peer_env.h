// A scripted peer agent on 127.0.0.1:0 that records what it receives, and
// helpers to build peer entries and clients.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/client.h"
#include "agents/section/section.h"
#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::agents::testing {

using json::Json;

// Starts serving in the constructor, so the URL is usable as soon as the object exists. Each
// request is recorded before the script answers it, and n counts requests from 1.
class FakePeer {
 public:
  struct Seen {
    std::string method, path, raw_path, query, body;
    http::Headers headers;
  };
  using Script = std::function<void(http::ResponseWriter&, http::Request&, int n)>;

  explicit FakePeer(Script script) : script_(std::move(script)) {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      int n;
      {
        // The lock ends before the script runs. A script can therefore call seen() or count()
        // without deadlocking, and a slow one does not hold up the recording of other requests.
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back({r.method, r.path, r.raw_path, r.raw_query, r.body, r.headers});
        n = static_cast<int>(seen_.size());
      }
      script_(w, r, n);
    });
    if (auto err = server_->Listen("127.0.0.1:0")) ADD_FAILURE() << err.message();
    server_->Start();
  }
  // The handler reaches the members through this, so the server is stopped while they still exist.
  ~FakePeer() { server_->Stop(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.size();
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
};

// The blank line ends the event, and the flush sends it at once, so a client can see events arrive
// one by one.
inline void SSE(http::ResponseWriter& w, const Json& ev) {
  w.Write("data: " + json::Marshal(ev) + "\n\n");
  w.Flush();
}

inline agents::AgentInfo Peer(const std::string& id, const std::string& url,
                              std::map<std::string, bool> features = {}) {
  agents::AgentInfo a;
  a.id = id;
  a.name = "Peer " + id;
  a.url = url;
  a.enabled = true;
  a.features = std::move(features);
  return a;
}

// A discovery stand-in.
class StaticPeers : public PeerSource {
 public:
  explicit StaticPeers(std::vector<agents::AgentInfo> agents, bool running = true)
      : agents_(std::move(agents)), running_(running) {}
  bool IsRunning() const override { return running_; }
  std::vector<agents::AgentInfo> GetAgents() const override {
    ++lookups;
    return agents_;
  }
  // Counts calls to GetAgents. It is mutable because that method is const, and atomic so that
  // lookups from several threads are counted correctly.
  mutable std::atomic<int> lookups{0};

 private:
  std::vector<agents::AgentInfo> agents_;
  bool running_;
};

}  // namespace tolvex::agents::testing
