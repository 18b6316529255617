// The README's examples, run as a reader would run them. README.md itself is
// parsed, so an example added there is run here too: every `curl` line of
// its sh blocks, every configuration example (a JSON block or an inline
// `{...}` of the configuration sections, sent with POST /config) and every
// configuration file fragment (a JSON block that starts with a key).
//
// They run against the server started in-process on a temporary folder (the
// file fragments: against the built program started on a configuration file
// that holds them). What the README points at outside is replaced by a
// stand-in on this machine: the scripted model for Ollama, server-everything
// for an MCP server, a local address for a peer or a browser; nothing goes to
// the network. A README example that names an address the table below does
// not know fails, so a new outside service gets its stand-in here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "mcp/mcp_test_util.h"
#include "platform/http.h"
#include "platform/process.h"
#include "server/routes.h"
#include "server/startup.h"
#include "readme_server.h"
#include "support/agent_program.h"
#include "support/http_call.h"
#include "support/model_server.h"
#include "support/server/live_server.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using nlohmann::json;
using test_support::CallPort;
using test_support::ModelServer;
using test_support::TempDir;

// Polls `cond` every 50 ms (each poll is a request to a server) for up to
// `limit`; its last answer.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The README's examples.

struct Example {
  enum Kind { kCurl, kConfigBody, kConfigFile };
  Kind kind;
  std::string text;   // the curl line, or the JSON text as written
  std::string where;  // "README.md:<line> (<heading>)"
};

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// Inline code spans of a line that are JSON objects.
std::vector<std::string> InlineObjects(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = line.find("`{", at)) != std::string::npos) {
    const size_t end = line.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::string span = line.substr(at + 1, end - at - 1);
    if (json::parse(span, nullptr, false).is_object()) out.push_back(span);
    at = end + 1;
  }
  return out;
}

std::vector<Example> ReadmeExamples() {
  std::ifstream in(std::string(TOLVEX_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(in) << "README.md not found";
  std::vector<Example> out;
  std::string line, h2, heading, fence, block;
  int n = 0, block_start = 0;
  bool in_fence = false;
  while (std::getline(in, line)) {
    ++n;
    const std::string where = "README.md:" + std::to_string(n) + " (" + heading + ")";
    if (line.rfind("```", 0) == 0) {
      if (!in_fence) {
        in_fence = true;
        fence = line.substr(3);
        block.clear();
        block_start = n;
        continue;
      }
      in_fence = false;
      if (fence == "json") {
        const std::string text = Trim(block);
        const std::string at = "README.md:" + std::to_string(block_start) + " (" + heading + ")";
        if (text.rfind('{', 0) == 0) {
          EXPECT_TRUE(json::parse(text, nullptr, false).is_object()) << at << ": not a JSON object:\n" << text;
          out.push_back({Example::kConfigBody, text, at});
        } else if (text.rfind('"', 0) == 0) {
          EXPECT_TRUE(json::parse("{" + text + "}", nullptr, false).is_object())
              << at << ": not the keys of a JSON object:\n"
              << text;
          out.push_back({Example::kConfigFile, text, at});
        } else {
          ADD_FAILURE() << at << ": a JSON example this test does not know how to run:\n" << text;
        }
      }
      continue;
    }
    if (in_fence) {
      block += line + "\n";
      if (fence == "sh" && line.rfind("curl ", 0) == 0) out.push_back({Example::kCurl, line, where});
      continue;
    }
    if (line.rfind("## ", 0) == 0) h2 = line.substr(3);
    if (line.rfind("#", 0) == 0) heading = line.substr(line.find(' ') + 1);
    if (h2 == "What each configuration section turns on") {
      for (const auto& obj : InlineObjects(line)) out.push_back({Example::kConfigBody, obj, where});
    }
  }
  return out;
}

std::vector<Example> OfKind(Example::Kind kind) {
  std::vector<Example> out;
  for (auto& e : ReadmeExamples()) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Stand-ins for what the examples point at.

void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s->find(from, at)) != std::string::npos; at += to.size()) s->replace(at, from.size(), to);
}

