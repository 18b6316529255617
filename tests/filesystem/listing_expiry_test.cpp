/*
 * Checks what the file manager reports about its files and how expired ones leave the table. Files
 * go in through a Fixture, whose clock moves only when a test moves it, so creation order and
 * expiry are exact without sleeping. Expiry is driven either by calling CleanupExpired directly or
 * by a CleanupJob, whose waits run in real time while the age of a file is judged by the fixture's
 * clock. Settings changed through Edit between calls apply to the manager's next call.
 */
#include <unistd.h>

#include <atomic>

#include "filesystem/cleanup_job.h"
#include "fs_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::filesystem {
namespace {

// The JSON is compared as whole text, so it fixes the key order too. With no rows the maps stay as
// empty objects, while the oldest and newest times are left out instead of being written as null.
TEST(FileListing, EmptyTableStats) {
  Fixture fx;
  auto s = fx.fm->GetStats(Context::Background());
  ASSERT_TRUE(s.ok());
  auto j = ToJSON(*s);
  EXPECT_EQ(json::Marshal(j), R"({"total_files":0,"total_size_bytes":0,"files_by_type":{},"bytes_by_type":{}})");
  auto g = fx.fm->GetGlobalStats(Context::Background());
  EXPECT_EQ(json::Marshal(ToJSON(*g)),
            R"({"total_files":0,"total_size_bytes":0,"files_by_type":{},"bytes_by_type":{},"by_thread":{}})");
}

TEST(FileListing, StatsByTypeThreadAndTime) {
  Fixture fx;
  auto a = fx.Put(Bytes(10, 'a'), "image/png", "t1");
  fx.Advance(std::chrono::seconds(1));
  auto b = fx.Put(Bytes(20, 'b'), "text/plain", "t1");
  fx.Advance(std::chrono::seconds(1));
  auto c = fx.Put(Bytes(30, 'c'), "image/jpeg");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto s = fx.fm->GetStats(Context::Background());
  // 10 + 20 + 30 = 60 bytes in all; the PNG and the JPEG both count as "image", 10 + 30 = 40. The
  // one-second steps between stores give the oldest and newest file distinct times.
  EXPECT_EQ(s->total_files, 3);
  EXPECT_EQ(s->total_size_bytes, 60);
  EXPECT_EQ(s->files_by_type["image"], 2);
  EXPECT_EQ(s->bytes_by_type["image"], 40);
  EXPECT_EQ(s->oldest_file->UnixNanos(), fx.fm->GetMetadata(*a)->created_at.UnixNanos());
  EXPECT_EQ(s->newest_file->UnixNanos(), fx.fm->GetMetadata(*c)->created_at.UnixNanos());

  // Only a and b carry "t1", so 10 + 20 = 30 bytes. The exact text also shows that a thread's
  // stats carry no oldest or newest time even when it has files, and that "document" comes before
  // "image" although the image was stored first.
  auto t = fx.fm->GetStatsByThread(Context::Background(), "t1");
  EXPECT_EQ(
      json::Marshal(ToJSON(*t)),
      R"({"thread_id":"t1","total_files":2,"total_size_bytes":30,"files_by_type":{"document":1,"image":1},"bytes_by_type":{"document":20,"image":10}})");
  auto unknown = fx.fm->GetStatsByThread(Context::Background(), "zzz");
  EXPECT_EQ(unknown->total_files, 0);

  auto g = fx.fm->GetGlobalStats(Context::Background());
  ASSERT_TRUE(g.ok());
  // Files stored without a thread are grouped under this key. Its presence is asserted first
  // because operator[] on a map would add an empty entry for a missing key.
  ASSERT_TRUE(g->by_thread.count("_no_thread"));
  EXPECT_EQ(g->by_thread["_no_thread"].thread_id, "_no_thread");
  EXPECT_EQ(g->by_thread["_no_thread"].total_size_bytes, 30);
  EXPECT_EQ(g->by_thread["t1"].total_files, 2);
  // The expected order is not alphabetical, so the JSON object has to keep its keys in the order
  // they were added.
  auto keys = ToJSON(*g);
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"total_files", "total_size_bytes", "files_by_type", "bytes_by_type",
                                             "by_thread", "oldest_file", "newest_file"}));
}

