/*
 * Pins the rules the file manager keeps when it stores, shares, reads and deletes files: size and
 * total limits, the guests' own bound, de-duplication, expiry, callbacks and exact error texts. A
 * Fixture lets a test change settings between calls, and the manager follows them on its next
 * call. Access counts and ingestion callbacks are handled in the background, so tests drain that
 * work before reading the outcome, while an EventLog waits for events by itself. Bytes with
 * another seed or length gives other content, which is how a test chooses whether de-duplication
 * comes into play.
 */
#include <unistd.h>

#include <filesystem>
#include <set>

#include "fs_test_util.h"
#include "migrations/schema.h"

namespace tolvex::filesystem {
namespace {

TEST(FileManager, SizeLimitAtMaximumAndOneOver) {
  Fixture fx;
  fx.Edit([](auto& s) { s.max_file_size = 4096; });
  // The maximum itself is allowed and only 4097 is refused. The row count afterwards shows that
  // the refused file left nothing behind.
  EXPECT_TRUE(fx.Put(Bytes(4096)).ok());
  auto over = fx.Put(Bytes(4097, 'b'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "file size 4097 exceeds maximum 4096");
  EXPECT_EQ(fx.Rows(), 1);
}

// The bytes of a store go into the statement and come back in the caller's
// own buffer: no copy of a large file is made on the way (and what is read
// back is what was given).
TEST(FileManager, StoreHandsTheBytesOnWithoutCopying) {
  Fixture fx;
  File f = fx.NewFile(Bytes(1 << 20, 'c'));
  const std::string want = f.data;
  // The address is taken before Store so that the check below can tell the caller's original
  // allocation from an equal string put back in its place.
  const char* buffer = f.data.data();
  auto id = fx.fm->Store(Context::Background(), f);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(f.data.data(), buffer);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print a megabyte of bytes on
  // failure.
  EXPECT_TRUE(f.data == want);
  auto back = fx.fm->Get(Context::Background(), *id);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->data == want);
  // Get leaves its access count to background work, which is finished here before the fixture goes
  // away.
  fx.fm->DrainBackgroundForTesting();
}

// Bytes go into the table in place and come back in pieces: on a database
// file and in memory, an empty file, one byte, a page and one, and a file of
// exactly the largest size read back byte for byte, with the checksum of
// what was given.
TEST(FileManager, BytesRoundTripAtEverySize) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  std::string dir = ::testing::TempDir() + "/fm-roundtrip-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // A failed ASSERT returns from the test early, so the directory is removed by a destructor. The
  // error_code overload keeps a failed removal from throwing there.
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  for (const std::string& path : {dir + "/app.db", std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto db = migrations::InitDBAt(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto fm = FileManager::WithSection(*db, DefaultSection());
    // The last size equals max_file_size in DefaultSection, the largest file these settings
    // accept.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, size_t{10485760}}) {
      SCOPED_TRACE(size);
      std::string bytes(size, '\0');
      // Gives byte values well beyond the letters of Bytes, zero included: index 0 gives 0 and
      // index 1 gives 187. The one-byte file is therefore a single zero byte, which code treating
      // the data as a C string would read back as empty.
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
      File f;
      f.filename = "r.png";
      f.mime_type = "image/png";
      f.file_type = "image";
      f.data = bytes;
      f.size_bytes = static_cast<int64_t>(size);
      auto id = fm->Store(Context::Background(), f);
      ASSERT_TRUE(id.ok()) << id.error().message();
      auto back = fm->Get(Context::Background(), *id);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back->size_bytes, static_cast<int64_t>(size));
      EXPECT_TRUE(back->data == bytes);
      EXPECT_EQ(back->checksum, ids::Sha256Hex(bytes));
      // Delete returns an error value that tests false on success. Afterwards the id must read as
      // one that was never stored.
      ASSERT_FALSE(fm->Delete(Context::Background(), *id));
      EXPECT_EQ(fm->Get(Context::Background(), *id).error().message(), "file not found: " + *id);
    }
    // Drained while the database is still open, since the access updates left by Get are written
    // to it.
    fm->DrainBackgroundForTesting();
    (*db)->Close();
  }
}

TEST(FileManager, TotalLimitAtMaximumAndOneOver) {
  Fixture fx;
  fx.Edit([](auto& s) { s.max_total_size = 300; });
  ASSERT_TRUE(fx.Put(Bytes(100, 'a')).ok());
  ASSERT_TRUE(fx.Put(Bytes(200, 'b')).ok());  // exactly the maximum
  // 100 + 200 = 300 fills the limit exactly, so a single further byte is refused, and the message
  // names the current total and the new size.
  auto over = fx.Put(Bytes(1, 'c'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "storage limit exceeded: current 300 + new 1 > max 300");
  // A delete frees its bytes for the next store.
  auto list = fx.fm->ListFiles(Context::Background(), "", 10);
  ASSERT_TRUE(list.ok());
  // Both files were stored at the same clock time, so either may come first in the list; removing
  // 100 or 200 bytes makes room for the one byte in both cases.
  ASSERT_FALSE(fx.fm->Delete(Context::Background(), (*list)[0].id));
  EXPECT_TRUE(fx.Put(Bytes(1, 'c')).ok());
}

TEST(FileManager, TotalIsReadFromTheTableByANewManager) {
  Fixture fx;
  fx.Edit([](auto& s) { s.max_total_size = 150; });
  ASSERT_TRUE(fx.Put(Bytes(100)).ok());
  // A second manager over the same database shares the running total.
  ManagerOptions o;
  o.section = [&] { return std::optional(fx.section->value()); };
  o.public_url = [] { return std::string(); };
  // This manager has stored nothing itself, so the 100 in its message cannot come from its own
  // stores: 100 + 60 = 160 is over 150.
  FileManager other(fx.db, o);
  File f = fx.NewFile(Bytes(60, 'q'));
  auto r = other.Store(Context::Background(), f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "storage limit exceeded: current 100 + new 60 > max 150");
}

TEST(FileManager, ConcurrentStoresCannotPassTheTotal) {
  Fixture fx;
  fx.Edit([](auto& s) { s.max_total_size = 1000; });
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Three files of 300 fit in 1000 and a fourth would make 1200. Checking the total and adding to
  // it must act as one step, or several threads could pass on the same old total. Each thread has
  // its own seed, because equal bytes would be de-duplicated and succeed without using room.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      if (fx.Put(Bytes(300, static_cast<char>('a' + i))).ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
  // The table must agree with the count of successes, so a refused store may not leave a row.
  auto sum = fx.db->QueryRow("SELECT SUM(size_bytes) FROM files");
  EXPECT_EQ((*sum)->Int(0), 900);
}

TEST(FileManager, DeduplicationKeepsOneRowAndOneEvent) {
  Fixture fx;
  EventLog log;
  auto a = fx.Put(Bytes(500));
  auto b = fx.Put(Bytes(500));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fx.Rows(), 1);
  EXPECT_EQ(log.For("file_uploaded", *a, 1).size(), 1u);
  // Concurrent stores of the same bytes cannot both miss the lookup.
  std::vector<std::thread> ts;
  // Guards the set, which six threads fill; Put itself runs outside the lock so that the stores
  // really overlap.
  std::mutex mu;
  std::set<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      auto r = fx.Put(Bytes(700, 'z'));
      std::lock_guard<std::mutex> lk(mu);
      if (r.ok()) ids.insert(*r);
    });
  }
  for (auto& t : ts) t.join();
  // All successful stores returned one id, and the table grew by one row: the 500-byte file and
  // the 700-byte file.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(fx.Rows(), 2);

  // With de-duplication off the same bytes get a row and an id of their own, so two rows may share
  // a checksum and the table cannot require it to be unique.
  fx.Edit([](auto& s) { s.deduplication = false; });
  auto c = fx.Put(Bytes(500));
  ASSERT_TRUE(c.ok());
  EXPECT_NE(*c, *a);
  auto same = fx.db->QueryRow("SELECT COUNT(*) FROM files WHERE checksum = ?", {ids::Sha256Hex(Bytes(500))});
  EXPECT_EQ((*same)->Int(0), 2);
}

