// The file store over loopback HTTP: uploading and downloading a 10 MiB file
// through the file routes (temporary SQLite database, WAL, synchronous FULL),
// each against the same HTTP stack carrying 10 MiB to a handler that does
// nothing with it; and expanding a file reference, first read and encoded,
// then served from the cache of encoded files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filesystem/manager.h"
#include "filesystem/routes.h"
#include "migrations/schema.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/json.h"
#include "platform/log.h"

namespace {

using namespace tolvex;
constexpr size_t kSize = 10 << 20;

std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

struct Env {
  std::string dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<filesystem::FileManager> fm;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::string payload = Noise(kSize);
  std::string multipart;
  std::string stored_id;

  Env() {
    log::SetSinkForTesting([](std::string_view) {});
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-files-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    dir = ::mkdtemp(buf.data());
    db = *migrations::InitDBAt(dir + "/app.db");
    config::FileSystemConfig s;
    s.enabled = true;
    s.max_file_size = 64 << 20;
    s.max_total_size = int64_t{1} << 40;
    s.auto_extract = true;
    s.min_extract_size = 10240;
    s.deduplication = false;  // every upload writes its row
    s.retention_days = 7;
    fm = filesystem::FileManager::WithSection(db, s, "http://bench");
    filesystem::RegisterRoutes(router, [f = fm] { return f; });
    router.Handle("/sink", [](http::ResponseWriter& w, http::Request& r) {
      benchmark::DoNotOptimize(r.body.data());
      w.Write("ok");
    });
    router.Handle("/source", [this](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Length", std::to_string(payload.size()));
      w.Write(payload);
    });
    server = std::make_unique<http::Server>(router.AsHandler());
    (void)server->Listen("127.0.0.1:0");
    server->Start();
    multipart = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.png\"\r\nContent-Type: image/png\r\n\r\n" +
                payload + "\r\n--B--\r\n";
    filesystem::File f;
    f.filename = "f.png";
    f.mime_type = "image/png";
    f.file_type = "image";
    f.size_bytes = static_cast<int64_t>(payload.size());
    f.data = payload;
    stored_id = *fm->Store(Context::Background(), f);
  }
  ~Env() {
    server->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->Port()) + path; }
  http::SimpleResponse Do(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& ct = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = URL(path);
    req.body = body;
    if (!ct.empty()) req.headers.Set("Content-Type", ct);
    req.timeout = std::chrono::seconds(60);
    auto r = http::Fetch(Context::Background(), req, 64 << 20);
    return r.ok() ? *r : http::SimpleResponse{};
  }
};

Env& E() {
  static Env* e = new Env();
  return *e;
}

void BM_LoopbackCopyUpload10MiB(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto r = e.Do("POST", "/sink", e.payload);
    if (r.status != 200) state.SkipWithError("sink failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_LoopbackCopyUpload10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileUploadMultipart10MiB(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto r = e.Do("POST", "/files", e.multipart, "multipart/form-data; boundary=B");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    state.PauseTiming();
    (void)e.db->Exec("DELETE FROM files WHERE id <> ?", {e.stored_id});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_FileUploadMultipart10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopbackCopyDownload10MiB(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto r = e.Do("GET", "/source", "");
    if (r.body.size() != kSize) state.SkipWithError("source failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_LoopbackCopyDownload10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileDownload10MiB(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto r = e.Do("GET", "/files/" + e.stored_id + "/download", "");
    if (r.body.size() != kSize) state.SkipWithError("download failed");
  }
  e.fm->DrainBackgroundForTesting();
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_FileDownload10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reference to a 1 MiB image: read from the table and encoded every time
// (the cache emptied before each round) against the cached encoding.
void ExpandRef(benchmark::State& state, bool cached) {
  auto& e = E();
  static std::string ref_id = [&] {
    filesystem::File f;
    f.filename = "r.png";
    f.mime_type = "image/png";
    f.file_type = "image";
    f.data = Noise(1 << 20) + "r";
    f.size_bytes = static_cast<int64_t>(f.data.size());
    return *e.fm->Store(Context::Background(), f);
  }();
  stream::ContentBlock b;
  b.type = "image";
  b.source = stream::ContentSource{"file", "image/png", "", "", ref_id};
  std::vector<stream::ContentBlock> blocks{b};
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      // Another checksum makes the cached encoding stale.
      (void)e.db->Exec("UPDATE files SET checksum = ? WHERE id = ?", {ids::NewUUID(), ref_id});
      state.ResumeTiming();
    }
    auto out = e.fm->ExpandFileReferences(blocks);
    benchmark::DoNotOptimize(out);
  }
  e.fm->DrainBackgroundForTesting();
}
void BM_ExpandReferenceUncached1MiB(benchmark::State& state) { ExpandRef(state, false); }
void BM_ExpandReferenceCached1MiB(benchmark::State& state) { ExpandRef(state, true); }
BENCHMARK(BM_ExpandReferenceUncached1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpandReferenceCached1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The store alone (hash, type rule, insert of the BLOB and commit), without HTTP.
void BM_StoreOnly10MiB(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    filesystem::File f;
    f.filename = "s.png";
    f.mime_type = "image/png";
    f.file_type = "image";
    f.data = e.payload;
    f.size_bytes = static_cast<int64_t>(f.data.size());
    auto id = e.fm->Store(Context::Background(), f);
    if (!id.ok()) state.SkipWithError(id.error().message().c_str());
    state.PauseTiming();
    (void)e.db->Exec("DELETE FROM files WHERE id <> ?", {e.stored_id});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_StoreOnly10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
