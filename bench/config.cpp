// Cost of reading the configuration on the hot paths.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "agents/section/section.h"
#include "config/config.h"
#include "mcp/section/section.h"
#include "operator/section/section.h"
#include "tasks/section/section.h"

namespace {

using tolvex::config::AgentConfig;
using tolvex::config::Config;
using tolvex::config::DefaultAgentConfig;

// ThreadRange(1, 4) runs this with 1, 2 and 4 threads. Since store is a local, each thread reads
// its own Config.
void BM_GetDefault(benchmark::State& state) {
  Config store(DefaultAgentConfig());
  for (auto _ : state) {
    AgentConfig c = store.Get();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_GetDefault)->ThreadRange(1, 4);

void BM_GetAllCapabilitiesOn(benchmark::State& state) {
  AgentConfig c = DefaultAgentConfig();
  // These sections are reached through ->, so the defaults must already hold them; the agents
  // section alone is put in place with emplace() before its flag is set.
  c.section<tolvex::tasks::TasksConfig>()->enabled = true;
  c.section<tolvex::operator_::OperatorConfig>()->enabled = true;
  c.section<tolvex::agents::AgentsConfig>().emplace().enabled = true;
  c.section<tolvex::mcp::MCPConfig>()->webhooks = {"github"};
  Config store(c);
  for (auto _ : state) {
    AgentConfig copy = store.Get();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GetAllCapabilitiesOn);

void BM_GetLLMConfig(benchmark::State& state) {
  Config store(DefaultAgentConfig());
  for (auto _ : state) {
    auto llm = store.GetLLMConfig();
    benchmark::DoNotOptimize(llm);
  }
}
BENCHMARK(BM_GetLLMConfig);

void BM_Snapshot(benchmark::State& state) {
  Config store(DefaultAgentConfig());
  for (auto _ : state) {
    auto snap = store.Snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_Snapshot)->ThreadRange(1, 4);

void BM_Set(benchmark::State& state) {
  Config store(DefaultAgentConfig());
  // Built once ahead of the loop, so the timing covers Set() and not the making of the defaults.
  AgentConfig c = DefaultAgentConfig();
  for (auto _ : state) store.Set(c);
}
BENCHMARK(BM_Set);

void BM_EncodeFile(benchmark::State& state) {
  AgentConfig c = DefaultAgentConfig();
  for (auto _ : state) {
    std::string text = tolvex::config::EncodeFile(c);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeFile);

void BM_ApplyFileText(benchmark::State& state) {
  // The input is exactly what EncodeFile writes for the defaults, encoded once outside the timed
  // loop.
  const std::string text = tolvex::config::EncodeFile(DefaultAgentConfig());
  for (auto _ : state) {
    // A new AgentConfig each round keeps one parse from starting on the result of the one before;
    // its construction and destruction are therefore part of the figure.
    AgentConfig c;
    auto err = tolvex::config::ApplyFileText(text, &c);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ApplyFileText);

}  // namespace