TEST(FileManager, DuplicateMovesExpiryToTheLaterOne) {
  Fixture fx;
  fx.Edit([](auto& s) { s.retention_days = 1; });
  auto a = fx.Put(Bytes(64));
  ASSERT_TRUE(a.ok());
  auto first = fx.fm->GetMetadata(*a);
  ASSERT_TRUE(first.ok() && first->expires_at);
  fx.Advance(std::chrono::hours(12));
  ASSERT_EQ(*fx.Put(Bytes(64)), *a);
  auto second = fx.fm->GetMetadata(*a);
  ASSERT_TRUE(second->expires_at);
  // Stored at hour 0 with one day of retention, the row expires at hour 24. The duplicate at hour
  // 12 asks for hour 36, so the expiry moves by 12 hours.
  EXPECT_EQ(second->expires_at->Sub(*first->expires_at), std::chrono::hours(12));
  // An earlier expiry never shortens the row's life.
  File early = fx.NewFile(Bytes(64));
  // This copy asks to expire at hour 12, the clock's present time, which is before the row's hour
  // 36, so the row keeps what it has.
  early.expires_at = Time::FromUnixNanos(*fx.now_ns);
  ASSERT_EQ(*fx.fm->Store(Context::Background(), early), *a);
  EXPECT_EQ(fx.fm->GetMetadata(*a)->expires_at->UnixNanos(), second->expires_at->UnixNanos());
  // A store without expiry makes the shared row permanent.
  fx.Edit([](auto& s) { s.retention_days = 0; });
  ASSERT_EQ(*fx.Put(Bytes(64)), *a);
  // No expiry counts as later than any date, so the shared row loses its own.
  EXPECT_FALSE(fx.fm->GetMetadata(*a)->expires_at);
}