// Whether every address in `text` is on this machine (127.0.0.1) and no
// command fetches a package; reports what is not.
bool LocalOnly(const std::string& text, const std::string& where) {
  bool local = true;
  for (size_t at = 0; (at = text.find("://", at)) != std::string::npos; at += 3) {
    if (text.compare(at + 3, 10, "127.0.0.1:") == 0) continue;
    ADD_FAILURE() << where << ": " << text.substr(at > 8 ? at - 8 : 0, 60)
                  << "... names a service this test has no stand-in for (add one to the table)";
    local = false;
  }
  if (text.find("localhost") != std::string::npos) {
    ADD_FAILURE() << where << ": an address on localhost this test has no stand-in for: " << text;
    local = false;
  }
  if (text.find("\"npx\"") != std::string::npos) {
    ADD_FAILURE() << where << ": npx would download a package: " << text;
    local = false;
  }
  return local;
}

struct StandIns {
  int port = 0;            // the server under test
  std::string model;       // the scripted model's root
  std::string mcp;         // an MCP server over Streamable HTTP
  std::string everything;  // server-everything's program (stdio)

  std::string Apply(std::string text) const {
    const std::string local = "127.0.0.1:" + std::to_string(port);
    ReplaceAll(&text, "localhost:4015", local);
    ReplaceAll(&text, "http://localhost:11434", model);   // Ollama
    ReplaceAll(&text, "http://localhost:3001/mcp", mcp);  // an MCP server
    ReplaceAll(&text, "https://mcp.example.com/mcp", mcp);
    // A peer agent and a browser's debugging port: only listed and stored
    // by these examples, never called.
    ReplaceAll(&text, "http://localhost:4016", model);
    ReplaceAll(&text, "http://127.0.0.1:9222", model);
    // server-everything from the test peers instead of a download.
    ReplaceAll(&text, R"("npx", "-y", "@modelcontextprotocol/server-everything")",
               "\"node\", \"" + everything + "\", \"stdio\"");
    ReplaceAll(&text, R"("npx", "args": ["-y", "@modelcontextprotocol/server-everything")",
               "\"node\", \"args\": [\"" + everything + "\", \"stdio\"");
    return text;
  }
};

// ---------------------------------------------------------------------------
// Read-back of a configuration body.

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '.') {
      out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  out.push_back(part);
  return out;
}

// Whether the key at `path` (keys joined by ".", list positions left out) is
// one the configuration's field tables mark as a secret, or a member of a
// map of secrets (config::SecretKeyPaths).
bool IsSecretPath(const std::string& path) {
  static const std::vector<std::vector<std::string>> secrets = [] {
    std::vector<std::vector<std::string>> out;
    for (std::string p : config::SecretKeyPaths()) {
      ReplaceAll(&p, "[]", "");
      ReplaceAll(&p, "{}", ".*");  // the key of a map's entry
      out.push_back(Split(p));
    }
    return out;
  }();
  const std::vector<std::string> got = Split(path);
  for (const auto& s : secrets) {
    if (got.size() != s.size() && got.size() != s.size() + 1) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) same = s[i] == "*" || s[i] == got[i];
    if (same) return true;
  }
  return false;
}

// The keys of `sent` that `got` does not hold with the same value ("a.b").
void Missing(const json& sent, const json& got, const std::string& path, std::map<std::string, std::string>* missing) {
  if (sent.is_object()) {
    if (!got.is_object()) {
      (*missing)[path] = "reads back as " + got.dump();
      return;
    }
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      const std::string p = path.empty() ? it.key() : path + "." + it.key();
      if (!got.contains(it.key())) {
        (*missing)[p] = "absent";
        continue;
      }
      Missing(it.value(), got[it.key()], p, missing);
    }
    return;
  }
  if (sent.is_array() && got.is_array() && sent.size() == got.size()) {
    for (size_t i = 0; i < sent.size(); ++i) {
      std::map<std::string, std::string> inner;
      Missing(sent[i], got[i], path, &inner);
      for (auto& [p, why] : inner) (*missing)[path] = "element " + std::to_string(i) + ": " + p + " " + why;
    }
    return;
  }
  if (sent == got) return;
  if (sent.is_string() && got == "********" && IsSecretPath(path)) return;
  (*missing)[path] = "sent " + sent.dump() + ", reads back " + got.dump();
}

