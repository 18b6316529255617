/*
 * Gives provider tests a private configuration and fixed sample input. Before the first test runs,
 * a registered gtest environment points the config at a private directory and loads it with
 * logging muted. Tests then change settings through a copy-edit-store helper, and take a canned
 * conversation and a matching tool definition as request data.
 */
#include "env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "support/temp_dir.h"

namespace tolvex::providers::testing {

namespace {

class ConfigEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Has to precede GetConfig(), or the defaults would be written outside the private directory.
    test_support::PrivateConfigDir("tolvex-providers");
    log::SetSinkForTesting([](std::string_view) {});
    config::GetConfig();  // loads (and writes) the defaults into the private file
    log::SetSinkForTesting(nullptr);
  }
};

// Registered during static initialisation, so before RUN_ALL_TESTS; gtest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

}  // namespace

// The callback edits a copy, and Set() then hands over the whole config, so fields it leaves alone
// keep their stored values.
void EditConfig(const std::function<void(config::AgentConfig&)>& edit) {
  config::AgentConfig cfg = *config::GetConfig().Stored();
  edit(cfg);
  config::GetConfig().Set(std::move(cfg));
}

void SetLLM(const std::string& model, int64_t max_tokens, double temperature) {
  EditConfig([&](config::AgentConfig& c) {
    c.llm.model = model;
    c.llm.max_tokens = max_tokens;
    // A negative value means unset: -1 clears the field, while 0 is stored as a real temperature.
    if (temperature < 0) {
      c.llm.temperature.reset();
    } else {
      c.llm.temperature = temperature;
    }
    c.llm.parallel_tools = config::ParallelToolsConfig{};
    c.llm.parallel_tools->enabled = true;
    c.llm.parallel_tools->max_concurrent = 10;
  });
}

std::vector<stream::Message> Conversation() {
  using stream::ContentBlock;
  std::vector<stream::Message> msgs;
  msgs.push_back({"system", stream::MessageContent("Be brief."), "", nullptr});
  msgs.push_back({"user", stream::MessageContent("What time is it?"), "", nullptr});
  ContentBlock text;
  text.type = "text";
  text.text = "Checking.";
  ContentBlock call;
  call.type = "tool_use";
  call.id = "call_1";
  call.name = "get_time";
  call.input = stream::MakeJson(nlohmann::json{{"zone", "UTC"}});
  msgs.push_back({"assistant", stream::MessageContent(std::vector<ContentBlock>{text, call}), "", nullptr});
  ContentBlock result;
  result.type = "tool_result";
  // Repeats call.id, which ties this result to the assistant's call.
  result.tool_use_id = "call_1";
  result.content = stream::MakeJson(nlohmann::json("12:00"));
  msgs.push_back({"user", stream::MessageContent(std::vector<ContentBlock>{result}), "", nullptr});
  return msgs;
}

std::vector<tools::ToolDefinition> TimeTool() {
  return {tools::ToolDefinition::Make(
      "get_time", "Get Time", "Current time",
      nlohmann::json{{"type", "object"}, {"properties", {{"zone", {{"type", "string"}}}}}})};
}

}  // namespace tolvex::providers::testing
