// The file store through the whole server: real start-up (configuration
// file, database, capabilities, middleware) served on 127.0.0.1:0, the
// scripted model on another loopback port.
#include <malloc.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "filesystem/capability.h"
#include "filesystem/manager.h"
#include "filesystem/section/section.h"
#include "migrations/schema.h"
#include "platform/db_testing.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/json.h"
#include "server/routes.h"
#include "server/server_test_util.h"
#include "services/services.h"
#include "support/model_server.h"
#include "support/raw_client.h"
#include "support/server/live_server.h"
#include "support/temp_dir.h"
#include "tools/tool.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator counts what it has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tolvex::server {
namespace {

using json::Json;

using test_support::Reply;

// The scripted model (the configuration's "ollama"): "ok" unless a test
// queued another reply.
class Provider : public test_support::ModelServer {
 public:
  Provider() : ModelServer([](const test_support::ModelRequest&) { return Reply::Say("ok"); }) {}
};

std::atomic<int64_t> g_clock_offset{0};

struct Live {
  TempDir dir;
  std::unique_ptr<Provider> provider;
  // What the server was started with (put back once it is down).
  test_support::ScopedEnv env;
  test_support::RunningServer running;
  int port = 0;
};

// The server of the tests, started by the first that needs it and kept
// until the program ends, unless a test takes it down (the next test that
// needs one starts it anew). Its API key (none unless a test sets it before
// the server starts: it is read from the environment, which stays as it is
// while the server runs).
Live* g_live = nullptr;
const char* g_api_key = nullptr;

Live* StartLive() {
  auto* l = new Live();
  l->provider = std::make_unique<Provider>();
  Json cfg = {{"agent",
               {{"public_url", "http://files.test/"},
                {"llm", {{"provider", "ollama"}, {"model", "m"}, {"tools", {"generate_test_image"}}}},
                {"memory", {{"enabled", false}}},
                {"filesystem", {{"enabled", true}, {"retention_days", 7}}}}}};
  l->dir.Write("agent-config.json", cfg.dump(2));
  test_support::UseDataDir(l->env, l->dir.path());
  l->env.Set("OLLAMA_BASE_URL", l->provider->URL());
  l->env.Set("AGENT_API_KEY", g_api_key ? std::optional<std::string>(g_api_key) : std::nullopt);
  l->env.Set("PUBLIC_URL", std::nullopt);
  // Time through the seam: the expiry job passes every few milliseconds
  // and reads a clock the tests move.
  filesystem::SetClockForTesting([] { return Time::Now().Add(std::chrono::nanoseconds(g_clock_offset.load())); });
  filesystem::SetCleanupTimingForTesting(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  l->running = test_support::StartServerOrAbort(l->dir.path());
  l->port = l->running.port;
  return l;
}

Live& L() {
  test_support::RemoveAtExit([] { return g_live ? g_live->dir.path() : std::string(); });
  if (!g_live) g_live = StartLive();
  return *g_live;
}

// Takes the server down as the program stops, with its files, and puts back
// the environment it was started with; the next L() starts another.
void TakeDownLive() {
  if (!g_live) return;
  g_live->running.Stop();
  delete g_live;
  g_live = nullptr;
}

http::SimpleResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(L().port) + target;
  req.body = body;
  req.timeout = std::chrono::seconds(60);
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  auto r = http::Fetch(Context::Background(), req, 64 << 20);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : http::SimpleResponse{};
}

Json J(const http::SimpleResponse& r) {
  Json j;
  EXPECT_TRUE(json::Parse(r.body, &j)) << r.body.substr(0, 300);
  return j;
}

std::string Multipart(const std::string& name, const std::string& type, const std::string& data,
                      const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string b;
  for (const auto& [k, v] : fields)
    b += "--B0\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  b += "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: " + type +
       "\r\n\r\n" + data + "\r\n--B0--\r\n";
  return b;
}
const std::pair<std::string, std::string> kMultipartCT{"Content-Type", "multipart/form-data; boundary=B0"};

int64_t Rows(const std::string& where = "1=1", std::vector<db::Value> args = {}) {
  auto r = L().running.prepared->state->db->QueryRow("SELECT COUNT(*) FROM files WHERE " + where, args);
  return r.ok() && *r ? (*r)->Int(0) : -1;
}

std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

void DeleteAll() { ASSERT_TRUE(L().running.prepared->state->db->Exec("DELETE FROM files").ok()); }

// The running total lives in the manager; rows removed behind its back are
// re-read by a fresh manager, so tests that clear the table switch the
// store off and on.
void ResetStore() {
  DeleteAll();
  const auto on = *config::GetConfig().Stored();
  auto off = on;
  off.section<filesystem::FileSystemConfig>()->enabled = false;
  services::Reconfigure(*L().running.prepared->state, {.before = on, .after = off, .given = {"filesystem"}});
  services::Reconfigure(*L().running.prepared->state, {.before = off, .after = on, .given = {"filesystem"}});
}

TEST(FileServer, SizeLimitAtMaximumAndOneOver) {
  L();
  ResetStore();
  std::string max = Noise(10485760, 1);
  auto ok = Call("POST", "/files", Multipart("big.png", "image/png", max), {kMultipartCT});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(J(ok)["size"], 10485760);
  auto over = Call("POST", "/files", Multipart("big2.png", "image/png", Noise(10485761, 2)), {kMultipartCT});
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(J(over)["error"], "Failed to store file: file size 10485761 exceeds maximum 10485760");
  // Over the 64 MiB request cap: refused before any handler runs.
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(L().port) + "/files";
  req.headers.Set(kMultipartCT.first, kMultipartCT.second);
  req.body = std::string(65 << 20, 'x');
  req.timeout = std::chrono::seconds(60);
  auto huge = http::Fetch(Context::Background(), req);
  // 413, or the connection closed while the client still sends.
  if (huge.ok()) {
    EXPECT_EQ(huge->status, 413);
  }
  EXPECT_EQ(Rows(), 1);
}

TEST(FileServer, UploadsDownloadStatsListSearchDelete) {
  L();
  ResetStore();
  std::string bytes = Noise(5000, 3);
  auto a =
      Call("POST", "/files", Multipart("Ré\\\"port\\\".PDF", "application/octet-stream", bytes, {{"thread_id", "th1"}}),
           {kMultipartCT});
  ASSERT_EQ(a.status, 200) << a.body;
  Json ja = J(a);
  std::string id = ja["file_id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(ja["mime_type"], "application/pdf");
  EXPECT_EQ(ja["file_type"], "document");
  // The same bytes as JSON: the same id, still one row.
  auto b = Call("POST", "/files",
                json::Marshal(Json{
                    {"filename", "copy.pdf"}, {"mime_type", "application/pdf"}, {"data", ids::Base64Encode(bytes)}}),
                {{"Content-Type", "application/json"}});
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(J(b)["file_id"], id);
  EXPECT_EQ(Rows(), 1);
  auto c =
      Call("POST", "/files",
           json::Marshal(Json{{"filename", "pic.png"}, {"mime_type", "image/png"}, {"data", ids::Base64Encode("png")}}),
           {{"Content-Type", "application/json"}});
  ASSERT_EQ(c.status, 200);
  std::string pic = J(c)["file_id"];

  auto dl = Call("GET", "/files/" + id + "/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, bytes);
  EXPECT_EQ(dl.headers.Get("Content-Length"), "5000");
  EXPECT_EQ(dl.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(dl.headers.Get("Content-Disposition"),
            "attachment; filename=\"R\\xc3\\xa9\\\"port\\\".PDF\"; filename*=UTF-8''R%C3%A9%22port%22.PDF");

  auto meta = J(Call("GET", "/files/" + id));
  EXPECT_EQ(meta["file"]["thread_id"], "th1");
  EXPECT_EQ(meta["url"], "http://files.test/files/" + id + "/download");

  auto stats = J(Call("GET", "/files/stats"));
  EXPECT_EQ(stats["stats"]["total_files"], 2);
  EXPECT_EQ(stats["stats"]["total_size_bytes"], 5003);
  auto th = J(Call("GET", "/files/stats?thread_id=th1"));
  EXPECT_EQ(th["stats"]["files_by_type"], (Json{{"document", 1}}));
  auto list = J(Call("GET", "/files?thread_id=th1"));
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["files"][0]["url"], "http://files.test/files/" + id + "/download");

  // The model's tools run against the same store.
  auto search = tools::GetTool("search_files");
  ASSERT_TRUE(search.ok());
  Json found;
  ASSERT_FALSE((*search)->Execute(Context::Background(), Json{{"query", "port"}}, found));
  EXPECT_EQ(found["count"], 1);
  EXPECT_EQ(found["files"][0]["file_id"], id);

  EXPECT_EQ(Call("DELETE", "/files/" + pic).status, 200);
  EXPECT_EQ(Call("GET", "/files/" + pic).status, 404);
  EXPECT_EQ(Rows(), 1);
}

TEST(FileServer, ReadsAreOpenWritesNeedTheKey) {
  // The server starts with the key (ctest runs each test in a program of
  // its own).
  // A server of its own, with the key; the tests after it get one without.
  TakeDownLive();
  g_api_key = "secret-k";
  struct WithoutKeyAfter {
    ~WithoutKeyAfter() {
      TakeDownLive();
      g_api_key = nullptr;
    }
  } without_key_after;
  L();
  ResetStore();
  auto up = Call("POST", "/files",
                 json::Marshal(Json{{"filename", "k.png"},
                                    {"mime_type", "image/png"},
                                    {"data", ids::Base64Encode("k")},
                                    {"thread_id", "t-private"}}),
                 {{"Content-Type", "application/json"}, {"X-API-Key", "secret-k"}});
  std::string id = J(up)["file_id"];
  struct Case {
    std::string method, target;
    bool with_key;
    int status;
  } cases[] = {
      {"GET", "/files/" + id + "/download", false, 200},
      {"GET", "/files/" + id, false, 200},
      {"GET", "/files/stats", false, 200},
      {"GET", "/files", false, 401},
      {"POST", "/files", false, 401},
      {"DELETE", "/files/" + id, false, 401},
      {"POST", "/files/cleanup", false, 401},
      {"POST", "/files/cleanup", true, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.with_key) h.push_back({"X-API-Key", "secret-k"});
    EXPECT_EQ(Call(c.method, c.target, "", h).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(Rows(), 1);
  // The global statistics name the threads that hold files: to the owner;
  // a caller without the key gets the counts alone.
  auto keyless = Call("GET", "/files/stats?global=true");
  ASSERT_EQ(keyless.status, 200) << keyless.body;
  EXPECT_EQ(J(keyless)["stats"]["total_files"], 1) << keyless.body;
  EXPECT_FALSE(J(keyless)["stats"].contains("by_thread")) << keyless.body;
  EXPECT_EQ(keyless.body.find("t-private"), std::string::npos) << keyless.body;
  auto owner = Call("GET", "/files/stats?global=true", "", {{"X-API-Key", "secret-k"}});
  EXPECT_EQ(J(owner)["stats"]["by_thread"]["t-private"]["total_files"], 1) << owner.body;
}

// The bytes the process's allocator has handed out and not yet been given
// back: what every object of the process holds on the heap, the server's
// included. Unlike the resident memory it does not move with the
// allocator's caching of freed memory, the threads' stacks or the load on
// the machine.
size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Downloads whose clients read nothing hold no copy of the file: once 20 of
// them on a 9 MiB file are held (the server in this process), 80 more add
// less than one copy of the file per eight of them to the heap (each used to
// hold two copies). A download holds one piece of the file while it sends
// it, and nothing once its client has stopped taking bytes; the read
// connections it borrows keep pages of the file in their caches, at most
// four such connections here (however many CPUs the machine has, which set
// how many there are otherwise).
TEST(FileServer, DownloadsThatAreNotReadHoldNoCopyOfTheFile) {
  L();
  ResetStore();
  db::SetReaderLimitForTesting(4);
  struct RestoreReaders {
    ~RestoreReaders() { db::SetReaderLimitForTesting(0); }
  } restore_readers;
  const std::string bytes = Noise(9 << 20, 7);
  auto up = Call("POST", "/files", Multipart("held.png", "image/png", bytes), {kMultipartCT});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = J(up)["file_id"];
  const std::string target = "/files/" + id + "/download";
  ASSERT_EQ(Call("GET", target).body.size(), bytes.size());  // once read whole

  std::vector<std::unique_ptr<tolvex::test_support::RawClient>> held;
  auto hold = [&](int n) {
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<tolvex::test_support::RawClient>(L().port, 4096));
      held.back()->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (size_t i = held.size() - static_cast<size_t>(n); i < held.size(); ++i) {
      tolvex::test_support::RawClient::Response head;
      ASSERT_TRUE(held[i]->ReadHead(&head, 30000));
      ASSERT_EQ(head.status, 200);
    }
  };
  hold(20);
  const size_t before = HeapBytesInUse();
  hold(80);
  const double grown = (static_cast<double>(HeapBytesInUse()) - static_cast<double>(before)) / (1 << 20);
  std::printf("heap added by 80 more held downloads of 9 MiB: %.1f MiB\n", grown);
  EXPECT_LT(grown, 80 * 9.0 / 8);
  held.clear();
}

TEST(FileServer, ExpiryByTheCleanupJob) {
  L();
  ResetStore();
  auto up =
      Call("POST", "/files",
           json::Marshal(Json{{"filename", "old.png"}, {"mime_type", "image/png"}, {"data", ids::Base64Encode("old")}}),
           {{"Content-Type", "application/json"}});
  std::string id = J(up)["file_id"];
  ASSERT_EQ(Rows("id = ?", {id}), 1);
  // Eight days later the job's next pass removes the file.
  g_clock_offset = std::chrono::nanoseconds(std::chrono::hours(24 * 8)).count();
  for (int i = 0; i < 500 && Rows("id = ?", {id}) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_clock_offset = 0;
  EXPECT_EQ(Rows("id = ?", {id}), 0);
  EXPECT_EQ(Call("GET", "/files/" + id + "/download").status, 404);
}

TEST(FileServer, ChatUploadsBecomeFilesAndToolImagesAreStored) {
  L();
  ResetStore();
  std::string png = Noise(9000, 7);
  std::string b64 = ids::Base64Encode(png);
  ASSERT_GT(b64.size(), 10240u);
  std::string thread = "thread-files-1";
  Json body = {{"message",
                {{{"type", "text"}, {"text", "what is this?"}},
                 {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", b64}}}}}},
               {"thread_id", thread},
               {"stream", false}};
  L().provider->Push(Reply::Say("a picture"));
  auto r = Call("POST", "/chat", json::Marshal(body), {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(J(r)["success"], true) << r.body;
  std::string name = ids::Sha256Hex(png).substr(0, 12) + ".png";
  EXPECT_EQ(Rows("filename = ? AND source = 'user_upload' AND thread_id = ?", {name, thread}), 1);
  // The saved message holds a reference; the model still got the bytes.
  auto saved = L().running.prepared->state->db->QueryRow(
      "SELECT content FROM messages WHERE thread_id = ? AND role = 'user'", {thread});
  ASSERT_TRUE(saved.ok() && *saved);
  EXPECT_EQ((*saved)->Text(0).find(b64), std::string::npos);
  EXPECT_NE((*saved)->Text(0).find("\"file_id\""), std::string::npos);
  auto reqs = L().provider->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().raw.find(b64), std::string::npos);

  // A tool whose result carries an image: the image becomes a stored file.
  L().provider->Push(Reply::Call("generate_test_image", R"({"pattern":"random","width":120,"height":120})"));
  L().provider->Push(Reply::Say("made it"));
  Json body2 = {{"message", "make an image"}, {"thread_id", "thread-files-2"}, {"stream", false}};
  auto r2 = Call("POST", "/chat", json::Marshal(body2), {{"Content-Type", "application/json"}});
  ASSERT_EQ(r2.status, 200) << r2.body;
  EXPECT_EQ(Rows("source = 'generate_test_image' AND thread_id = 'thread-files-2' AND mime_type = 'image/png' "
                 "AND metadata LIKE '%tool_result_image%'"),
            1);
}

}  // namespace
}  // namespace tolvex::server