TEST(FileManager, TypeRule) {
  Fixture fx;
  fx.Edit([](auto& s) { s.allowed_types = {"image"}; });
  File upper = fx.NewFile(Bytes(10, 'u'));
  // The allowed list is compared without regard to case, so "IMAGE" passes against "image".
  upper.file_type = "IMAGE";
  EXPECT_TRUE(fx.fm->Store(Context::Background(), upper).ok());
  auto audio = fx.Put(Bytes(10, 'v'), "audio/mpeg");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().message(), "file type 'audio' not allowed");
  // An empty list switches the type rule off; even a file with an empty type is stored.
  fx.Edit([](auto& s) { s.allowed_types = {}; });
  File none = fx.NewFile(Bytes(10, 'w'));
  none.file_type = "";
  EXPECT_TRUE(fx.fm->Store(Context::Background(), none).ok());
}

TEST(FileManager, RecordFieldsIdsAndExpiry) {
  Fixture fx;
  File f = fx.NewFile("hello", "text/plain", "thread-1");
  f.metadata = std::make_shared<const json::Json>(json::Json{{"k", 1}});
  f.source_tool = "tool";
  auto id = fx.fm->Store(Context::Background(), f);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto g = fx.fm->Get(Context::Background(), *id);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->data, "hello");
  EXPECT_EQ(g->checksum, ids::Sha256Hex("hello"));
  EXPECT_EQ(g->thread_id, "thread-1");
  EXPECT_EQ((*g->metadata)["k"], 1);
  // The file was stored without an expiry, so this one comes from the retention setting in
  // DefaultSection.
  ASSERT_TRUE(g->expires_at);
  auto j = FileToJSON(*g);
  // The JSON form leaves out the bytes, and also fields that were not set, such as message_id
  // here; source_tool was set and appears.
  EXPECT_FALSE(j.contains("data"));
  EXPECT_EQ(j["source_tool"], "tool");
  EXPECT_FALSE(j.contains("message_id"));

  // Random ids: two stores of different bytes never share a prefix pattern.
  auto id2 = fx.Put("other", "text/plain");
  ASSERT_TRUE(id2.ok());
  EXPECT_NE(*id, *id2);

  fx.Edit([](auto& s) { s.retention_days = 0; });
  auto id3 = fx.Put("permanent", "text/plain");
  auto m = fx.fm->GetMetadata(*id3);
  ASSERT_TRUE(m.ok());
  // A retention of 0 days means the file is kept without an expiry, and its JSON then has no
  // expires_at key.
  EXPECT_FALSE(m->expires_at);
  EXPECT_FALSE(FileToJSON(*m).contains("expires_at"));
}

