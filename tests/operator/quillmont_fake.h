// A Quillmont service double for tests: sessions in memory, each carried
// out on a tab of a real browser, commands run there over DevTools.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "operator/cdp.h"
#include "operator/providers.h"
#include "test_env.h"

namespace tolvex::operator_::testing {

// Serve turns HTTP requests into work on real tabs: creating or resuming a session opens one, and
// commands look it up by id. The mutex guards the tab map and the command record, which tests read
// while the server runs.
class QuillmontFake {
 public:
  explicit QuillmontFake(Chromium& chrome)
      : cdp_(chrome.http_url()), server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {}
  ~QuillmontFake() {
    for (auto& [id, s] : tabs_) s->Close();
  }
  // Ends in a slash that the client has to trim, since Serve matches "/api/sessions" and not
  // "/api//sessions".
  std::string url() const { return server_.url() + "/api/"; }
  FakeServer& server() { return server_; }
  SessionPtr Tab(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    // Tests for the id first, because indexing the map would insert an empty entry for an unknown
    // one.
    return tabs_.count(id) ? tabs_[id] : nullptr;
  }

 private:
  // Connects before storing, so a tab in the map has its DevTools link. The lock covers only the
  // insertion, not the slow browser work.
  void Open(const std::string& id, const std::string& url) {
    auto s = cdp_.CreateSession(Context::Background(), SessionOptions{.InitialURL = url, .ProxyCountry = ""});
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(ConnectCDP(Context::Background(), **s));
    std::lock_guard<std::mutex> lk(mu_);
    tabs_[id] = *s;
  }
  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.headers.Get("X-API-Key") != "qm-secret") return http::WriteText(w, 401, "bad key");
    // Prefers the undecoded path, so an escaped slash in an id is not taken for a separator.
    std::string p = r.raw_path.empty() ? r.path : r.raw_path;
    if (r.method == "POST" && p == "/api/sessions") {
      Json body;
      json::Parse(r.body, &body);
      Open("qm-1", json::GetString(body, "initial_url"));
      return json::SendJSON(
          w, 200,
          Json{{"success", true},
               {"data",
                {{"id", "qm-1"}, {"status", "RUNNING"}, {"debug_url", "http://view/qm-1"}, {"title", "Quill"}}}});
    }
    if (r.method == "GET" && p == "/api/sessions") {
      return json::SendJSON(w, 200,
                            Json{{"success", true},
                                 {"data",
                                  {{{"id", "qm-1"}, {"status", "RUNNING"}},
                                   {{"id", "qm-0"}, {"status", "COMPLETED"}, {"url", "http://old"}}}}});
    }
    if (r.method == "GET" && p == "/api/sessions/qm-0") {
      // Sent without the success and data wrapper of the other replies, so the client must accept
      // both shapes.
      return json::SendJSON(w, 200, Json{{"id", "qm-0"}, {"status", "COMPLETED"}});
    }
    if (r.method == "POST" && p == "/api/sessions/qm-0/resume") {
      Open("qm-0", "about:blank");
      return json::SendJSON(w, 200, Json{{"success", true}, {"data", {{"id", "qm-0"}, {"status", "RUNNING"}}}});
    }
    if (r.method == "DELETE") return http::WriteText(w, 200, "{}");
    const std::string kCmd = "/commands";
    // For "/api/sessions/qm-1/commands", removing the prefix leaves "qm-1/commands", and removing
    // the suffix leaves "qm-1".
    if (r.method == "POST" && p.size() > kCmd.size() && p.compare(p.size() - kCmd.size(), kCmd.size(), kCmd) == 0) {
      std::string id = p.substr(std::string("/api/sessions/").size());
      id = id.substr(0, id.size() - kCmd.size());
      SessionPtr tab = Tab(id);
      Json body;
      json::Parse(r.body, &body);
      {
        // Recorded before it runs, so commands that fail or name no open tab are listed too.
        std::lock_guard<std::mutex> lk(mu_);
        commands_.push_back(body);
      }
      if (!tab) return json::SendJSON(w, 200, Json{{"success", false}, {"error", "no such session"}});
      auto out = ExecuteCDPCommand(Context::Background(), *tab, json::GetString(body, "type"), body["params"]);
      if (!out.ok())
        return json::SendJSON(w, 200, Json{{"success", false}, {"error", out.error().message()}, {"data", {{"x", 1}}}});
      Json data = out->contains("data") ? (*out)["data"] : Json{{"done", true}};
      return json::SendJSON(w, 200, Json{{"success", true}, {"data", data}});
    }
    if (r.method == "GET") return json::SendJSON(w, 404, Json{{"error", "not found"}});
    http::NotFound(w, r);
  }

 public:
  std::vector<Json> Commands() {
    std::lock_guard<std::mutex> lk(mu_);
    return commands_;
  }

 private:
  CDPProvider cdp_;
  std::mutex mu_;
  std::map<std::string, SessionPtr> tabs_;
  std::vector<Json> commands_;
  // Declared last, so it starts after the members its handler uses and is destroyed before them.
  FakeServer server_;
};

}  // namespace tolvex::operator_::testing
