// The memory capability over services of its own, with a manager the test
// makes: switching memory on and off by a configuration change, and the
// callbacks it hands the file store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "filesystem/section/section.h"
#include "memory/capability.h"
#include "memory/capability/fake_memory.h"
#include "memory/section/section.h"
#include "platform/log.h"
#include "services/file_memory.h"
#include "services/services.h"
#include "support/host/capability_test.h"
#include "support/log_capture.h"

namespace tolvex::memory {
namespace {

namespace config = ::tolvex::config;
using services::MemoryManager;
using services::RetrievedMemory;

using test_support::LogCapture;

using test_support::FakeMemory;

// Runs the memory capability and the ingest hook against recording doubles. A test passes a before
// and an after configuration to `Reconfigure`, which runs the maker the test supplied and fills or
// empties `svc_.memory`. `RecordingFiles` keeps the callbacks it is handed, and the test calls
// them by hand to see what reaches `FakeMemory`. Results are read from the fake's records and from
// the captured log, so each `LogCapture` is made before the call whose lines are checked.
class RecordingFiles : public services::FileStore {
 public:
  bool IsEnabled() const override { return true; }
  Result<std::vector<stream::ContentBlock>> ProcessContentBlocks(const std::vector<stream::ContentBlock>& b,
                                                                 const std::string&, const std::string&,
                                                                 const std::string&) override {
    return b;
  }
  Result<std::vector<stream::ContentBlock>> ExpandFileReferences(const std::vector<stream::ContentBlock>& b) override {
    return b;
  }
  Error ExtractImagesFromToolResult(const stream::JsonPtr& r, const std::string&, const std::string&,
                                    stream::JsonPtr* out, std::vector<std::string>*) override {
    // The result goes back as the same JSON pointer, unchanged; a caller that passes no `out` is
    // tolerated.
    if (out) *out = r;
    return Error();
  }
  void SetIngestionCallback(IngestionCallback cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    ingest_ = std::move(cb);
  }
  void SetDeletionCallback(DeletionCallback cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    delete_ = std::move(cb);
  }
  // Always fails, so the tests exercise forgetting a file by calling the stored deletion callback,
  // not through this method.
  Error Delete(const Context&, const std::string& id) override { return Error::New("file not found: " + id); }
  // Returns a copy made under the lock. The caller can run it with the lock released, and the copy
  // still works after the store's own callback has been cleared, which the `del("f10")` step
  // relies on.
  IngestionCallback ingestion_callback() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ingest_;
  }
  DeletionCallback deletion_callback() const {
    std::lock_guard<std::mutex> lk(mu_);
    return delete_;
  }