TEST(FileManager, AccessCountingAndMissingFiles) {
  Fixture fx;
  auto id = fx.Put("abc", "text/plain");
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(fx.fm->Get(Context::Background(), *id).ok());
  ASSERT_TRUE(fx.fm->Get(Context::Background(), *id).ok());
  ASSERT_TRUE(fx.fm->GetMetadata(*id).ok());
  // The count is written after Get has returned, so reading the row without draining could see
  // fewer than two.
  fx.fm->DrainBackgroundForTesting();
  auto row = fx.db->QueryRow("SELECT access_count, last_accessed FROM files WHERE id = ?", {*id});
  // Two calls of Get count as two accesses; GetMetadata adds none.
  EXPECT_EQ((*row)->Int(0), 2);
  EXPECT_FALSE((*row)->IsNull(1));

  EXPECT_EQ(fx.fm->Get(Context::Background(), "nope").error().message(), "file not found: nope");
  EXPECT_EQ(fx.fm->GetMetadata("nope").error().message(), "file not found: nope");
  // A checksum nobody has is an ordinary answer here: the result is ok and holds no file, whereas
  // Get and GetMetadata report a missing id as an error.
  auto found = fx.fm->FindByChecksum(Context::Background(), "0000");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
}

TEST(FileManager, DeleteRunsTheCallbackFirstAndPublishes) {
  Fixture fx;
  EventLog log;
  std::vector<std::string> seen;
  int64_t rows_at_callback = -1;
  // The callback queries the database itself, so Delete must call it without holding anything that
  // query needs. The count starts at -1 so that a callback that never ran cannot look like a real
  // count.
  fx.fm->SetDeletionCallback([&](const std::string& id) {
    seen.push_back(id);
    rows_at_callback = fx.Rows();
  });
  // A missing id is reported before the callback is reached, so listeners hear only of files that
  // existed.
  EXPECT_EQ(fx.fm->Delete(Context::Background(), "missing").message(), "file not found: missing");
  EXPECT_TRUE(seen.empty());
  auto id = fx.Put("x", "text/plain", "t1");
  ASSERT_FALSE(fx.fm->Delete(Context::Background(), *id));
  EXPECT_EQ(seen, std::vector<std::string>{*id});
  // The row is still there while the callback runs, so a callback can look the file up before it
  // goes.
  EXPECT_EQ(rows_at_callback, 1);
  EXPECT_EQ(fx.Rows(), 0);
  auto evs = log.For("file_deleted", *id, 1);
  ASSERT_EQ(evs.size(), 1u);
  // Delete is given only the id, so the event's thread has to be read from the row before it is
  // removed.
  EXPECT_EQ(evs[0].thread_id, "t1");
  EXPECT_EQ((*evs[0].data)["reason"], "user_request");
}

TEST(FileManager, IngestionCallbackGetsNewFilesOnly) {
  Fixture fx;
  std::mutex mu;
  std::vector<std::string> got;
  fx.fm->SetIngestionCallback([&](const std::string& id, const std::string& name, const std::string& mime,
                                  const std::string& data, bool guest) {
    // The callback runs as background work, so the list is locked here. The test reads it without
    // the lock only after draining.
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(id + "|" + name + "|" + mime + "|" + data + (guest ? "|guest" : "|owner"));
  });
  auto id = fx.Put("doc", "text/plain");
  ASSERT_TRUE(fx.Put("doc", "text/plain").ok());  // de-duplicated: no second call
  File g = fx.NewFile("guest doc", "text/plain");
  g.guest = true;
  auto gid = fx.fm->Store(Context::Background(), g);
  ASSERT_TRUE(gid.ok());
  fx.fm->DrainBackgroundForTesting();
  // Compared in order, so the calls must also arrive in the order of the stores, each with its own
  // guest mark.
  EXPECT_EQ(
      got, (std::vector<std::string>{*id + "|f.bin|text/plain|doc|owner", *gid + "|f.bin|text/plain|guest doc|guest"}));
}