// ---------------------------------------------------------------------------
// The server under test, with its stand-ins.

// The scripted model: every chat gets one answer; a chat whose last user
// message holds kHold gets none until its caller goes away (a chat under
// way, to cancel).
constexpr const char* kHold = "[hold]";
test_support::Reply ScriptedAnswer(const test_support::ModelRequest& r) {
  if (r.wire == test_support::Wire::kOther) return ModelServer::DefaultRule(r);
  if (r.LastUserText().find(kHold) != std::string::npos) return test_support::Reply::Raw(200, "").Hold();
  return test_support::Reply::Say("Hello from the scripted model.").Usage(12, 6);
}

struct Live {
  TempDir dir{"tolvex-readme"};
  TempDir work{"tolvex-readme-curl"};  // where the curl lines run
  ModelServer model{ScriptedAnswer};
  std::unique_ptr<mcp::testing::HTTPPeer> mcp;
  // Started as the program starts: the environment complete, PORT naming
  // the port the server is on before the capabilities start, so that what
  // they take from PORT at start (the A2A self-call, the agent card) names
  // it.
  test_support::ScopedEnv env;
  test_support::RunningServer running;
  StandIns stand_ins;
};

Live& L() {
  static Live* live = [] {
    auto* l = new Live();
    static std::string dir = l->dir.path();
    static std::string work = l->work.path();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      std::filesystem::remove_all(work, ec);
    });
    // Peers found through the file registry are written beside the test,
    // not into the machine's shared folder.
    l->dir.Write("agent-config.json",
                 json{{"agent", {{"agents", {{"file_registry_path", l->dir.File("registry")}}}}}}.dump());
    // The environment is set before anything starts.
    test_support::UseDataDir(l->env, l->dir.path());
    for (const char* name : {"AGENT_API_KEY", "PUBLIC_URL", "OLLAMA_BASE_URL", "AGENT_URL"})
      l->env.Set(name, std::nullopt);
    if (mcp::testing::PeersInstalled()) l->mcp = mcp::testing::StartEverythingHTTP();
    l->running = test_support::StartServerOrAbort(l->dir.path());
    auto cfg = json::parse(CallPort(l->running.port, "GET", "/config").body, nullptr, false);
    if (!cfg.is_object() ||
        cfg.value("agents", json::object()).value("file_registry_path", "") != l->dir.File("registry")) {
      ADD_FAILURE() << "the peer registry would be the machine's: " << cfg.dump();
      std::abort();
    }
    l->stand_ins.port = l->running.port;
    l->stand_ins.model = l->model.URL();
    // Without the node peers an address where nothing answers: the
    // examples are still stored, their servers just never connect.
    l->stand_ins.mcp = l->mcp ? l->mcp->URL() : l->model.URL() + "/mcp";
    l->stand_ins.everything = mcp::testing::EverythingPath();
    return l;
  }();
  return *live;
}

int Port() { return L().running.port; }

json GetConfig() {
  auto r = CallPort(Port(), "GET", "/config");
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}

// Sends a configuration body and reads it back. Returns the keys that were
// answered 200 but do not read back.
std::map<std::string, std::string> PostConfig(const std::string& body, const std::string& where) {
  auto r = CallPort(Port(), "POST", "/config", body);
  EXPECT_EQ(r.status, 200) << where << ": " << body << "\n" << r.body;
  const json reply = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(reply.is_object() && reply.value("success", false)) << where << ": " << r.body;
  std::map<std::string, std::string> missing;
  Missing(json::parse(body), GetConfig(), "", &missing);
  return missing;
}