TEST(FileListing, ListsFilterAndSearch) {
  Fixture fx;
  // The clock moves 10 ms before each store so that no two files share a creation time; without
  // that, "newest first" would have no definite answer.
  auto store = [&](std::string name, std::string mime, std::string thread, char seed) {
    File f = fx.NewFile(Bytes(5, seed), mime, thread);
    f.filename = name;
    fx.Advance(std::chrono::milliseconds(10));
    return *fx.fm->Store(Context::Background(), f);
  };
  std::string r1 = store("Report.PDF", "application/pdf", "t1", 'a');
  std::string p1 = store("photo_report.png", "image/png", "t2", 'b');
  std::string x = store("x", "image/png", "", 'c');
  auto all = fx.fm->ListFiles(Context::Background(), "", 50);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, x);  // newest first
  EXPECT_FALSE((*all)[0].metadata);
  EXPECT_TRUE((*all)[0].data.empty());
  // A limit of 0 means no rows, not "no limit".
  EXPECT_EQ(fx.fm->ListFiles(Context::Background(), "", 0)->size(), 0u);
  EXPECT_EQ(fx.fm->ListFiles(Context::Background(), "t1", 50)->size(), 1u);
  // An empty thread filter covers all threads, so both images count; "t2" narrows that to one. The
  // PDF is stored as "document" and never shows up under "image".
  EXPECT_EQ(fx.fm->ListFilesFiltered("", "image", 50)->size(), 2u);
  EXPECT_EQ(fx.fm->ListFilesFiltered("t2", "image", 50)->size(), 1u);
  EXPECT_EQ(fx.fm->ListFilesFiltered("t2", "document", 50)->size(), 0u);

  // The match ignores case and may sit anywhere in the name: "report" finds both "Report.PDF" and
  // "photo_report.png".
  auto s = fx.fm->SearchFiles("report", "", 50);
  EXPECT_EQ(s->size(), 2u);
  auto img = fx.fm->SearchFiles("report", "image", 50);
  ASSERT_EQ(img->size(), 1u);
  EXPECT_EQ((*img)[0].id, p1);
  EXPECT_EQ(fx.fm->SearchFiles("_", "", 50)->size(), 3u);  // "_" matches any one character
  // The quote and the statement after it are matched as plain text, so nothing is found and the
  // three rows are still there.
  EXPECT_EQ(fx.fm->SearchFiles("'; DROP TABLE files; --", "", 50)->size(), 0u);
  EXPECT_EQ(fx.Rows(), 3);
  (void)r1;
}