// Guests' files have their own room, a quarter of max_total_size; an
// owner's room is never taken by them.
TEST(FileManager, GuestFilesHaveTheirOwnBound) {
  Fixture fx;
  fx.Edit([](auto& s) { s.max_total_size = 400; });
  auto put = [&](int64_t n, char c, bool guest) {
    File f = fx.NewFile(Bytes(static_cast<size_t>(n), c));
    f.guest = guest;
    return fx.fm->Store(Context::Background(), f);
  };
  auto first = put(60, 'a', true);
  ASSERT_TRUE(first.ok());
  // A quarter of 400 is 100, and 60 + 40 reaches it exactly; one byte more is refused with the
  // guests' figures in the message.
  ASSERT_TRUE(put(40, 'b', true).ok());  // exactly the guests' bound
  auto over = put(1, 'c', true);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "storage limit exceeded: current 100 + new 1 > max 100");
  // Both limits use the same wording, so a caller tells them apart by this cause and not by the
  // text.
  EXPECT_TRUE(over.error().Is(ErrGuestBound())) << "the refusal names the guests' bound as its cause";
  // At the bound, bytes already stored under the same mark are given back.
  auto again = put(60, 'a', true);
  // The lookup for equal bytes has to come before the limit check: counted as new, these 60 bytes
  // would be refused at 100.
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *first);
  // The owner still has the whole maximum, and meets the same order at it.
  auto owners = put(400, 'd', false);
  ASSERT_TRUE(owners.ok());
  auto owner_over = put(1, 'e', false);
  ASSERT_FALSE(owner_over.ok());
  EXPECT_EQ(owner_over.error().message(), "storage limit exceeded: current 400 + new 1 > max 400");
  EXPECT_FALSE(owner_over.error().Is(ErrGuestBound()));
  auto owners_again = put(400, 'd', false);
  ASSERT_TRUE(owners_again.ok()) << owners_again.error().message();
  EXPECT_EQ(*owners_again, *owners);
  // The marks are read back, and a new manager counts both totals from the
  // table.
  ManagerOptions o;
  o.section = [&] { return std::optional(fx.section->value()); };
  o.public_url = [] { return std::string(); };
  FileManager other(fx.db, o);
  File g = fx.NewFile(Bytes(1, 'f'));
  g.guest = true;
  auto r = other.Store(Context::Background(), g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "storage limit exceeded: current 100 + new 1 > max 100");
  EXPECT_TRUE(fx.fm->GetMetadata(*first)->guest);
  // Deleting a guest's file gives its room back.
  ASSERT_FALSE(fx.fm->Delete(Context::Background(), *first));
  // Removing the first file brings the guests' total from 100 to 40, so 60 new bytes reach the
  // bound again. The new seed makes sure they are not taken for stored ones.
  EXPECT_TRUE(put(60, 'g', true).ok());
}

// The same bytes are shared only between files of the same mark, and a
// guest's file expires no later than an owner's.
TEST(FileManager, GuestFilesAreNotSharedWithOwnersAndExpireNoLater) {
  Fixture fx;
  fx.Edit([](auto& s) { s.retention_days = 2; });
  File owner = fx.NewFile("same bytes");
  auto owner_id = fx.fm->Store(Context::Background(), owner);
  File guest = fx.NewFile("same bytes");
  guest.guest = true;
  // The guest asks for 30 days while retention is 2. The clock stands still, so the owner's file
  // expires two days from now and the guest's must be cut back to that.
  guest.expires_at = fx.fm->Now().Add(std::chrono::hours(24 * 30));
  auto guest_id = fx.fm->Store(Context::Background(), guest);
  ASSERT_TRUE(owner_id.ok() && guest_id.ok());
  EXPECT_NE(*owner_id, *guest_id);
  EXPECT_FALSE(fx.fm->GetMetadata(*owner_id)->guest);
  EXPECT_TRUE(fx.fm->GetMetadata(*guest_id)->guest);
  EXPECT_FALSE(fx.fm->GetMetadata(*guest_id)->expires_at->After(*fx.fm->GetMetadata(*owner_id)->expires_at));
  File again = fx.NewFile("same bytes");
  // Two rows now hold these bytes, and an owner's store must find the owner's row, not the guest's
  // newer one.
  EXPECT_EQ(*fx.fm->Store(Context::Background(), again), *owner_id);
}

