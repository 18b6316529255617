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
// The upload is also taken apart: reading the form in place, reading it as
// it arrives in 64 KiB pieces while hashing the file, hashing alone, the
// store alone, and the database's own INSERT of a 10 MiB BLOB (bound, or
// written in place). Last, expanding a file reference: read and encoded,
// then from the cache.
//
// Page size: larger pages for new files were measured (16 KiB, 64 KiB) and
// not taken: they made the 10 MiB INSERT cheaper but every small commit of
// the chat road dearer (bench_chat_road).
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
#include <vector>

#include <nlohmann/json.hpp>

#include "filesystem/manager.h"
#include "filesystem/multipart.h"
#include "filesystem/routes.h"
#include "platform/refused_write.h"
#include "filesystem/section/section.h"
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
    case 0x01021994:
      return "tmpfs";
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794c7630:
      return "overlayfs";
    default:
      return "fs-0x" + ids::HexEncode(std::string(reinterpret_cast<const char*>(&st.f_type), 4));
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
  db::RefusedRequests refused;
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
    filesystem::FileSystemConfig s;
    s.enabled = true;
    s.max_file_size = 64 << 20;
    s.max_total_size = int64_t{1} << 40;
    s.auto_extract = true;
    s.min_extract_size = 10240;
    s.deduplication = false;  // every upload writes its row
    s.retention_days = 7;
    fm = filesystem::FileManager::WithSection(db, s, "http://bench");
    filesystem::RegisterRoutes(
        router, [f = fm] { return f; }, refused);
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
    // Bodies go to the routes' readers as the server does it (uploads are
    // parsed and hashed while they arrive).
    http::ServerOptions opts;
    opts.body_reader = [this](const http::Request& head) { return router.BodyReaderFor(head); };
    server = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          auto t0 = std::chrono::steady_clock::now();
          router.Serve(w, r);
          handler_ns +=
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        },
        opts);
    (void)server->Listen("127.0.0.1:0");
    server->Start();
    multipart =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.png\"\r\nContent-Type: image/png\r\n\r\n" +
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
  static http::ClientRequest Request(const std::string& method, const std::string& url, const std::string& body,
                                     const std::string& ct) {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (!ct.empty()) req.headers.Set("Content-Type", ct);
    req.timeout = std::chrono::seconds(60);
    return req;
  }
  // The request is built (its body copied) before the timed part: the
  // figures compare what happens from the first byte sent, and the client's
  // own copying of 10 MiB, whose cost depends on what the process freed
  // before, stays out of both sides.
  http::SimpleResponse Do(benchmark::State& state, const std::string& method, const std::string& path,
                          const std::string& body, const std::string& ct = "") {
    state.PauseTiming();
    auto req = Request(method, URL(path), body, ct);
    state.ResumeTiming();
    auto r = http::Fetch(Context::Background(), std::move(req), 64 << 20);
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
    auto r = e.Do(state, "POST", "/sink", Payload());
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
    auto r = e.Do(state, "POST", "/files", e.multipart, "multipart/form-data; boundary=B");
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
    auto r = e.Do(state, "GET", "/source", "");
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
    auto r = e.Do(state, "GET", "/files/" + e.stored_id + "/download", "");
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

// The form read as the server hands a streamed body over: 64 KiB pieces,
// the file part hashed on the way, into a buffer sized from the length.
void BM_UploadStepMultipartStreamed10MiB(benchmark::State& state) {
  auto& e = E(Where::kTmpfs);
  for (auto _ : state) {
    filesystem::MultipartParser p("B");
    p.HashFile("file");
    p.ExpectBodySize(static_cast<int64_t>(e.multipart.size()));
    std::string_view body = e.multipart;
    for (size_t i = 0; i < body.size(); i += 65536) (void)p.Feed(body.substr(i, 65536));
    auto form = p.Finish();
    auto bytes = form->File("file")->TakeAll();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_UploadStepMultipartStreamed10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The database layer alone: one 10 MiB BLOB, committed by the
// writer as the server runs it (every few such rows a checkpoint runs beside
// the writer, and the writer copies what was committed meanwhile itself).
// bound: the bytes bound to the INSERT (as the store does); in_place: the
// row inserted with zeroblob(n) and the bytes written into it (Tx::WriteBlob),
// which measured no faster.
void BM_DbInsertBlob10MiB(benchmark::State& state, Where w, bool in_place) {
  auto& e = E(w);
  const std::string sql =
      std::string(
          "INSERT INTO files (id, thread_id, message_id, filename, mime_type, file_type, size_bytes, "
          "checksum, data, metadata, source, created_at) VALUES (?, '', '', 'x.png', 'image/png', 'image', "
          "?, 'c', ") +
      (in_place ? "zeroblob(?)" : "?") + ", '{}', 'b', '2026-01-01 00:00:00')";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<db::Value> args;
    args.emplace_back("raw" + std::to_string(n++));
    args.emplace_back(static_cast<int64_t>(kSize));
    if (in_place) {
      args.emplace_back(static_cast<int64_t>(kSize));
    } else {
      args.emplace_back(db::Blob{Payload()});
    }
    state.ResumeTiming();
    Error err;
    if (in_place) {
      err = e.db->Transaction([&](db::Tx& tx) -> Error {
        auto r = tx.Exec(sql, args);
        if (!r.ok()) return r.error();
        return tx.WriteBlob("files", "data", r->last_insert_id, 0, Payload());
      });
    } else {
      auto r = e.db->Exec(sql, args);
      if (!r.ok()) err = r.error();
    }
    if (err) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    e.Reset();
    state.ResumeTiming();
  }
  Done(state, e);
}
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, disk_bound, Where::kDisk, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, disk_in_place, Where::kDisk, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, tmpfs_bound, Where::kTmpfs, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DbInsertBlob10MiB, tmpfs_in_place, Where::kTmpfs, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
