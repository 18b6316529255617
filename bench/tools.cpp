// Per-message tool selection among 200 configured tools with BM25, manifest
// included, as one chat request does it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/log.h"
#include "tools/loader.h"
#include "tools/tool.h"

namespace {

using tolvex::tools::Json;
using tolvex::tools::ToolDefinition;

// Names and texts depend on the index alone, so each run sees the same tools. For i = 9 the verb
// is number 1, the noun 9 / 8 = 1 and the server 9 % 7 = 2, which gives "server2__list_repo_9".
// Verb and noun pairs repeat after 8 * 15 = 120 tools; the index at the end keeps the names unique
// beyond that.
std::vector<ToolDefinition> MakeTools(int n) {
  const char* verbs[] = {"get", "list", "create", "update", "delete", "search", "send", "fetch"};
  const char* nouns[] = {"issue",   "repo",   "message", "channel", "file",  "event",  "task",   "user",
                         "invoice", "ticket", "page",    "record",  "order", "report", "contact"};
  std::vector<ToolDefinition> tools;
  for (int i = 0; i < n; ++i) {
    std::string verb = verbs[i % 8];
    std::string noun = nouns[(i / 8) % 15];
    std::string name = "server" + std::to_string(i % 7) + "__" + verb + "_" + noun + "_" + std::to_string(i);
    std::string desc = "Use this tool to " + verb + " a " + noun + " in the connected service. Returns the " + noun +
                       " details including identifiers, timestamps and owner information for further steps.";
    Json schema = {
        {"type", "object"},
        {"properties",
         {{noun + "_id", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}, {"query", {{"type", "string"}}}}}};
    tools.push_back(ToolDefinition::Make(name, name, desc, schema));
  }
  return tools;
}

void BM_SelectToolsBM25(benchmark::State& state) {
  // Log lines go to a sink that drops them, so that writing them out does not count in the timed
  // loop.
  tolvex::log::SetSinkForTesting([](std::string_view) {});
  auto tools = MakeTools(200);
  tolvex::tools::LoaderSettings settings;
  settings.mode = "on_demand";
  settings.strategy = "bm25";
  // As a name pattern this covers the indexes divisible by 7, which are 29 of the 200 tools.
  settings.always_load = {"server0__*"};
  settings.bm25 = tolvex::config::BM25Config{5, 1.5};
  // Several verbs and nouns here also occur in the generated names and descriptions, so the
  // ranking has matches to score.
  const std::string message = "Please create a new ticket for the invoice problem and send a message to the channel";
  for (auto _ : state) {
    auto selected = tolvex::tools::LoadToolsWithSettings(settings, message, tools);
    // The manifest is built from the full list, not from the selection.
    auto manifest = tolvex::tools::GenerateToolManifest(tools);
    benchmark::DoNotOptimize(selected);
    benchmark::DoNotOptimize(manifest);
  }
  tolvex::log::SetSinkForTesting(nullptr);
}
BENCHMARK(BM_SelectToolsBM25)->Unit(benchmark::kMicrosecond);

void BM_Tokenize(benchmark::State& state) {
  const std::string text =
      "Use this tool to create a ticket in the connected service. Returns the ticket details including identifiers.";
  for (auto _ : state) benchmark::DoNotOptimize(tolvex::tools::Tokenize(text));
}
BENCHMARK(BM_Tokenize);

}  // namespace
