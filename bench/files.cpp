// The file store over loopback HTTP: uploading and downloading a 10 MiB file
// through the file routes, each against the same HTTP stack carrying 10 MiB
// to a handler that does nothing with it. Every figure is taken twice: with
// the database (WAL, synchronous FULL) on the real disk and on tmpfs, so the
// disk's flush time can be told from the CPU of our own code.
//
//   /disk   the directory in TOLVEX_BENCH_DISK_DIR, else the working directory
//   /tmpfs  /dev/shm
// The label of each figure names the file system the database was on.
//
// The upload is also taken apart: reading the form in place, hashing, the
// store alone, the database's own INSERT of a 10 MiB BLOB, and that INSERT
// split into its commit (automatic checkpoints off) and the checkpoint.
// Last, expanding a file reference: read and encoded, then from the cache.
#include <benchmark/benchmark.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "filesystem/manager.h"
#include "filesystem/multipart.h"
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

enum class Where { kDisk, kTmpfs };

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

std::string RootFor(Where w) {
  if (w == Where::kTmpfs) return "/dev/shm";
  if (const char* d = std::getenv("TOLVEX_BENCH_DISK_DIR"); d && *d) return d;
  return std::filesystem::current_path().string();
}

// The kind of file system under a path, by its magic number.
std::string FsType(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794c7630: return "overlayfs";
    default: return "fs-0x" + ids::HexEncode(std::string(reinterpret_cast<const char*>(&st.f_type), 4));
  }
}

// Directories made by this run, removed at exit (the environments live to the
// end of the process).
std::string MakeDir(Where w) {
  static std::vector<std::string>* made = [] {
    auto* v = new std::vector<std::string>();
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *made) std::filesystem::remove_all(d, ec);
    });
    return v;
  }();
  std::string tmpl = RootFor(w) + "/tolvex-bench-files-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::fprintf(stderr, "cannot make a directory under %s\n", RootFor(w).c_str());
    std::abort();
  }
  made->push_back(buf.data());
  return buf.data();
}

const std::string& Payload() {
  static const std::string* p = new std::string(Noise(kSize));
  return *p;
}

struct Env {
  std::string dir;
  std::string label;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<filesystem::FileManager> fm;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::string multipart;
  std::string stored_id;
  std::atomic<int64_t> handler_ns{0};
  bool over_http = false;

  explicit Env(Where where) {
    log::SetSinkForTesting([](std::string_view) {});
    dir = MakeDir(where);
    label = FsType(dir);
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
    router.Handle("/source", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Length", std::to_string(Payload().size()));
      w.Write(Payload());
    });
    // The time spent in handlers, to tell the handler's own work from the
    // transfer.
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      auto t0 = std::chrono::steady_clock::now();
      router.Serve(w, r);
      handler_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    });
    (void)server->Listen("127.0.0.1:0");
    server->Start();
    multipart = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.png\"\r\nContent-Type: image/png\r\n\r\n" +
                Payload() + "\r\n--B--\r\n";
    filesystem::File f;
    f.filename = "f.png";
    f.mime_type = "image/png";
    f.file_type = "image";
    f.size_bytes = static_cast<int64_t>(Payload().size());
    f.data = Payload();
    stored_id = *fm->Store(Context::Background(), f);
  }
  ~Env() { server->Stop(); }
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
  // Back to the one stored file (outside the timed part).
  void Reset() { (void)db->Exec("DELETE FROM files WHERE id <> ?", {stored_id}); }
};

Env& E(Where w) {
  static std::map<Where, Env*> envs;
  auto& e = envs[w];
  if (!e) e = new Env(w);
  return *e;
}

// Before the loop of an HTTP figure: its handler time starts at zero.
void Begin(Env& e) {
  e.handler_ns = 0;
  e.over_http = true;
}

void Done(benchmark::State& state, Env& e) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
  state.SetLabel(e.label);
  bool http = e.over_http;
  e.over_http = false;
  if (http && state.iterations() > 0) {
    state.counters["handler_ms"] = static_cast<double>(e.handler_ns) / 1e6 / static_cast<double>(state.iterations());
  }
}

// ---- the figures asked for: upload and download against the socket copy ----------