// Reports the keys of an example that do not read back.
void CheckReadBack(const Example& e, const std::string& body, const std::map<std::string, std::string>& missing) {
  for (const auto& [key, why] : missing) {
    ADD_FAILURE() << e.where << ": the example's key " << key << " does not read back from GET /config (" << why
                  << ")\n  sent: " << body;
  }
}

// ---------------------------------------------------------------------------
// Running a curl line.

struct CurlRun {
  int exit = -1;
  int status = 0;
  std::string body;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `line` (a "curl ..." line) with sh in the work folder; the reply goes
// to a file, the status to standard output (options put before the line's
// own, so that nothing the line ends with can swallow them).
CurlRun RunCurl(const std::string& line) {
  const std::string out = L().work.File("reply.body");
  std::filesystem::remove(out);
  const std::string cmd =
      "cd '" + L().work.path() + "' && curl -sS --max-time 60 -o '" + out + "' -w '%{http_code}' " + line.substr(5);
  CurlRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[64];
  std::string code;
  while (size_t got = ::fread(buf, 1, sizeof buf, p)) code.append(buf, got);
  const int st = ::pclose(p);
  run.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  run.status = std::atoi(code.c_str());
  run.body = ReadFile(out);
  return run;
}

// The events of a server-sent event stream.
std::vector<json> Events(const std::string& body) {
  std::vector<json> out;
  std::istringstream in(body);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("data: ", 0) == 0) out.push_back(json::parse(l.substr(6), nullptr, false));
  }
  return out;
}

// Whether a reply is a success; keeps the ids it gives in *values.
bool Succeeded(const CurlRun& run, std::map<std::string, std::string>* values, std::string* why) {
  if (run.exit != 0 || run.status < 200 || run.status > 299) {
    *why = "curl exit " + std::to_string(run.exit) + ", status " + std::to_string(run.status);
    return false;
  }
  auto keep = [&](const json& j) {
    if (!j.is_object()) return;
    for (const char* id : {"thread_id", "request_id", "file_id", "task_id"}) {
      if (j.contains(id) && j[id].is_string() && !j[id].get<std::string>().empty()) (*values)[id] = j[id];
    }
  };
  if (run.body.rfind("data: ", 0) == 0) {
    const auto events = Events(run.body);
    for (const auto& ev : events) {
      if (ev.value("type", "") == "error") {
        *why = "the stream has an error event: " + ev.dump();
        return false;
      }
      if (ev.value("type", "") == "thread_id") (*values)["thread_id"] = ev.value("thread_id", "");
      if (ev.value("type", "") == "request_id") (*values)["request_id"] = ev.value("request_id", "");
    }
    if (events.empty() || events.back().value("type", "") != "done") {
      *why = "the stream does not end with done";
      return false;
    }
    return true;
  }
  const json j = json::parse(run.body, nullptr, false);
  if (j.is_object()) {
    if (j.contains("success") && j["success"] != true) {
      *why = "success is not true";
      return false;
    }
    if (j.contains("error") && !j["error"].is_null()) {
      *why = "the reply has an error";
      return false;
    }
    keep(j);
    if (j.contains("result")) keep(j["result"]);
  }
  return true;
}

