// Helpers for the server tests: the shared test helpers under the names the
// server tests use, and the port a banner or log line shows.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "memory/section/section.h"
#include "support/agent_program.h"
#include "support/http_call.h"
#include "support/log_capture.h"
#include "support/neighbour_db.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolvex::server {

// The environment of a program started on a scripted model served at
// `model_url` (an Ollama root): the providers' own keys left out, so that
// no test reaches a real provider.
inline void UseScriptedModel(test_support::AgentOptions& o, const std::string& model_url) {
  o.env["OLLAMA_BASE_URL"] = model_url;
  for (const auto& [provider, var] : config::APIKeyEnvVars()) {
    if (var != "OLLAMA_BASE_URL") o.drop_env.push_back(var);
  }
}

// Why the sqlite3 shell (the other program of the store's tests) cannot be
// run here, or "" when it can.
inline std::string NoSqliteShell() {
  proc::Options o;
  o.program = "sqlite3";
  o.args = {"-version"};
  auto probe = proc::Child::Start(o);
  if (!probe.ok()) return "no sqlite3 program (scripts/install-deps --test installs it): " + probe.error().message();
  (*probe)->Wait();
  return "";
}

using test_support::LogCapture;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

// The port after the first `mark` in text (0 when absent): the banner row
// "http://localhost\033[32m:<port>" or the log line "listening on :<port>" of
// a program started with PORT=0.
// A chat on the running program at `port` (POST /chat, not streamed): the
// thread it was answered in, or "" (and a failure) when it was not.
inline std::string ChatAnswered(int port, const std::string& text) {
  auto r = test_support::CallPort(port, "POST", "/chat", nlohmann::json{{"message", text}, {"stream", false}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j.value("success", false)) return "";
  return j.value("thread_id", "");
}

// How many of the threads `ids` the database file `file` holds with their
// two messages, read as a plain SQLite program would once the server
// stopped.
inline size_t ThreadsStored(const std::string& file, const std::vector<std::string>& ids) {
  test_support::NeighbourDb db(file);
  size_t n = 0;
  for (const auto& id : ids) n += db.Run("SELECT count(*) FROM messages WHERE thread_id = '" + id + "'") == "2";
  return n;
}

inline int PortAfter(const std::string& text, const std::string& mark) {
  size_t at = text.find(mark);
  if (at == std::string::npos) return 0;
  int port = 0;
  for (size_t i = at + mark.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    port = port * 10 + (text[i] - '0');
  }
  return port;
}
inline int BannerPort(const std::string& banner) { return PortAfter(banner, "http://localhost\033[32m:"); }

// Writes <dir>/agent-config.json for a server whose model is the scripted
// one (provider "ollama", reached at OLLAMA_BASE_URL): no registry tools, no
// memory, no context settings.
inline void WriteScriptedModelConfig(TempDir& dir) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.llm.provider = "ollama";
  cfg.llm.model = "fake-model";
  cfg.llm.tools.clear();
  cfg.section<memory::MemoryConfig>().reset();
  cfg.context.reset();
  nlohmann::json root;
  root["agent"] = nlohmann::json::parse(config::ToJson(cfg).dump());
  dir.Write("agent-config.json", root.dump(2));
}

}  // namespace tolvex::server