TEST(FileExpiry, PassRulesEventsAndCallbacks) {
  Fixture fx;
  EventLog log;
  std::vector<std::string> called;
  fx.fm->SetDeletionCallback([&](const std::string& id) { called.push_back(id); });
  // A file's expiry is fixed when it is stored, from the retention in force then: a and b get one
  // day, keep gets none, later gets three. Changing the setting afterwards does not touch them.
  fx.Edit([](auto& s) { s.retention_days = 1; });
  auto a = fx.Put(Bytes(10, 'a'), "image/png", "t9");
  auto b = fx.Put(Bytes(10, 'b'));
  fx.Edit([](auto& s) { s.retention_days = 0; });
  auto keep = fx.Put(Bytes(10, 'c'));
  fx.Edit([](auto& s) { s.retention_days = 3; });
  auto later = fx.Put(Bytes(10, 'd'));

  // Exactly at the cut-off: not yet.
  Time expiry = *fx.fm->GetMetadata(*a)->expires_at;
  *fx.now_ns = expiry.UnixNanos();
  // The clock did not move between the stores, so b expires at the same instant as a and both are
  // on the boundary here.
  EXPECT_EQ(*fx.fm->CleanupExpired(Context::Background()), 0);

  // With auto_cleanup off a pass reports 0 and no error, although a, b and later are long past
  // their expiry.
  fx.Edit([](auto& s) { s.auto_cleanup = false; });
  fx.Advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(*fx.fm->CleanupExpired(Context::Background()), 0);
  EXPECT_EQ(fx.Rows(), 4);

  fx.Edit([](auto& s) { s.auto_cleanup = true; });
  EXPECT_EQ(*fx.fm->CleanupExpired(Context::Background()), 3);
  EXPECT_EQ(fx.Rows(), 1);
  EXPECT_TRUE(fx.fm->GetMetadata(*keep).ok());
  // Both lists are sorted because the order in which one pass removes files is not part of what is
  // checked.
  std::sort(called.begin(), called.end());
  std::vector<std::string> want{*a, *b, *later};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(called, want);
  auto ev = log.For("file_expired", *a, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ((*ev[0].data)["reason"], "expiry");
  EXPECT_EQ(ev[0].thread_id, "t9");
  EXPECT_EQ(log.For("file_expired", *later, 1).size(), 1u);
  // The freed bytes count again toward the total.
  fx.Edit([](auto& s) { s.max_total_size = 20; });
  // One 10-byte row is left, so 10 + 10 = 20 just fits. If the 30 removed bytes were still
  // counted, this store would be refused.
  EXPECT_TRUE(fx.Put(Bytes(10, 'e')).ok());
}

TEST(FileExpiry, JobStopsDuringFirstWaitAndRunsPasses) {
  Fixture fx;
  {
    CleanupJob job(fx.fm, std::chrono::hours(1));
    job.Start();
    EXPECT_TRUE(job.Running());
    // Stop has to break into the wait; sitting it out would hold the test for minutes.
    job.Stop();  // within the first five minutes: no pass
    EXPECT_EQ(job.Passes(), 0);
    EXPECT_FALSE(job.Running());
  }
  fx.Edit([](auto& s) { s.retention_days = 1; });
  auto a = fx.Put(Bytes(10, 'a'));
  fx.Advance(std::chrono::hours(48));
  // The last argument removes the first wait and the 1 ms interval lets passes follow at once. The
  // loop below gives them up to 500 * 10 ms = 5 seconds.
  CleanupJob job(fx.fm, std::chrono::milliseconds(1), std::chrono::milliseconds(0));
  job.Start();
  for (int i = 0; i < 500 && job.Passes() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  job.Stop();
  EXPECT_GE(job.Passes(), 2);
  EXPECT_EQ(fx.Rows(), 0);

  // A job over a store without auto_cleanup never starts.
  fx.Edit([](auto& s) { s.auto_cleanup = false; });
  CleanupJob idle(fx.fm, std::chrono::milliseconds(1), std::chrono::milliseconds(0));
  idle.Start();
  EXPECT_FALSE(idle.Running());
  (void)a;
}

// While the database refuses writes (its log was lost under it) the
// expiry passes rest: no expired file has its deletion callback run (its
// row could not go), and the rest is said once, not once a pass.
TEST(FileExpiry, JobRestsWhileTheDatabaseRefusesWrites) {
  // A database in a file is needed here, since one in memory has no log file to lose. The
  // directory is declared before the fixture so that it is destroyed after it.
  test_support::TempDir dir;
  Fixture fx(dir.File("app.db"));
  fx.Edit([](auto& s) { s.retention_days = 1; });
  ASSERT_TRUE(fx.Put(Bytes(10, 'a')).ok());
  fx.Advance(std::chrono::hours(48));
  std::atomic<int> callbacks{0};
  fx.fm->SetDeletionCallback([&](const std::string&) { ++callbacks; });
  // The result 0 also proves that the log file existed under this name, so the refusal asserted
  // next comes from its loss.
  ASSERT_EQ(::unlink(dir.File("app.db-wal").c_str()), 0);
  ASSERT_TRUE(fx.db->WriteRefusal());
  // Capturing starts after the setup, so the single line expected below can only come from the
  // time the job runs; three passes are enough to tell once from once a pass.
  test_support::LogCapture log;
  CleanupJob job(fx.fm, std::chrono::milliseconds(1), std::chrono::milliseconds(0));
  job.Start();
  ASSERT_TRUE(test_support::WaitFor([&] { return job.Passes() >= 3; }));
  job.Stop();
  EXPECT_EQ(callbacks.load(), 0);
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_NE(log.Text().find("⏸️ The file store's expiry rests while the database refuses writes"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvex::filesystem