// The `<name>` placeholders of a line.
std::vector<std::string> Placeholders(const std::string& line) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = line.find('<', at)) != std::string::npos; ++at) {
    const size_t end = line.find('>', at);
    if (end == std::string::npos) break;
    const std::string name = line.substr(at + 1, end - at - 1);
    if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

// A streamed chat that the scripted model holds until it is cancelled (or
// the object goes).
class HeldChat {
 public:
  HeldChat() {
    proc::Options o;
    o.program = "curl";
    o.args = {"-sN", "--max-time",
              "60",  "http://127.0.0.1:" + std::to_string(Port()) + "/chat",
              "-H",  "Content-Type: application/json",
              "-d",  json{{"message", std::string(kHold) + " a long answer"}}.dump()};
    auto c = proc::Child::Start(o);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    curl_ = std::move(*c);
    for (std::string l; request_id_.empty() && curl_->ReadStdoutLine(&l);) {
      const json ev = l.rfind("data: ", 0) == 0 ? json::parse(l.substr(6), nullptr, false) : json();
      if (ev.is_object() && ev.value("type", "") == "request_id") request_id_ = ev.value("request_id", "");
    }
  }
  ~HeldChat() {
    if (!curl_) return;
    curl_->Kill();
    curl_->Wait();
  }
  const std::string& RequestID() const { return request_id_; }
  // The types of the events that follow, to the end of the stream.
  std::vector<std::string> Rest() {
    std::vector<std::string> types;
    for (std::string l; curl_ && curl_->ReadStdoutLine(&l);) {
      const json ev = l.rfind("data: ", 0) == 0 ? json::parse(l.substr(6), nullptr, false) : json();
      if (ev.is_object()) types.push_back(ev.value("type", ""));
    }
    return types;
  }

 private:
  std::unique_ptr<proc::Child> curl_;
  std::string request_id_;
};

// The `limit=N` of a line's query, or 0.
int LimitOf(const std::string& line) {
  const size_t at = line.find("limit=");
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 6);
}

