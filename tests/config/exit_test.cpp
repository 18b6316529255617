// Background work (a thread summary, a memory decision) reads the provider
// tables and defaults from threads of its own, which may still run while a
// program exits: the tables outlive the destruction of static objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "config/provider_facts.h"
#include "memory/section/section.h"
#include "reflection/section/section.h"

namespace tolvex::config {
namespace {

std::atomic<uint64_t> g_passes{0};

size_t ReadEveryTable() {
  size_t n = 0;
  for (const auto& p : DecisionProviders()) n += p.size() + static_cast<size_t>(p[0]);
  for (const auto* t : {&SmallModels(), &DefaultEmbeddingModels(), &APIKeyEnvVars(), &ProviderChatEndpoints()}) {
    for (const auto& [k, v] : *t) n += k.size() + v.size() + static_cast<size_t>(k[0]);
  }
  for (const auto& f : AllProviderFacts()) n += f.name.size() + f.context_rules.size();
  for (const auto& t : memory::DefaultIngestTypes()) n += t.size() + static_cast<size_t>(t[0]);
  n += reflection::DefaultReflectionPrompt().size() + static_cast<size_t>(reflection::DefaultReflectionPrompt()[0]);
  return n;
}

// Runs at exit after the tables would have been destroyed: the reader goes
// through them twice more meanwhile.
void AwaitTwoMorePasses() {
  const uint64_t seen = g_passes.load();
  while (g_passes.load() < seen + 2) std::this_thread::yield();
}

TEST(ProviderTablesDeathTest, OutliveTheProgramsExit) {
  // A fresh process, in which the tables are first built below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(AwaitTwoMorePasses);
        const size_t expected = ReadEveryTable();
        std::thread([expected] {
          for (;;) {
            if (ReadEveryTable() != expected) std::_Exit(3);
            ++g_passes;
          }
        }).detach();
        while (g_passes.load() == 0) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvex::config
