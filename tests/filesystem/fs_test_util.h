// A file manager over an in-memory database with settings a test can change,
// a clock it can move, and a recorder of FILE events.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.h"
#include "filesystem/manager.h"
#include "filesystem/section/section.h"
#include "platform/ids.h"
#include "support/schema_db.h"

namespace tolvex::filesystem {

inline filesystem::FileSystemConfig DefaultSection() {
  filesystem::FileSystemConfig s;
  s.enabled = true;
  s.max_file_size = 10485760;
  s.max_total_size = 104857600;
  s.auto_extract = true;
  s.min_extract_size = 10240;
  s.deduplication = true;
  s.auto_cleanup = true;
  s.retention_days = 7;
  s.cleanup_orphans = true;
  s.allowed_types = {"image", "document", "audio"};
  return s;
}

struct Fixture {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<filesystem::FileSystemConfig>> section =
      std::make_shared<std::optional<filesystem::FileSystemConfig>>(DefaultSection());
  std::shared_ptr<std::string> public_url = std::make_shared<std::string>();
  std::shared_ptr<int64_t> now_ns = std::make_shared<int64_t>(Time::Now().UnixNanos());
  std::shared_ptr<FileManager> fm;

  // The database in memory, or in the file `path`.
  explicit Fixture(const std::string& path = ":memory:") {
    db = test_support::NewSchemaDB(path);
    ManagerOptions o;
    auto m = mu;
    auto s = section;
    auto u = public_url;
    auto n = now_ns;
    o.section = [m, s] {
      std::lock_guard<std::mutex> lk(*m);
      return *s;
    };
    o.public_url = [m, u] {
      std::lock_guard<std::mutex> lk(*m);
      return *u;
    };
    o.now = [m, n] {
      std::lock_guard<std::mutex> lk(*m);
      return Time::FromUnixNanos(*n);
    };
    fm = std::make_shared<FileManager>(db, std::move(o));
  }

  template <class F>
  void Edit(F f) {
    std::lock_guard<std::mutex> lk(*mu);
    if (!*section) *section = DefaultSection();
    f(**section);
  }
  void SetURL(std::string u) {
    std::lock_guard<std::mutex> lk(*mu);
    *public_url = std::move(u);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lk(*mu);
    *now_ns += d.count();
  }

  File NewFile(std::string data, std::string mime = "image/png", std::string thread = "") {
    File f;
    f.filename = "f.bin";
    f.mime_type = mime;
    f.file_type = DetermineFileType(mime);
    f.size_bytes = static_cast<int64_t>(data.size());
    f.data = std::move(data);
    f.thread_id = std::move(thread);
    f.source = "test";
    return f;
  }
  Result<std::string> Put(std::string data, std::string mime = "image/png", std::string thread = "") {
    File f = NewFile(std::move(data), std::move(mime), std::move(thread));
    return fm->Store(Context::Background(), f);
  }
  int64_t Rows() {
    auto r = db->QueryRow("SELECT COUNT(*) FROM files");
    return r.ok() && *r ? (*r)->Int(0) : -1;
  }
};

// Collects FILE events published while it lives. Deliveries run on the
// bus's own threads and may arrive after unsubscribing, so the collected
// state is shared with the callback.
class EventLog {
 public:
  EventLog() {
    events::SubscriptionFilters f;
    f.categories = {"FILE"};
    auto st = st_;
    auto id = events::GetEventBus().SubscribeFunc(f, [st](const events::EventPtr& ev) {
      std::lock_guard<std::mutex> lk(st->mu);
      st->seen.push_back(*ev);
      st->cv.notify_all();
    });
    EXPECT_TRUE(id.ok());
    if (id.ok()) id_ = *id;
  }
  ~EventLog() { events::GetEventBus().Unsubscribe(id_); }
  // Events of the type whose data names the file id; waits up to a few
  // seconds for `want` of them (delivery is asynchronous).
  std::vector<events::Event> For(const std::string& type, const std::string& file_id, size_t want) {
    std::unique_lock<std::mutex> lk(st_->mu);
    auto match = [&] {
      std::vector<events::Event> out;
      for (const auto& e : st_->seen) {
        if (e.type == type && e.data->value("file_id", "") == file_id) out.push_back(e);
      }
      return out;
    };
    st_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return match().size() >= want; });
    return match();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<events::Event> seen;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::string id_;
};

inline std::string Bytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

}  // namespace tolvex::filesystem
