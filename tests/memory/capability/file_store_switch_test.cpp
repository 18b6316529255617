// The file store switched on while the server runs is in force at once, as
// when the server starts with it on: the model is offered the file tools the
// configuration names, an uploaded document becomes memories, and the
// hourly expiry job runs. Memory (fake Ollama embedder and model on
// loopback), the file store and the configuration API on the test host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "filesystem/capability.h"
#include "memory/capability.h"
#include "memory_server.h"
#include "migrations/schema.h"
#include "platform/ids.h"
#include "settings/capability.h"
#include "support/host/capability_host.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

class FileStoreSwitch : public MemoryServerTest {
 protected:
  void SetUp() override {
    // The file store's section is there but off, as in the defaults.
    config::GetConfig().Set(PrepareDir(
        json{{"llm", {{"provider", "ollama"}, {"model", "fake-model"}, {"tools", {"list_files", "get_file"}}}},
             {"memory",
              {{"enabled", true},
               {"embedding_provider", "ollama"},
               {"embedding_model", "fake-embed"},
               {"auto_ingest_files", true}}},
             {"filesystem", {{"enabled", false}}}}));
    auto db = migrations::InitDBAt(dir_.path() + "/app.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    host_.services().db = *db;
    ASSERT_FALSE(host_.Start());
    port_ = host_.port();
  }
  void TearDown() override { host_.Stop(); }

  // The names of the tools the model was offered in the last chat.
  std::vector<std::string> OfferedTools() {
    std::vector<std::string> names;
    auto chats = ollama_.Chats();
    if (chats.empty() || !chats.back().contains("tools")) return names;
    for (const auto& t : chats.back()["tools"]) names.push_back(t["function"].value("name", ""));
    return names;
  }
  static bool Has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }

  std::shared_ptr<filesystem::FilesystemCapability> files_ = filesystem::MakeFilesystemCapability();
  test_support::CapabilityHost host_{{memory::MakeMemoryCapability(), files_, settings::MakeSettingsCapability()},
                                     {.chat = true}};
};

TEST_F(FileStoreSwitch, SwitchedOnWhileRunningGivesToolsIngestionAndExpiry) {
  Chat("Hello there.");
  EXPECT_FALSE(Has(OfferedTools(), "list_files"));
  EXPECT_EQ(Call("GET", "/files").status, 400);

  // The README's example, sent while the server runs.
  auto posted =
      Call("POST", "/config", R"({"filesystem":{"enabled":true,"max_file_size":10485760,"retention_days":7}})");
  ASSERT_EQ(posted.status, 200) << posted.body;

  // The file tools the configuration names are offered.
  Chat("Which files do I have?");
  auto offered = OfferedTools();
  EXPECT_TRUE(Has(offered, "list_files") && Has(offered, "get_file")) << json(offered).dump();
  EXPECT_NE(files_->Job(), nullptr);

  // An uploaded document becomes memories.
  const std::string text = "The lighthouse keeper paints the stairs blue every spring.";
  auto up =
      Call("POST", "/files",
           json{{"filename", "keeper.txt"}, {"mime_type", "text/plain"}, {"data", ids::Base64Encode(text)}}.dump());
  ASSERT_EQ(up.status, 200) << up.body;
  bool ingested = false;
  json m;
  for (int i = 0; i < 200 && !ingested; ++i) {
    m = Memories();
    for (const auto& x : m["memories"])
      ingested |= x.value("content", "").find("lighthouse keeper") != std::string::npos;
    if (!ingested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ingested) << m.dump();
}

}  // namespace
}  // namespace tolvex::memory