TEST(FileManager, DisabledAndPublicURL) {
  Fixture fx;
  EXPECT_EQ(fx.fm->GetPublicURL("x").error().message(),
            "no public URL configured - set PUBLIC_URL environment variable or public_url in config");
  struct Case {
    std::string base, want;
  } cases[] = {{"https://a.example/", "https://a.example/files/ID/download"},
               {"https://a.example//", "https://a.example//files/ID/download"},
               {"http://h:1", "http://h:1/files/ID/download"}};
  for (const auto& c : cases) {
    fx.SetURL(c.base);
    EXPECT_EQ(*fx.fm->GetPublicURL("ID"), c.want);
  }
  fx.Edit([](auto& s) { s.enabled = false; });
  // The wording differs by call: GetPublicURL says "filesystem disabled", the others "filesystem
  // is disabled". No file "a" exists, so the setting is also checked before any lookup.
  EXPECT_EQ(fx.fm->GetPublicURL("x").error().message(), "filesystem disabled");
  EXPECT_EQ(fx.Put("a").error().message(), "filesystem is disabled");
  EXPECT_EQ(fx.fm->Get(Context::Background(), "a").error().message(), "filesystem is disabled");
  EXPECT_EQ(fx.fm->Delete(Context::Background(), "a").message(), "filesystem is disabled");
  EXPECT_EQ(fx.fm->GetStats(Context::Background()).error().message(), "filesystem is disabled");
}

TEST(FileManager, DetermineFileTypeAndNames) {
  struct Case {
    const char *mime, *type;
  } types[] = {
      {"text/csv", "document"}, {"application/pdf", "document"}, {"application/json", "other"}, {"Image/png", "other"},
      {"image/png", "image"},   {"video/mp4", "video"},          {"audio/wav", "audio"},        {"", "other"}};
  // The kind goes by a case-sensitive match, so "Image/png" falls to "other", as does JSON, while
  // CSV and PDF count as documents.
  for (const auto& c : types) EXPECT_EQ(DetermineFileType(c.mime), c.type) << c.mime;
  struct Ext {
    const char *mime, *ext;
  } exts[] = {{"image/png", ".png"}, {"audio/webm", ".weba"}, {"application/octet-stream", ".octet-stream"},
              {"noslash", ""},       {"a/b/c", ""},           {"", ""},
              {"IMAGE/PNG", ".PNG"}};
  // A type without an extension of its own gives its subtype as written, so "IMAGE/PNG" becomes
  // ".PNG". Without exactly one slash the result is empty.
  for (const auto& c : exts) EXPECT_EQ(GetExtensionFromMimeType(c.mime), c.ext) << c.mime;
  // The name takes the first 12 characters of the 16-character id and adds the extension.
  EXPECT_EQ(GenerateFilename("image/png", "0123456789abcdef"), "0123456789ab.png");
  struct Det {
    const char *name, *mime;
  } dets[] = {{"NOTES.TXT", "text/plain"},
              {"a.htm", "text/html"},
              {"x.jpeg", "image/jpeg"},
              {"y.webm", "video/webm"},
              {"z", "application/octet-stream"}};
  // The type is found from the extension without regard to case; a name without one gets the
  // general binary type.
  for (const auto& c : dets) EXPECT_EQ(DetectMimeType(c.name), c.mime) << c.name;
}

}  // namespace
}  // namespace tolvex::filesystem