void BM_LoopbackCopyUpload10MiB(benchmark::State& state, Where w) {
  auto& e = E(w);
  Begin(e);
  for (auto _ : state) {
    auto r = e.Do("POST", "/sink", Payload());
    if (r.status != 200) state.SkipWithError("sink failed");
  }
  Done(state, e);
}
BENCHMARK_CAPTURE(BM_LoopbackCopyUpload10MiB, disk, Where::kDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopbackCopyUpload10MiB, tmpfs, Where::kTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileUploadMultipart10MiB(benchmark::State& state, Where w) {
  auto& e = E(w);
  Begin(e);
  for (auto _ : state) {
    auto r = e.Do("POST", "/files", e.multipart, "multipart/form-data; boundary=B");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    state.PauseTiming();
    e.Reset();
    state.ResumeTiming();
  }
  Done(state, e);
}
BENCHMARK_CAPTURE(BM_FileUploadMultipart10MiB, disk, Where::kDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FileUploadMultipart10MiB, tmpfs, Where::kTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopbackCopyDownload10MiB(benchmark::State& state, Where w) {
  auto& e = E(w);
  Begin(e);
  for (auto _ : state) {
    auto r = e.Do("GET", "/source", "");
    if (r.body.size() != kSize) state.SkipWithError("source failed");
  }
  Done(state, e);
}
BENCHMARK_CAPTURE(BM_LoopbackCopyDownload10MiB, disk, Where::kDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoopbackCopyDownload10MiB, tmpfs, Where::kTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileDownload10MiB(benchmark::State& state, Where w) {
  auto& e = E(w);
  Begin(e);
  for (auto _ : state) {
    auto r = e.Do("GET", "/files/" + e.stored_id + "/download", "");
    if (r.body.size() != kSize) state.SkipWithError("download failed");
  }
  e.fm->DrainBackgroundForTesting();
  Done(state, e);
}
BENCHMARK_CAPTURE(BM_FileDownload10MiB, disk, Where::kDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FileDownload10MiB, tmpfs, Where::kTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the upload taken apart ----------------------------------------------------------

// The form read in place and its file part taken out, as the route does
// (the body copied in beforehand, outside the timed part, as the server
// hands the handler its own body).
void BM_UploadStepMultipartInPlace10MiB(benchmark::State& state) {
  auto& e = E(Where::kTmpfs);
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = e.multipart;
    state.ResumeTiming();
    auto form = filesystem::ParseMultipartFormInPlace("multipart/form-data; boundary=B", std::move(body));
    auto bytes = form->File("file")->TakeAll();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_UploadStepMultipartInPlace10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadStepSha256_10MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ids::Sha256Hex(Payload()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_UploadStepSha256_10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// FileManager::Store alone: type rule, hash, INSERT and commit, no HTTP.
void BM_UploadStepStore10MiB(benchmark::State& state, Where w) {
  auto& e = E(w);
  for (auto _ : state) {
    state.PauseTiming();
    filesystem::File f;
    f.filename = "s.png";
    f.mime_type = "image/png";
    f.file_type = "image";
    f.data = Payload();
    f.size_bytes = static_cast<int64_t>(f.data.size());
    state.ResumeTiming();
    auto id = e.fm->Store(Context::Background(), f);
    if (!id.ok()) state.SkipWithError(id.error().message().c_str());
    state.PauseTiming();
    e.Reset();
    state.ResumeTiming();
  }
  Done(state, e);
}
BENCHMARK_CAPTURE(BM_UploadStepStore10MiB, disk, Where::kDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadStepStore10MiB, tmpfs, Where::kTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The database layer alone: one INSERT of a 10 MiB BLOB in its own implicit
// transaction. mode 0: as the server runs (automatic checkpoints); 1: the
// commit only (automatic checkpoints off, the WAL emptied outside the timed
// part); 2: the checkpoint only (a PASSIVE checkpoint after an untimed
// INSERT, as the automatic one does).
void BM_DbInsertBlob10MiB(benchmark::State& state, Where w, int mode) {
  auto& e = E(w);
  const std::string sql =
      "INSERT INTO files (id, thread_id, message_id, filename, mime_type, file_type, size_bytes, checksum, data, "
      "metadata, source, created_at) VALUES (?, '', '', 'x.png', 'image/png', 'image', ?, 'c', ?, '{}', 'b', "
      "'2026-01-01 00:00:00')";
  if (mode != 0) (void)e.db->Exec("PRAGMA wal_autocheckpoint=0");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<db::Value> args;
    args.emplace_back("raw" + std::to_string(n++));
    args.emplace_back(static_cast<int64_t>(kSize));
    args.emplace_back(db::Blob{Payload()});
    if (mode == 1) (void)e.db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (mode == 2) {
      (void)e.db->Exec(sql, args);
      state.ResumeTiming();
      (void)e.db->Exec("PRAGMA wal_checkpoint(PASSIVE)");
    } else {
      state.ResumeTiming();
      auto r = e.db->Exec(sql, args);
      if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    }
    state.PauseTiming();
    e.Reset();
    state.ResumeTiming();
  }
  if (mode != 0) {
    (void)e.db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)e.db->Exec("PRAGMA wal_autocheckpoint=1000");
  }
  Done(state, e);
}
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, disk_autocheckpoint, Where::kDisk, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, disk_commit_only, Where::kDisk, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, disk_checkpoint_only, Where::kDisk, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, tmpfs_autocheckpoint, Where::kTmpfs, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, tmpfs_commit_only, Where::kTmpfs, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, tmpfs_checkpoint_only, Where::kTmpfs, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same INSERT (automatic checkpoints on, as the server runs) on a
// database laid out otherwise, to see what the database layer could gain:
// larger pages (fewer WAL frames and writes per BLOB, and a 1000-page
// automatic checkpoint that no longer falls on every such commit) and a page
// cache that holds the whole row (no dirty pages spilled to the WAL before
// the commit). Argument: the size of the BLOB; 200 bytes shows what larger
// pages cost the many small commits of the rest of the server.
std::shared_ptr<db::Database> LayoutDb(Where w, int page_size, int cache_kib) {
  static std::map<std::tuple<Where, int, int>, std::shared_ptr<db::Database>> dbs;
  auto& d = dbs[{w, page_size, cache_kib}];
  if (!d) {
    std::string dir = MakeDir(w);
    d = *db::Database::Open(dir + "/app.db");
    (void)d->Exec("PRAGMA journal_mode=DELETE");
    (void)d->Exec("PRAGMA page_size=" + std::to_string(page_size));
    (void)d->Exec("VACUUM");
    (void)d->Exec("PRAGMA journal_mode=WAL");
    (void)d->Exec("PRAGMA cache_size=-" + std::to_string(cache_kib));
    (void)migrations::CreateSchema(*d);
  }
  return d;
}

void BM_DbInsertBlobLayout(benchmark::State& state, Where w, int page_size, int cache_kib) {
  auto d = LayoutDb(w, page_size, cache_kib);
  const auto size = static_cast<size_t>(state.range(0));
  const std::string blob = Payload().substr(0, size);
  auto ps = d->QueryRow("PRAGMA page_size");
  state.SetLabel(FsType(d->path()) + " page_size=" + std::to_string(ps.ok() && *ps ? (*ps)->Int(0) : 0));
  const std::string sql =
      "INSERT INTO files (id, thread_id, message_id, filename, mime_type, file_type, size_bytes, checksum, data, "
      "metadata, source, created_at) VALUES (?, '', '', 'x.png', 'image/png', 'image', ?, 'c', ?, '{}', 'b', "
      "'2026-01-01 00:00:00')";
  int n = 0;
  const bool big = size >= (1 << 20);
  for (auto _ : state) {
    if (big) state.PauseTiming();
    std::vector<db::Value> args;
    args.emplace_back("raw" + std::to_string(n++));
    args.emplace_back(static_cast<int64_t>(size));
    args.emplace_back(db::Blob{blob});
    if (big) state.ResumeTiming();
    auto r = d->Exec(sql, args);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    if (big) {
      state.PauseTiming();
      (void)d->Exec("DELETE FROM files");
      state.ResumeTiming();
    }
  }
  if (!big) (void)d->Exec("DELETE FROM files");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
#define TOLVEX_LAYOUT(name, where, page, cache)                                                     \
  BENCHMARK_CAPTURE(BM_DbInsertBlobLayout, name, where, page, cache)                                \
      ->Arg(kSize)                                                                                  \
      ->Arg(200)                                                                                    \
      ->Unit(benchmark::kMillisecond)                                                               \
      ->UseRealTime()
TOLVEX_LAYOUT(disk_4k_2MiBcache, Where::kDisk, 4096, 2000);
TOLVEX_LAYOUT(disk_4k_64MiBcache, Where::kDisk, 4096, 65536);
TOLVEX_LAYOUT(disk_16k_64MiBcache, Where::kDisk, 16384, 65536);
TOLVEX_LAYOUT(disk_64k_64MiBcache, Where::kDisk, 65536, 65536);
TOLVEX_LAYOUT(tmpfs_4k_2MiBcache, Where::kTmpfs, 4096, 2000);
TOLVEX_LAYOUT(tmpfs_16k_64MiBcache, Where::kTmpfs, 16384, 65536);
TOLVEX_LAYOUT(tmpfs_64k_64MiBcache, Where::kTmpfs, 65536, 65536);
#undef TOLVEX_LAYOUT

// ---- expanding references --------------------------------------------------------------

// A reference to a 1 MiB image: read from the table and encoded every time
// (the cache emptied before each round) against the cached encoding. These
// run last: the resets of the upload figures would delete the file.
void ExpandRef(benchmark::State& state, bool cached) {
  auto& e = E(Where::kDisk);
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
