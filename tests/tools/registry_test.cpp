/*
 * Tests the registry that maps tool names to tools: listing, lookup, replacement, display names
 * and use from several threads. Tests named Registry build their own instance and fill it with
 * FakeTool objects, so they do not affect one another. Tests named DefaultRegistry use the shared
 * process-wide instance through free functions, and what they register stays there for the tests
 * that follow.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "platform/json.h"
#include "test_env.h"
#include "tools/tool.h"

namespace tolvex::tools {
namespace {

using testing::LogCapture;

// Its texts are derived from the name, so a test can tell from a definition which registration it
// came from. Without a display name it answers with the name plus " display".
class FakeTool : public Tool {
 public:
  explicit FakeTool(std::string name, std::string display = "")
      : name_(std::move(name)), display_(std::move(display)) {}
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return display_.empty() ? name_ + " display" : display_; }
  std::string Description() const override { return "describes " + name_; }
  Json InputSchema() const override { return Json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}; }
  // Returns the tool's own name as the result and ignores the inputs; a default Error means
  // success.
  Error Execute(const Context&, const Json&, Json& result) override {
    result = name_;
    return Error();
  }

 private:
  std::string name_;
  std::string display_;
};

// Adds the optional interface for labels that depend on the inputs. An empty answer means there is
// no special label for this call.
class DynamicTool : public FakeTool, public DynamicDisplayNameProvider {
 public:
  DynamicTool() : FakeTool("dyn_tool", "Dynamic") {}
  std::string DynamicDisplayName(const Json& inputs) const override {
    // The agent value must be a string, since get throws on another JSON type.
    if (inputs.is_object() && inputs.contains("agent")) return "Call " + inputs["agent"].get<std::string>();
    return "";
  }
};

std::vector<std::string> Names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(Registry, ListsInByteOrderAndReplacesByName) {
  Registry r;
  r.RegisterTool(std::make_shared<FakeTool>("wait"));
  r.RegisterTool(std::make_shared<FakeTool>("ping"));
  r.RegisterTool(std::make_shared<FakeTool>("get_time"));
  // Byte order puts capitals before small letters: Z is 0x5A and g is 0x67, so Zed is listed
  // first. A case-insensitive sort would place it last.
  r.RegisterTool(std::make_shared<FakeTool>("Zed"));
  EXPECT_EQ(Names(r.ListTools()), (std::vector<std::string>{"Zed", "get_time", "ping", "wait"}));
  EXPECT_EQ(r.ListToolNames(), (std::vector<std::string>{"Zed", "get_time", "ping", "wait"}));

  // Registering a name again replaces the earlier tool, so there are still four entries and ping
  // keeps index 2, now with the new label.
  r.RegisterTool(std::make_shared<FakeTool>("ping", "Second Ping"));
  auto defs = r.ListTools();
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[2].display_name, "Second Ping");
  EXPECT_EQ(defs[2].description, "describes ping");
  EXPECT_EQ(SchemaOf(defs[2])["properties"]["x"]["type"], "string");
}

TEST(Registry, GetToolIsExactAndCaseSensitive) {
  Registry r;
  r.RegisterTool(std::make_shared<FakeTool>("ping"));
  auto ok = r.GetTool("ping");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->Name(), "ping");
  auto missing = r.GetTool("Ping");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "tool 'Ping' not found");
}

// The result follows the request, not the registry's order, and a name asked for twice is returned
// twice. An unknown name is skipped with a log line that lists the available tools in sorted
// order.
TEST(Registry, GetToolsForNamesKeepsOrderRepeatsAndLogsMissing) {
  Registry r;
  r.RegisterTool(std::make_shared<FakeTool>("ping"));
  r.RegisterTool(std::make_shared<FakeTool>("get_time"));
  // Created after the registrations, so the count of one line below covers the lookup alone.
  LogCapture logs;
  auto defs = r.GetToolsForNames({"ping", "nope", "ping"});
  EXPECT_EQ(Names(defs), (std::vector<std::string>{"ping", "ping"}));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("⚠️  Tool 'nope' requested but not found in registry. Available tools: [get_time ping]"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(r.GetToolsForNames({}).empty());
  EXPECT_TRUE(r.GetToolsForNames({"a", "b"}).empty());
}

// The whole text is compared, which also fixes the key order. The display name must not appear in
// the output, and a definition without a schema is written with null instead of losing the key.
TEST(ToolDefinitionJson, HasExactlyNameDescriptionAndSchema) {
  ToolDefinition d = ToolDefinition::Make("n", "Display", "desc", Json{{"type", "object"}});
  std::string text = json::Marshal(ToJson(d));
  EXPECT_EQ(text, R"({"name":"n","description":"desc","input_schema":{"type":"object"}})");
  ToolDefinition empty;
  empty.name = "x";
  EXPECT_EQ(json::Marshal(ToJson(empty)), R"({"name":"x","description":"","input_schema":null})");
}

TEST(DefaultRegistry, HoldsTheEightBuiltInsWithTheirLabels) {
  // Presence is checked, not the complete list, because DynamicDisplayName adds dyn_tool to this
  // same registry and may have run before.
  std::vector<std::string> names = DefaultRegistry().ListToolNames();
  for (const char* want : {"send_notification", "get_time", "ping", "wait", "generate_test_image", "generate_test_pdf",
                           "analyze_image_url", "document_search"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  struct Row {
    const char* name;
    const char* display;
  } rows[] = {{"send_notification", "Send Notification"},
              {"get_time", "Get Current Time"},
              {"ping", "Ping"},
              {"wait", "Wait"},
              {"generate_test_image", "Generate Test Image"},
              {"generate_test_pdf", "Generate Test PDF"},
              {"analyze_image_url", "Analyze Image URL"},
              {"document_search", "Search Documents"}};
  for (const auto& row : rows) EXPECT_EQ(GetDisplayName(row.name), row.display);
  EXPECT_EQ(GetDisplayName("no_such_tool"), "");
  // Every schema is an object schema.
  for (const auto& d : ListAllTools()) EXPECT_EQ(SchemaOf(d)["type"], "object") << d.name;
}

TEST(DefaultRegistry, DynamicDisplayName) {
  // Nothing here removes the tool afterwards. Its schema type is object, so the schema check over
  // ListAllTools holds in either test order.
  RegisterTool(std::make_shared<DynamicTool>());
  EXPECT_EQ(GetDynamicDisplayName("dyn_tool", Json{{"agent", "bob"}}), "Call bob");
  EXPECT_EQ(GetDynamicDisplayName("dyn_tool", Json::object()), "");
  // ping does not take part in dynamic labels, so the answer is empty even though an agent is
  // given; an unknown tool gives the same.
  EXPECT_EQ(GetDynamicDisplayName("ping", Json{{"agent", "bob"}}), "");
  EXPECT_EQ(GetDynamicDisplayName("unknown", Json::object()), "");
}

TEST(Registry, ConcurrentRegistrationAndLookup) {
  Registry r;
  r.RegisterTool(std::make_shared<FakeTool>("base"));
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto t = r.GetTool("base");
        ASSERT_TRUE(t.ok());
        auto defs = r.ListTools();
        ASSERT_FALSE(defs.empty());
        // Strictly ascending names mean that a list taken in the middle of the writes is sorted
        // and free of duplicates. A failed ASSERT leaves only this lambda, which ends that one
        // reader.
        for (size_t k = 1; k < defs.size(); ++k) ASSERT_LT(defs[k - 1].name, defs[k].name);
        r.GetToolsForNames({"base"});
        ++lookups;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    // w is captured by value because the loop changes it while the threads run. Each writer makes
    // 200 registrations over 50 names, so each name is registered four times and replacement is
    // exercised as well.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i)
        r.RegisterTool(std::make_shared<FakeTool>("t" + std::to_string(w) + "_" + std::to_string(i % 50)));
    });
  }
  // The writers are joined before stop is set, so the readers keep looking up during the writes.
  // Joining the readers first would hang, as they loop until stop is true.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  // One base tool plus 3 writers with 50 names each makes 151; the repeated registrations add
  // nothing.
  EXPECT_EQ(r.ListToolNames().size(), 1u + 3 * 50);
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace
}  // namespace tolvex::tools