 private:
  // Mutable because the const getters lock it too.
  mutable std::mutex mu_;
  IngestionCallback ingest_;
  DeletionCallback delete_;
};

class MemoryCapabilityTest : public test_support::CapabilityTest {
 protected:
  // Adapts a factory without arguments to a `MemoryMaker`, ignoring both arguments the capability
  // passes. An error from `make` is passed on as it is. The lambda holds `make` by value, but
  // anything `make` itself captured by reference must outlive the capability's use of it.
  static MemoryMaker Maker(std::function<Result<std::shared_ptr<services::MemoryManager>>()> make) {
    return [make](auto, const memory::MemoryConfig&) -> Result<BuiltMemory> {
      auto m = make();
      if (!m.ok()) return m.error();
      return BuiltMemory{*m, nullptr};
    };
  }
};

TEST_F(MemoryCapabilityTest, MemoryOnWiresFileCallbacksOnce) {
  std::atomic<int> built{0};
  // Keeps the concrete type and a share of ownership, so the fake's records can still be read
  // after the capability has dropped its manager.
  std::shared_ptr<FakeMemory> made;
  auto cap = MakeMemoryCapability(Maker([&]() -> Result<std::shared_ptr<MemoryManager>> {
    ++built;
    made = std::make_shared<FakeMemory>();
    return std::shared_ptr<MemoryManager>(made);
  }));
  cap->Provide(svc_);
  auto off = With([](config::AgentConfig& c) {
    memory::MemoryConfig m;
    m.enabled = false;
    c.section<memory::MemoryConfig>() = m;
  });
  Configure([](config::AgentConfig& c) {
    memory::MemoryConfig m;
    m.enabled = true;
    m.auto_ingest_files = true;  // ingest_types empty: the five defaults
    c.section<memory::MemoryConfig>() = m;
    filesystem::FileSystemConfig fs;
    fs.enabled = true;
    c.section<filesystem::FileSystemConfig>() = fs;
  });
  // A copy of the stored record; it serves as `after` when switching on and as `before` in the two
  // later calls.
  const auto on = *config::GetConfig().Stored();
  auto fm = std::make_shared<RecordingFiles>();
  // The store has to be in place before `Reconfigure`, since the callbacks are expected on it as
  // soon as that call returns.
  svc_.file_store.Set(fm);

  LogCapture logs;
  cap->Reconfigure({.before = off, .after = on, .given = {"memory"}});
  EXPECT_EQ(built.load(), 1);
  ASSERT_TRUE(svc_.memory.Get());
  EXPECT_TRUE(logs.Contains("✅ Memory manager enabled dynamically"));
  EXPECT_TRUE(logs.Contains("✅ File ingestion callback wired up for memory"));
  auto ingest = fm->ingestion_callback();
  auto del = fm->deletion_callback();
  ASSERT_TRUE(ingest);
  ASSERT_TRUE(del);

  // Three uploads against the default types: the PDF matches, the text file matches despite its
  // charset parameter, and the PNG is refused.
  ingest("f1", "doc.pdf", "application/pdf", "PDF", false);
  ingest("f2", "notes.txt", "text/plain; charset=utf-8", "TXT", false);
  ingest("f3", "pic.png", "image/png", "PNG", false);
  // Comparing the whole vector also shows that the PNG never reached the manager and that the mime
  // type is passed on with its parameter intact.
  EXPECT_EQ(made->ingested,
            (std::vector<std::string>{"doc.pdf|application/pdf|PDF", "notes.txt|text/plain; charset=utf-8|TXT"}));
  EXPECT_TRUE(logs.Contains("[Ingest] ⏭️  Skipping pic.png - mime image/png not in ingest_types"));
  // The 3 is the fixed count `FakeMemory::IngestFile` returns, not a measure of the content.
  EXPECT_TRUE(logs.Contains("[Ingest] ✅ Done: doc.pdf (3 chunks)"));
  del("f9");
  EXPECT_EQ(made->deleted, std::vector<std::string>{"f9"});
  EXPECT_TRUE(logs.Contains("[Delete] ✅ Cleaned up 2 memories for file: f9"));

  // On again: no rebuild.
  cap->Reconfigure({.before = on, .after = on, .given = {"memory"}});
  // Still 1: going from on to on must not run the maker again, which would replace the manager in
  // use.
  EXPECT_EQ(built.load(), 1);

  // Off: dropped, callbacks cleared; the hooks then do nothing.
  cap->Reconfigure({.before = on, .after = off, .given = {"memory"}});
  EXPECT_FALSE(svc_.memory.Get());
  EXPECT_FALSE(fm->ingestion_callback());
  EXPECT_FALSE(fm->deletion_callback());
  EXPECT_TRUE(logs.Contains("✅ Memory manager disabled"));
  del("f10");  // the old callback object: no manager, nothing happens
  // The one entry is "f9" from before the switch-off.
  EXPECT_EQ(made->deleted.size(), 1u);
}

// A maker that fails must leave the slot empty. The expected line shows how the message is built
// up: the maker's own text comes last, behind two prefixes.
TEST_F(MemoryCapabilityTest, MemoryBuildFailureLeavesMemoryAbsent) {
  auto cap = MakeMemoryCapability(
      Maker([]() -> Result<std::shared_ptr<MemoryManager>> { return Error::New("no embedding provider"); }));
  cap->Provide(svc_);
  auto off = With([](config::AgentConfig& c) { c.section<memory::MemoryConfig>() = memory::MemoryConfig{}; });
  Configure([](config::AgentConfig& c) {
    memory::MemoryConfig m;
    m.enabled = true;
    c.section<memory::MemoryConfig>() = m;
  });
  LogCapture logs;
  cap->Reconfigure({.before = off, .after = *config::GetConfig().Stored(), .given = {"memory"}});
  EXPECT_TRUE(logs.Contains(
      "⚠️  Failed to update memory manager: failed to initialize memory manager: no embedding provider"));
  EXPECT_FALSE(svc_.memory.Get());
}

TEST_F(MemoryCapabilityTest, StartupIngestHookLogsItsOwnLines) {
  LogCapture logs;
  // The hook is made while `svc_.memory` is still empty. It looks the manager up on each call, so
  // the same hook starts working once one is set.
  auto hook = services::MakeIngestHook(svc_.memory, {"text/plain", "application/pdf"}, true);
  hook("id", "a.bin", "application/octet-stream", "x", false);
  // The same file gets a different reason after the manager is set, which shows that the missing
  // manager is checked before the mime type.
  EXPECT_TRUE(logs.Contains("[Ingest] ⏭️  Skipping a.bin - memory manager not ready"));
  auto mem = std::make_shared<FakeMemory>();
  svc_.memory.Set(mem);
  hook("id", "a.bin", "application/octet-stream", "x", false);
  EXPECT_TRUE(
      logs.Contains("[Ingest] ⏭️  Skipping a.bin - mime application/octet-stream not in ingest_types "
                    "[text/plain application/pdf]"));
  hook("id", "b.pdf", "application/pdf", "y", false);
  EXPECT_TRUE(logs.Contains("[Ingest] ✓ Mime type matched: application/pdf -> application/pdf"));
  EXPECT_TRUE(logs.Contains("[Ingest] ✅ File ingested: b.pdf (3 chunks)"));
  // Only b.pdf counts; both a.bin calls left no record.
  EXPECT_EQ(mem->ingested.size(), 1u);
  // A file stored for a guest is never learnt from.
  hook("id", "c.pdf", "application/pdf", "z", true);
  EXPECT_TRUE(logs.Contains("[Ingest] ⏭️  Skipping c.pdf - stored for a guest"));
  // c.pdf has the same accepted mime type as b.pdf, so the final `true` argument alone accounts
  // for the count staying at 1.
  EXPECT_EQ(mem->ingested.size(), 1u);
}

}  // namespace
}  // namespace tolvex::memory