// What a listing line needs to show its point: more threads than its limit.
void PrepareFor(const std::string& line) {
  const int limit = LimitOf(line);
  if (line.find("/threads?") == std::string::npos || limit <= 0) return;
  for (int i = 0; i <= limit; ++i) {
    const json all = json::parse(CallPort(Port(), "GET", "/threads").body, nullptr, false);
    if (all.is_object() && all.value("threads", json::array()).size() > static_cast<size_t>(limit)) return;
    auto r = CallPort(Port(), "POST", "/chat", json{{"message", "one more thread"}, {"stream", false}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
}

// What the reply of a line says, beyond its success, where the README
// tells what it shows: a listing with `limit=N` lists N threads (there are
// more), a thread's messages hold the chat's question and answer.
void CheckContent(const std::string& line, const CurlRun& run) {
  const json reply = json::parse(run.body, nullptr, false);
  if (line.find("/threads?") != std::string::npos && LimitOf(line) > 0) {
    ASSERT_TRUE(reply.is_object() && reply.contains("threads")) << run.body;
    EXPECT_EQ(reply["threads"].size(), static_cast<size_t>(LimitOf(line))) << "the listing ignores its limit";
  }
  if (line.find("/messages") != std::string::npos) {
    ASSERT_TRUE(reply.is_object() && reply.contains("messages")) << run.body;
    std::set<std::string> roles;
    bool answer = false;
    for (const auto& m : reply["messages"]) {
      roles.insert(m.value("role", ""));
      answer = answer || m.dump().find("Hello from the scripted model.") != std::string::npos;
    }
    EXPECT_TRUE(roles.count("user") && roles.count("assistant")) << run.body;
    EXPECT_TRUE(answer) << "the thread's messages lack the model's answer: " << run.body;
  }
}

bool CurlInstalled() { return std::system("curl --version >/dev/null 2>&1") == 0; }

// ---------------------------------------------------------------------------

TEST(ReadmeExamples, EveryKindOfExampleIsFound) {
  std::map<Example::Kind, int> count;
  for (const auto& e : ReadmeExamples()) ++count[e.kind];
  EXPECT_GT(count[Example::kCurl], 0) << "no curl line in the README's sh blocks";
  EXPECT_GT(count[Example::kConfigBody], 0) << "no configuration example in the README";
  EXPECT_GT(count[Example::kConfigFile], 0) << "no configuration file example in the README";
}

// Each configuration example, sent as it stands, answers success and every
// key it sends reads back from GET /config; the MCP servers it names
// connect.
TEST(ReadmeExamples, ConfigurationExamplesAreStoredAsSent) {
  std::set<std::string> mcp_servers;
  for (const auto& e : OfKind(Example::kConfigBody)) {
    const std::string body = L().stand_ins.Apply(e.text);
    if (!LocalOnly(body, e.where)) continue;
    CheckReadBack(e, body, PostConfig(body, e.where));
    const json sent = json::parse(body);
    if (sent.contains("mcp") && sent["mcp"].contains("servers")) {
      for (const auto& s : sent["mcp"]["servers"]) mcp_servers.insert(s.value("name", ""));
    }
  }
  if (L().mcp) {
    for (const auto& name : mcp_servers) {
      EXPECT_TRUE(Eventually([&] {
        auto r = CallPort(Port(), "GET", "/mcp/external/servers");
        return r.body.find("\"" + name + "\"") != std::string::npos;
      })) << "the README's MCP server "
          << name << " did not connect";
    }
  }
}

// Every curl line, in the README's order, with the configuration examples
// applied first (the file store and tasks examples say "with ... on,
// below"): each answers success, placeholders take the ids of earlier
// replies, a configuration line's keys read back, and replies whose
// content the README tells hold it (CheckContent).
TEST(ReadmeExamples, EveryCurlLineSucceeds) {
  if (!CurlInstalled()) GTEST_SKIP() << "curl is not installed (scripts/install-deps --test)";
  for (const auto& e : OfKind(Example::kConfigBody)) {
    const std::string body = L().stand_ins.Apply(e.text);
    if (LocalOnly(body, e.where)) (void)PostConfig(body, e.where);
  }
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> uploaded;  // file name -> content
  for (const auto& e : OfKind(Example::kCurl)) {
    SCOPED_TRACE(e.where + ": " + e.text);
    std::string line = L().stand_ins.Apply(e.text);
    if (!LocalOnly(line, e.where)) continue;
    // Files the line uploads (`-F file=@notes.txt`) are a few lines of text.
    for (size_t at = 0; (at = line.find("=@", at)) != std::string::npos; at += 2) {
      const std::string name = line.substr(at + 2, line.find_first_of(" '\"", at + 2) - at - 2);
      uploaded[name] = "Notes for " + name + ":\n- buy milk\n- call the plumber\n";
      L().work.Write(name, uploaded[name]);
    }
    // A cancel needs a chat under way: the scripted model holds one.
    std::unique_ptr<HeldChat> held;
    if (line.find("<request_id>") != std::string::npos) {
      held = std::make_unique<HeldChat>();
      ASSERT_FALSE(held->RequestID().empty()) << "the held chat gave no request_id";
      values["request_id"] = held->RequestID();
    }
    for (const auto& name : Placeholders(line)) {
      ASSERT_TRUE(values.count(name)) << "<" << name << "> has no value from an earlier reply";
      ReplaceAll(&line, "<" + name + ">", values[name]);
    }
    PrepareFor(line);
    const CurlRun run = RunCurl(line);
    std::string why;
    const bool ok = Succeeded(run, &values, &why);
    EXPECT_TRUE(ok) << why << "\n  ran: " << line << "\n  reply: " << run.body;
    if (ok) CheckContent(line, run);
    if (held && ok) {
      const auto rest = held->Rest();
      EXPECT_NE(std::find(rest.begin(), rest.end(), "cancelled"), rest.end())
          << "the cancelled chat's stream has no cancelled event";
    }
    if (line.find("/download") != std::string::npos) {
      bool same = false;
      for (auto& [name, content] : uploaded) same = same || run.body == content;
      EXPECT_TRUE(same) << "the download is not the uploaded file: " << run.body;
    }
    // A configuration line reads back.
    const size_t d = line.find("-d '");
    if (line.find("/config") != std::string::npos && d != std::string::npos) {
      const std::string body = line.substr(d + 4, line.find('\'', d + 4) - d - 4);
      std::map<std::string, std::string> missing;
      Missing(json::parse(body), GetConfig(), "", &missing);
      CheckReadBack(e, body, missing);
    }
  }
  // The chats reached the scripted model (the first chat's configuration
  // took effect).
  EXPECT_FALSE(L().model.Chats().empty());
}

// ---------------------------------------------------------------------------
// Configuration file fragments: the built program started on a file that
// holds one.

using test_support::AgentBinary;

// The built program on an example file: none of the caller's key, public
// address or model address reaches it.
test_support::AgentOptions ProgramOptions() {
  return {.drop_env = {"AGENT_API_KEY", "PUBLIC_URL", "OLLAMA_BASE_URL", "AGENT_URL"}};
}

TEST(ReadmeExamples, ConfigurationFileExamplesStartAndConnect) {
  ASSERT_TRUE(std::filesystem::exists(AgentBinary())) << AgentBinary() << " is not built";
  const bool peers = mcp::testing::PeersInstalled();
  std::unique_ptr<mcp::testing::HTTPPeer> http_peer;
  if (peers) http_peer = mcp::testing::StartEverythingHTTP();
  ASSERT_TRUE(!peers || http_peer) << "server-everything did not start over HTTP";
  ModelServer model{ScriptedAnswer};
  for (const auto& e : OfKind(Example::kConfigFile)) {
    SCOPED_TRACE(e.where);
    TempDir dir("tolvex-readme-file");
    StandIns stand_ins;
    stand_ins.model = model.URL();
    stand_ins.mcp = http_peer ? http_peer->URL() : model.URL() + "/mcp";
    stand_ins.everything = mcp::testing::EverythingPath();
    const std::string text = stand_ins.Apply(e.text);
    if (!LocalOnly(text, e.where)) continue;
    const json fragment = json::parse("{" + text + "}");
    dir.Write("agent-config.json", json{{"agent", fragment}}.dump(2));

    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    test_support::AgentProgram program(dir.path(), 0, ProgramOptions());
    ASSERT_TRUE(program.ok()) << "the program did not start: " << program.error();
    int port = 0;
    EXPECT_TRUE(Eventually([&] {
      auto ports = mcp::testing::ListeningPorts(program.pid());
      if (!ports.empty()) port = *ports.begin();
      return port != 0;
    }));
    if (port != 0) {
      EXPECT_TRUE(Eventually([&] { return CallPort(port, "GET", "/health").status == 200; }));
      auto r = CallPort(port, "GET", "/config");
      const json cfg = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(cfg.is_object()) << r.body;
      // Every server of the example is read, under its name.
      std::set<std::string> names;
      const json mcp = fragment.value("mcp", json::object());
      for (const auto& s : mcp.value("servers", json::array())) names.insert(s.value("name", ""));
      const json by_name = mcp.value("mcpServers", json::object());
      for (const auto& [name, s] : by_name.items()) names.insert(name);
      EXPECT_FALSE(names.empty()) << "a configuration file example without MCP servers: check it by hand";
      std::set<std::string> read;
      for (const auto& s : cfg.value("mcp", json::object()).value("servers", json::array()))
        read.insert(s.value("name", ""));
      EXPECT_EQ(read, names) << r.body;
      // The values of `env` and `headers` are secrets: they read back masked.
      for (const auto& s : cfg.value("mcp", json::object()).value("servers", json::array())) {
        for (const char* secrets : {"env", "headers"}) {
          for (const auto& v : s.value(secrets, json::object())) EXPECT_EQ(v, "********") << r.body;
        }
      }
      // And each connects.
      if (peers) {
        for (const auto& name : names) {
          EXPECT_TRUE(Eventually([&] {
            return CallPort(port, "GET", "/mcp/external/servers").body.find("\"" + name + "\"") != std::string::npos;
          })) << "MCP server "
              << name << " of the example did not connect";
        }
      }
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before) {
      ADD_FAILURE() << "the program's log:\n" << program.Log();
    }
  }
}

}  // namespace

const http::Router& ReadmeServerRouter() { return L().running.prepared->router; }

}  // namespace tolvex
