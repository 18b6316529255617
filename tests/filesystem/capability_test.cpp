// The file store capability over services of its own and an in-memory
// database: switching the store on and off by a configuration change.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

#include "config/config.h"
#include "filesystem/capability.h"
#include "filesystem/section/section.h"
#include "fs_test_util.h"
#include "platform/log.h"
#include "services/services.h"
#include "support/host/capability_test.h"
#include "support/log_capture.h"

namespace tolvex::filesystem {
namespace {

using test_support::LogCapture;

class FilesystemCapabilityTest : public test_support::CapabilityTest {
 protected:
  void Open() {
    fx_ = std::make_unique<Fixture>();
    svc_.db = fx_->db;
  }
  std::unique_ptr<Fixture> fx_;
};

TEST_F(FilesystemCapabilityTest, FileStoreSwitching) {
  auto off = With([](config::AgentConfig& c) {
    filesystem::FileSystemConfig fs;
    fs.enabled = false;
    fs.auto_cleanup = true;
    c.section<filesystem::FileSystemConfig>() = fs;
  });
  Open();
  config::GetConfig().Set(off);
  auto cap = filesystem::MakeFilesystemCapability();
  cap->Provide(svc_);
  cap->Start(svc_);
  Configure([](config::AgentConfig& c) { c.section<filesystem::FileSystemConfig>()->enabled = true; });
  const auto on = *config::GetConfig().Stored();
  // A manager made at start-up from a section that was off is put to work
  // when the store is switched on: the file tools get it, the expiry job
  // runs.
  auto startup = cap->Manager();
  ASSERT_TRUE(startup);
  cap->Reconfigure({.before = off, .after = on, .given = {"filesystem"}});
  EXPECT_EQ(cap->Manager(), startup);
  EXPECT_EQ(cap->ToolsManager(), startup);
  ASSERT_TRUE(cap->Job());
  EXPECT_TRUE(cap->Job()->Running());

  LogCapture logs;
  cap->Reconfigure({.before = on, .after = off, .given = {"filesystem"}});
  EXPECT_FALSE(cap->Manager());
  EXPECT_FALSE(svc_.file_store.Get());
  EXPECT_TRUE(logs.Contains("✅ Filesystem disabled"));

  cap->Reconfigure({.before = off, .after = on, .given = {"filesystem"}});
  auto fm = cap->Manager();
  ASSERT_TRUE(fm);
  EXPECT_TRUE(svc_.file_store.Get());
  EXPECT_TRUE(fm->IsEnabled());
  EXPECT_EQ(cap->ToolsManager(), fm);
  auto job = cap->Job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->Running());
  EXPECT_TRUE(logs.Contains("✅ Filesystem enabled dynamically"));
  // No memory manager: no callbacks.
  EXPECT_FALSE(fm->deletion_callback());

  cap->Reconfigure({.before = on, .after = off, .given = {"filesystem"}});
  EXPECT_FALSE(job->Running());
  EXPECT_FALSE(cap->Job());
  // The file tools keep their manager.
  EXPECT_EQ(cap->ToolsManager(), fm);
  cap->Stop();
}

}  // namespace
}  // namespace tolvex::filesystem
