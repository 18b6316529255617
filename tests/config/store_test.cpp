// The store: derived tool names per capability and provider, private copies,
// and concurrent readers and writers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/section/section.h"
#include "config/config.h"
#include "mcp/section/section.h"
#include "memory/section/section.h"
#include "operator/section/section.h"
#include "tasks/section/section.h"
#include "test_util.h"

namespace tolvex::config {
namespace {

using testing::FixedDefaults;
using Names = std::vector<std::string>;

// The tests compare name lists as whole vectors, so the order of the names here is part of what is
// checked, not only which names are present.
const Names kTasks = {"create_task", "list_tasks", "get_task", "execute_task", "update_task", "delete_task"};
const Names kSessions = {"create_operator_session", "connect_operator_session", "list_operator_sessions",
                         "close_operator_session"};
const Names kAgents = {"call_agent", "list_available_agents"};
const Names kSubs = {"mcp_webhooks_list", "subscribe", "subscriptions_list", "unsubscribe", "update_subscription"};

// Joins the parts in the order given and drops no repeats. Where the store keeps a name once, the
// caller must leave the repeat out of the expected list itself.
Names Concat(std::initializer_list<Names> parts) {
  Names out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tasks, operator and MCP sections are reached through the defaults and so must already be
// there; agents is created with emplace. MCP is not switched on here: the webhook yields the
// subscription names only because the defaults have MCP enabled.
AgentConfig AllOn(std::string provider) {
  AgentConfig c = FixedDefaults();
  c.llm.provider = std::move(provider);
  c.section<tasks::TasksConfig>()->enabled = true;
  c.section<operator_::OperatorConfig>()->enabled = true;
  c.section<agents::AgentsConfig>().emplace().enabled = true;
  c.section<mcp::MCPConfig>()->webhooks = {"github"};
  return c;
}

// Builds one store per case and compares four views of it. Get and Snapshot must agree,
// GetLLMConfig has its own order and its own rule for "browser", and Stored must still hold the
// tools exactly as they were passed in.
TEST(DerivedTools, NamesPerCapabilityAndProvider) {
  struct Case {
    const char* name;
    AgentConfig cfg;
    Names get;
    Names llm;
  };
  AgentConfig tasks_listed = FixedDefaults();
  tasks_listed.section<tasks::TasksConfig>()->enabled = true;
  // "list_tasks" is also one of the six task names. The two listed names stay in front and the
  // five others follow, which makes 7 names rather than 8.
  tasks_listed.llm.tools = {"current_time", "list_tasks"};

  AgentConfig off = FixedDefaults();
  off.section<mcp::MCPConfig>()->webhooks.clear();  // MCP on, no webhooks
  off.section<tasks::TasksConfig>()->enabled = false;

  AgentConfig worker_webhooks = FixedDefaults();
  worker_webhooks.section<mcp::MCPConfig>()->webhooks = {"github"};
  // A listed webhook brings in the subscription names only while MCP is enabled, so both lists are
  // expected to be empty.
  worker_webhooks.section<mcp::MCPConfig>()->enabled = false;

  // With all on, Get puts the agent names after the tasks and sessions, while the LLM copy puts
  // them first. "browser" is in both lists for gemini, only in Get for openai, and in neither for
  // anthropic.
  const std::vector<Case> cases = {
      {"nothing on", off, {}, {}},
      {"listed task name kept once", tasks_listed,
       Concat(
           {{"current_time", "list_tasks"}, {"create_task", "get_task", "execute_task", "update_task", "delete_task"}}),
       Concat({{"current_time", "list_tasks"},
               {"create_task", "get_task", "execute_task", "update_task", "delete_task"}})},
      {"everything on, gemini", AllOn("gemini"), Concat({kTasks, kSessions, {"browser"}, kAgents, kSubs}),
       Concat({kAgents, kTasks, kSessions, {"browser"}, kSubs})},
      {"everything on, openai", AllOn("openai"), Concat({kTasks, kSessions, {"browser"}, kAgents, kSubs}),
       Concat({kAgents, kTasks, kSessions, kSubs})},
      {"everything on, anthropic", AllOn("anthropic"), Concat({kTasks, kSessions, kAgents, kSubs}),
       Concat({kAgents, kTasks, kSessions, kSubs})},
      {"webhooks with MCP off", worker_webhooks, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config store(tc.cfg);
    EXPECT_EQ(store.Get().llm.tools, tc.get);
    EXPECT_EQ(store.GetLLMConfig().tools, tc.llm);
    EXPECT_EQ(store.Snapshot()->llm.tools, tc.get);
    EXPECT_EQ(store.Stored()->llm.tools, tc.cfg.llm.tools);
  }
}

TEST(DerivedTools, AnthropicComputerToolIsAddedOnceToTheCopy) {
  AgentConfig c = FixedDefaults();
  c.section<operator_::OperatorConfig>()->enabled = true;
  c.llm.model = "claude-sonnet-4-6";
  Config store(c);
  // The second round would find two entries if the first read had added its tool to the stored
  // record instead of to the copy.
  for (int round = 0; round < 2; ++round) {
    AgentConfig got = store.Get();
    ASSERT_EQ(got.llm.builtin_tools.size(), 1u);
    const auto& b = got.llm.builtin_tools[0];
    EXPECT_EQ(b.type, "computer_20251124");
    EXPECT_EQ(b.name, "computer");
    EXPECT_EQ(b.display_width_px, 1024);
    EXPECT_EQ(b.display_height_px, 768);
    EXPECT_EQ(b.display_number, 1);
    EXPECT_EQ(store.GetLLMConfig().builtin_tools.size(), 1u);
  }
  EXPECT_TRUE(store.Stored()->llm.builtin_tools.empty());
}

// An entry the user configured under the name "computer" is completed in place, not joined by a
// second one: its type follows the model, and the values it lacks are filled in.
TEST(DerivedTools, ConfiguredComputerEntryIsRetypedAndFilled) {
  AgentConfig c = FixedDefaults();
  c.section<operator_::OperatorConfig>()->enabled = true;
  c.section<operator_::OperatorConfig>()->display_height = 0;  // takes 768
  c.llm.model = "claude-sonnet-4-5";
  BuiltinToolConfig search;
  search.type = "web_search_20250305";
  search.name = "web_search";
  BuiltinToolConfig comp;
  comp.type = "computer";
  comp.name = "computer";
  // Only the width is set, so 1280 must survive while the height (768) and display number (1) are
  // supplied.
  comp.display_width_px = 1280;
  c.llm.builtin_tools = {search, comp};
  Config store(c);
  // The braced list holds its own copies of the two vectors, so they stay valid in the loop after
  // the records returned by Get and GetLLMConfig are gone.
  for (const auto& tools : {store.Get().llm.builtin_tools, store.GetLLMConfig().builtin_tools}) {
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].type, "web_search_20250305");
    // The web search entry must not pick up display values meant for the computer entry.
    EXPECT_FALSE(tools[0].display_width_px);
    EXPECT_EQ(tools[1].type, "computer_20250124");
    EXPECT_EQ(tools[1].display_width_px, 1280);
    EXPECT_EQ(tools[1].display_height_px, 768);
    EXPECT_EQ(tools[1].display_number, 1);
  }
  EXPECT_EQ(store.Stored()->llm.builtin_tools[1].type, "computer");
}

// For openai the tool shows up in GetLLMConfig but not in Get. It keeps the plain type "computer",
// takes its width from the operator section, and has no display number.
TEST(DerivedTools, OpenAIComputerToolOnlyInTheLLMCopy) {
  AgentConfig c = FixedDefaults();
  c.section<operator_::OperatorConfig>()->enabled = true;
  c.section<operator_::OperatorConfig>()->display_width = 1280;
  c.llm.provider = "openai";
  Config store(c);
  EXPECT_TRUE(store.Get().llm.builtin_tools.empty());
  LLMConfig llm = store.GetLLMConfig();
  ASSERT_EQ(llm.builtin_tools.size(), 1u);
  EXPECT_EQ(llm.builtin_tools[0].type, "computer");
  EXPECT_EQ(llm.builtin_tools[0].display_width_px, 1280);
  EXPECT_EQ(llm.builtin_tools[0].display_height_px, 768);
  EXPECT_FALSE(llm.builtin_tools[0].display_number);

  // An entry already named "computer" is left as it is.
  BuiltinToolConfig preview;
  preview.type = "computer_use_preview";
  preview.name = "computer";
  c.llm.builtin_tools = {preview};
  store.Set(c);
  llm = store.GetLLMConfig();
  ASSERT_EQ(llm.builtin_tools.size(), 1u);
  EXPECT_EQ(llm.builtin_tools[0].type, "computer_use_preview");
  // The section's width of 1280 is not filled in here, unlike in the Anthropic case, where a
  // configured entry is completed.
  EXPECT_FALSE(llm.builtin_tools[0].display_width_px);
}

// Changes the first copy at three depths: a plain field, the derived tool list, and a list inside
// a section. The last would show through in the second copy if sections were shared between
// copies.
TEST(ConfigStore, CopiesArePrivate) {
  Config store(AllOn("gemini"));
  AgentConfig a = store.Get();
  a.llm.tools.clear();
  a.section<memory::MemoryConfig>()->ingest_types.push_back("x/y");
  a.name = "mutated";
  AgentConfig b = store.Get();
  EXPECT_EQ(b.name, "AI Assistant");
  EXPECT_FALSE(b.llm.tools.empty());
  EXPECT_EQ(b.section<memory::MemoryConfig>()->ingest_types, memory::DefaultIngestTypes());
}

TEST(ConfigStore, ConcurrentReadersAndWriters) {
  // Two records a writer alternates between; every read must be whole.
  AgentConfig a = AllOn("gemini");
  a.name = "A";
  AgentConfig b = FixedDefaults();
  b.name = "B";
  b.llm.provider = "anthropic";
  b.section<operator_::OperatorConfig>()->enabled = true;
  // The name and the number of tools belong together: 18 for "A" (6 tasks, 4 sessions, browser, 2
  // agent and 5 subscription names) and 4 for "B" (sessions only). A read mixing the two records
  // gives a count that does not fit its name, so the two counts must stay different.
  const size_t a_tools = WithDerivedTools(a).llm.tools.size();
  const size_t b_tools = WithDerivedTools(b).llm.tools.size();

  Config store(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Readers run until the writer has done its last Set, and count mismatches in an atomic that
      // is checked once after all threads are joined.
      while (!stop.load()) {
        AgentConfig c = store.Get();
        size_t want = c.name == "A" ? a_tools : b_tools;
        if (c.llm.tools.size() != want) bad++;
        LLMConfig l = store.GetLLMConfig();
        if (l.provider != "gemini" && l.provider != "anthropic") bad++;
        auto snap = store.Snapshot();
        if (snap->name != "A" && snap->name != "B") bad++;
      }
    });
  }
  std::thread writer([&] {
    // Even rounds store b and odd rounds store a, so after the first round each Set replaces the
    // record with the other one.
    for (int i = 0; i < 2000; ++i) store.Set(i % 2 ? a : b);
    stop.store(true);
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ConfigStore, ProcessWideStoreIsCreatedOnce) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"CONFIG_PATH", dir.File("c.json")}};
  std::vector<Config*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&seen, i] { seen[i] = &GetConfig(); });
  }
  for (auto& t : threads) t.join();
  for (Config* c : seen) EXPECT_EQ(c, seen[0]);
}

}  // namespace
}  // namespace tolvex::config
