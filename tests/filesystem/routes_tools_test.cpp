/*
 * Runs the file routes on a real HTTP server at a loopback port, and the file tools by direct
 * calls. A request goes from Call, or from a raw socket where the pace of reading matters, through
 * the server and router to the fixture's file manager; tests check the reply and, in places, the
 * store behind it. RouteServer ties these together and registers the routes before it starts the
 * server. Its shared present flag lets a test take the file manager away while the server runs.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/routes.h"
#include "platform/refused_write.h"
#include "filesystem/tools.h"
#include "fs_test_util.h"
#include "platform/http_client.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::filesystem {
namespace {

// One server with a store of its own. The body reader below captures this, so the object must stay
// where it was built: it can be neither copied nor moved, and Download further down holds it by
// pointer.
struct RouteServer {
  db::RefusedRequests refused;  // this server's
  Fixture fx;
  // Switched by the test while the server may read it, hence atomic. The routes' lambda holds a
  // share of it and loads it each time it is asked for the file manager, so a switch needs no
  // restart.
  std::shared_ptr<std::atomic<bool>> present = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<http::Server> server;
  http::Router router;
  int port = 0;

  // streamed: request bodies go to the routes' readers as the server does
  // it (uploads parsed and hashed while they arrive); else every body is
  // collected whole first.
  explicit RouteServer(bool streamed = true, http::ServerOptions opts = {}, const std::string& db_path = ":memory:")
      : fx(db_path) {
    auto fm = fx.fm;
    auto p = present;
    RegisterRoutes(
        router, [fm, p] { return p->load() ? fm : nullptr; }, refused);
    // Has to be set before the server is built, as opts is handed over there.
    if (streamed) opts.body_reader = [this](const http::Request& head) { return router.BodyReaderFor(head); };
    server = std::make_unique<http::Server>(router.AsHandler(), opts);
    // Port 0 lets the system pick a free port, so the number is known only after Listen.
    EXPECT_FALSE(server->Listen("127.0.0.1:0"));
    port = server->Port();
    server->Start();
  }
  // Stops serving before the members go: the router, declared after the server, is destroyed
  // before it.
  ~RouteServer() { server->Stop(); }

  // Waits for the whole reply, with a timeout of 20 seconds. A failed transfer is recorded as a
  // test failure and gives a default response, so the caller goes on with that.
  http::SimpleResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& content_type = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + target;
    req.body = body;
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    req.timeout = std::chrono::seconds(20);
    auto r = http::Fetch(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : http::SimpleResponse{};
  }
  json::Json J(const http::SimpleResponse& r) {
    json::Json j;
    EXPECT_TRUE(json::Parse(r.body, &j)) << r.body;
    return j;
  }
};

// The fields come before the file, and an empty content_type leaves that header line out. Names go
// in without escaping, so a quote would end the file name early; tests with such names build the
// body or store the file themselves.
std::string Form(const std::string& filename, const std::string& content_type, const std::string& data,
                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += "--BND\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  b += "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  if (!content_type.empty()) b += "Content-Type: " + content_type + "\r\n";
  b += "\r\n" + data + "\r\n--BND--\r\n";
  return b;
}
const char* kMultipart = "multipart/form-data; boundary=BND";

// Uploads behave the same whether the body is read as it arrives or whole.
class FileUploads : public ::testing::TestWithParam<bool> {};
// The flag reaches RouteServer's constructor through GetParam, so one set of expectations has to
// hold for both ways of reading.
INSTANTIATE_TEST_SUITE_P(BodyRead, FileUploads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Streamed" : "Collected"; });

TEST_P(FileUploads, UploadDownloadGetDelete) {
  RouteServer s(GetParam());
  s.fx.SetURL("http://pub/");
  // The part says application/octet-stream, yet text/plain is expected below: with this generic
  // type the extension decides, here even in capitals.
  auto up = s.Call("POST", "/files", Form("NOTES.TXT", "application/octet-stream", "hello", {{"thread_id", "t1"}}),
                   kMultipart);
  ASSERT_EQ(up.status, 200) << up.body;
  auto j = s.J(up);
  std::string id = j["file_id"];
  EXPECT_EQ(j["mime_type"], "text/plain");
  EXPECT_EQ(j["file_type"], "document");
  EXPECT_EQ(j["size"], 5);
  EXPECT_EQ(j["message"], "File NOTES.TXT uploaded successfully");
  // The same bytes again: the same id.
  auto again = s.Call("POST", "/files", Form("other.txt", "text/plain", "hello"), kMultipart);
  // The name and thread differ from the first upload, so they play no part in the id. No second
  // record appears either: the checks below still find NOTES.TXT, thread t1 and a count of 1.
  EXPECT_EQ(s.J(again)["file_id"], id);

  auto dl = s.Call("GET", "/files/" + id + "/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "hello");
  EXPECT_EQ(dl.headers.Get("Content-Length"), "5");
  EXPECT_EQ(dl.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=\"NOTES.TXT\"");
  // The browser keeps to the stored type instead of guessing one from the bytes.
  EXPECT_EQ(dl.headers.Get("X-Content-Type-Options"), "nosniff");

  auto get = s.Call("GET", "/files/" + id);
  auto g = s.J(get);
  EXPECT_EQ(g["success"], true);
  EXPECT_EQ(g["file"]["thread_id"], "t1");
  EXPECT_EQ(g["file"]["source"], "upload");
  EXPECT_FALSE(g["file"].contains("data"));
  EXPECT_EQ(g["url"], "http://pub/files/" + id + "/download");

  auto list = s.J(s.Call("GET", "/files?limit=abc"));
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["files"][0]["id"], id);
  EXPECT_EQ(list["files"][0]["url"], "http://pub/files/" + id + "/download");

  auto del = s.Call("DELETE", "/files/" + id);
  EXPECT_EQ(s.J(del), (json::Json{{"success", true}, {"message", "File deleted successfully"}}));
  auto del2 = s.Call("DELETE", "/files/" + id);
  EXPECT_EQ(del2.status, 404);
  EXPECT_EQ(s.J(del2), (json::Json{{"success", false}, {"error", "File not found"}}));
  auto dl2 = s.Call("GET", "/files/" + id + "/download");
  EXPECT_EQ(dl2.status, 404);
  EXPECT_EQ(dl2.body, "File not found\n");
}

// A named file of zero bytes is a file like any other: stored, listed and
// downloaded as nothing.
TEST_P(FileUploads, EmptyFileIsStored) {
  RouteServer s(GetParam());
  // The file name makes this a file, whatever its size; a part with an empty name is refused in
  // JSONUploadAndErrors.
  auto up = s.Call("POST", "/files", Form("empty.txt", "text/plain", ""), kMultipart);
  ASSERT_EQ(up.status, 200) << up.body;
  auto j = s.J(up);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["filename"], "empty.txt");
  EXPECT_EQ(j["size"], 0);
  std::string id = j["file_id"];
  EXPECT_EQ(s.J(s.Call("GET", "/files/" + id))["file"]["size_bytes"], 0);
  auto dl = s.Call("GET", "/files/" + id + "/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "");
  EXPECT_EQ(dl.headers.Get("Content-Length"), "0");
}

// The file name as browsers and curl send a non-ASCII one (the extended
// form, alone or after the plain one), and content that holds near-boundaries
// and arrives whole: what is downloaded is what was sent.
TEST_P(FileUploads, ExtendedFileNamesAndExactBytes) {
  RouteServer s(GetParam());
  // 70032 bytes: a head of 30 with the look-alikes, 70000 of filler and a final CRLF. That CRLF
  // stands right before the one that belongs to the closing delimiter, and just the latter may be
  // cut off.
  std::string data = "%PDF\r\n--BNDx\r\n--BN\r\n--BND \tx\r\n" + std::string(70000, 'p') + "\r\n";
  struct Case {
    const char* what;
    std::string disposition;
    std::string name;
  } cases[] = {
      {"extended only", "form-data; name=\"file\"; filename*=UTF-8''r%C3%A9sum%C3%A9.PDF", "r\xC3\xA9sum\xC3\xA9.PDF"},
      {"plain and extended", "form-data; name=\"file\"; filename=\"resume.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.PDF",
       "r\xC3\xA9sum\xC3\xA9.PDF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = "--BND\r\nContent-Disposition: " + c.disposition +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--BND--\r\n";
    auto up = s.Call("POST", "/files", body, kMultipart);
    ASSERT_EQ(up.status, 200) << up.body;
    auto j = s.J(up);
    EXPECT_EQ(j["filename"], c.name);
    EXPECT_EQ(j["mime_type"], "application/pdf");
    EXPECT_EQ(j["file_type"], "document");
    EXPECT_EQ(j["size"], data.size());
    EXPECT_EQ(s.fx.fm->GetMetadata(j["file_id"])->checksum, ids::Sha256Hex(data));
    auto dl = s.Call("GET", "/files/" + j["file_id"].get<std::string>() + "/download");
    EXPECT_EQ(dl.status, 200);
    EXPECT_TRUE(dl.body == data) << "downloaded bytes differ";
    // The plain name spells the two bytes of é as backslash escapes in ASCII; the starred one
    // carries the real name, percent-encoded.
    EXPECT_EQ(dl.headers.Get("Content-Disposition"),
              "attachment; filename=\"r\\xc3\\xa9sum\\xc3\\xa9.PDF\"; filename*=UTF-8''r%C3%A9sum%C3%A9.PDF");
    // Both cases send the same bytes. Without the delete the second upload would meet the first
    // one's record and not be stored afresh.
    ASSERT_FALSE(s.fx.fm->Delete(Context::Background(), j["file_id"]));
  }
}

TEST_P(FileUploads, JSONUploadAndErrors) {
  RouteServer s(GetParam());
  std::string data = ids::Base64Encode("png-bytes");
  auto ok = s.Call("POST", "/files",
                   json::Marshal(json::Json{
                       {"filename", "a.png"}, {"mime_type", "image/png"}, {"data", data}, {"metadata", {{"k", "v"}}}}),
                   "application/json");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string id = s.J(ok)["file_id"];
  EXPECT_EQ(s.J(ok)["message"], "File a.png uploaded successfully");
  EXPECT_EQ((*s.fx.fm->GetMetadata(id)->metadata)["k"], "v");

  // Input that cannot be read gives 400, a file the store refuses gives 500. YQ== is valid base64
  // for "a", so that row fails on its missing type instead. The cut form keeps 30 bytes: 7 of the
  // delimiter line, 21 of "Content-Disposition: " and the first 2 of its value.
  struct Case {
    std::string body, ct;
    int status;
    std::string error;
  } cases[] = {
      {"not json", "text/plain", 400, "Invalid request body"},
      {R"({"filename": 5})", "application/json", 400, "Invalid request body"},
      {R"({"data": "%%%"})", "application/json", 400, "Invalid base64 data"},
      {R"({"filename": "x", "data": "YQ=="})", "application/json", 500,
       "Failed to store file: file type '' not allowed"},
      {Form("a.txt", "", "x").substr(0, 30), kMultipart, 400,
       "Failed to parse multipart form: multipart: NextPart: unexpected EOF"},
      {"--BND--\r\n", kMultipart, 400, "No file provided. Use form field 'file'"},
      {"--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--BND--\r\n", kMultipart, 400,
       "No file provided. Use form field 'file'"},
      {"x", "multipart/form-data", 400, "Failed to parse multipart form: no multipart boundary param in Content-Type"},
      {Form("v.mp4", "video/mp4", "vid"), kMultipart, 500, "Failed to store file: file type 'video' not allowed"},
  };
  for (const auto& c : cases) {
    auto r = s.Call("POST", "/files", c.body, c.ct);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(s.J(r), (json::Json{{"success", false}, {"error", c.error}})) << c.body;
  }
}

TEST(FileRoutes, PathsMethodsStatsCleanupAndDisabled) {
  RouteServer s;
  ASSERT_TRUE(s.fx.Put("a", "text/plain", "t1").ok());
  ASSERT_TRUE(s.fx.Put("b", "image/png").ok());
  // In the place of an id, the words download, cleanup and stats are not looked up as files, while
  // nope is and gives 404. The cleanup row finds nothing to remove, so both files are left for the
  // counts below.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/files/", 400, "File ID required\n"},
      {"GET", "/files/download", 400, "File ID required\n"},
      {"PUT", "/files/x", 405, "Method not allowed\n"},
      {"PUT", "/files", 405, "Method not allowed\n"},
      {"GET", "/files/cleanup", 405, "Method not allowed\n"},
      {"POST", "/files/stats", 405, "Method not allowed\n"},
      {"GET", "/files/nope", 404, "{\"error\":\"File not found\",\"success\":false}\n"},
      {"POST", "/files/cleanup", 200, "{\"files_cleaned\":0,\"message\":\"Cleaned up 0 files\",\"success\":true}\n"},
  };
  for (const auto& c : cases) {
    auto r = s.Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  auto stats = s.J(s.Call("GET", "/files/stats"));
  EXPECT_EQ(stats["stats"]["total_files"], 2);
  // When both are given, thread_id wins over global=true.
  auto thread = s.J(s.Call("GET", "/files/stats?thread_id=t1&global=true"));
  EXPECT_EQ(thread["stats"]["thread_id"], "t1");
  EXPECT_EQ(thread["stats"]["total_files"], 1);
  auto global = s.J(s.Call("GET", "/files/stats?global=true"));
  EXPECT_EQ(global["stats"]["by_thread"]["_no_thread"]["total_files"], 1);

  // The server keeps running, but its routes now get a null file manager. The list reports this as
  // JSON, the download as plain text, and the upload behind its usual error prefix.
  s.present->store(false);
  EXPECT_EQ(s.Call("GET", "/files").body, "{\"error\":\"Filesystem is disabled\",\"success\":false}\n");
  EXPECT_EQ(s.Call("GET", "/files/x/download").body, "Filesystem is disabled\n");
  EXPECT_EQ(s.J(s.Call("POST", "/files", Form("a.txt", "text/plain", "x"), kMultipart))["error"],
            "Failed to store file: filesystem is disabled");
}

// A file system of `bytes` of its own (tmpfs) at a temporary folder, for as
// long as the object lives; not mounted where this process may not mount.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    // A failed mount is no test failure here; the caller asks mounted() and skips.
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    // Runs before dir_ is destroyed, so its folder is no mount point by then. MNT_DETACH takes the
    // mount away at once, even if a file on it is still open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Writes a file until the disk takes no more.
  void Fill() const {
    const int fd = ::open(File("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // Sizes 512, 256 and so on down to 1, each written until it no longer fits. Once n = 1 fails,
    // not one byte more goes in.
    for (size_t n = 512; n > 0; n /= 2) {  // the last block's room
      while (::write(fd, chunk.data(), n) > 0) {
      }
    }
    // Has to be read before close, which may overwrite errno.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  test_support::TempDir dir_;
  bool mounted_ = false;
};

// A delete is written to the database's log before it frees anything: on a
// full disk it succeeds or says why, never a bare failure.
TEST(FileRoutes, DeleteOnAFullDiskSucceedsOrSaysWhy) {
  // Room for the schema's log (nearly 1 MiB before any checkpoint), the
  // file and a filler that, once removed, leaves room for the delete.
  SmallDisk disk(2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN)";
  std::string id;
  {
    // The inner block ends the server and its database while the disk is still mounted.
    RouteServer s(true, {}, disk.File("app.db"));
    auto put = s.fx.Put(std::string(200 * 1024, 'x'));
    ASSERT_TRUE(put.ok()) << put.error().message();
    id = *put;
    disk.Fill();
    auto del = s.Call("DELETE", "/files/" + id);
    // Either result is allowed, but reply and store must agree: 200 with the row gone, or 507 with
    // the row still there.
    if (del.status == 200) {
      EXPECT_EQ(s.fx.Rows(), 0);
    } else {
      EXPECT_EQ(del.status, 507) << del.body;
      EXPECT_EQ(s.J(del), (json::Json{{"success", false},
                                      {"error",
                                       "Failed to delete file: the disk under the database is full; "
                                       "free some space and try again"}}));
      EXPECT_EQ(s.fx.Rows(), 1);
    }
    // With room again the delete goes through.
    ASSERT_EQ(::unlink(disk.File("filler").c_str()), 0);
    auto again = s.Call("DELETE", "/files/" + id);
    // 404 is right only if the first delete went through; after a 507 this one has to return 200.
    EXPECT_TRUE(again.status == 200 || (del.status == 200 && again.status == 404)) << again.status << again.body;
    EXPECT_EQ(s.fx.Rows(), 0);
    s.fx.db->Close();
  }
}

TEST(FileRoutes, DispositionCannotBreakTheHeader) {
  // Quotes and backslashes get a backslash in front, CR and LF turn into the visible pairs \r and
  // \n, and bytes outside ASCII into \xNN, with filename* added for the real name.
  EXPECT_EQ(AttachmentDisposition("a\"b\\c.txt"), "attachment; filename=\"a\\\"b\\\\c.txt\"");
  EXPECT_EQ(AttachmentDisposition("x\r\nSet-Cookie: y"), "attachment; filename=\"x\\r\\nSet-Cookie: y\"");
  EXPECT_EQ(AttachmentDisposition("é.txt"), "attachment; filename=\"\\xc3\\xa9.txt\"; filename*=UTF-8''%C3%A9.txt");
  RouteServer s;
  File f = s.fx.NewFile("q", "text/plain");
  // Stored directly, as the quote and line break would spoil the headers of a form. In the reply
  // the line break has to arrive as text, or X-Injected would become a header of its own.
  f.filename = "evil\"\r\nX-Injected: 1.txt";
  auto id = s.fx.fm->Store(Context::Background(), f);
  auto dl = s.Call("GET", "/files/" + *id + "/download");
  EXPECT_EQ(dl.status, 200);
  EXPECT_FALSE(dl.headers.Has("X-Injected"));
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=\"evil\\\"\\r\\nX-Injected: 1.txt\"");
}

// Pseudo-random bytes by xorshift, the same on each run. A piece sent twice or out of order shows
// up in a comparison, which it would not in a run of one letter. The start value must not be 0,
// since shifts and xors of 0 stay 0.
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

// A download goes out as the client takes it: a client that pauses gets
// every byte, in order, once it reads on (the reading resumes where the
// client stopped taking bytes); a client that takes nothing is cut off after
// the write deadline; a file deleted while its download waits ends the
// download short. Only the client that takes nothing meets a short write
// deadline: the others' pauses, however long a loaded machine makes them,
// stay far within theirs.
TEST(FileRoutes, DownloadsGoOutAsTheClientTakesThem) {
  const std::string bytes = Noise(9 << 20);
  // Bounds on waiting for the server, far above what it needs.
  constexpr int kPatienceMs = 60000;
  const auto patience = std::chrono::milliseconds(kPatienceMs);
  struct Download {
    std::unique_ptr<RouteServer> server;
    std::string id;
    std::string request;
  };
  // Gives each scenario its own server and write deadline. A failed Put leaves id empty; the
  // callers ASSERT on that, since ASSERT needs a function that returns void and this one returns a
  // Download.
  auto start = [&](std::chrono::milliseconds write_timeout) {
    http::ServerOptions opts;
    opts.write_timeout = write_timeout;
    Download d{std::make_unique<RouteServer>(true, opts), "", ""};
    auto id = d.server->fx.Put(bytes);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (id.ok()) d.id = *id;
    d.request = "GET /files/" + d.id + "/download HTTP/1.1\r\nHost: t\r\n\r\n";
    return d;
  };

  {
    SCOPED_TRACE("a reader that pauses");
    Download d = start(patience);
    ASSERT_FALSE(d.id.empty());
    tolvex::test_support::RawClient c(d.server->port, 16384);
    c.Send(d.request);
    tolvex::test_support::RawClient::Response head;
    ASSERT_TRUE(c.ReadHead(&head, kPatienceMs));
    EXPECT_EQ(head.Header("content-length"), std::to_string(bytes.size()));
    // Body bytes that came in together with the head wait in buffered(). They have to be counted
    // first, then cleared, so that they are not added twice.
    std::string got = c.buffered();
    c.buffered().clear();
    int pauses = 0;
    while (got.size() < bytes.size()) {
      // The thresholds are 2, 4, 6 and 8 MiB, each below the 9 MiB of the file, which is why
      // exactly four pauses are expected.
      if (got.size() > static_cast<size_t>(pauses + 1) * (2 << 20) && pauses < 4) {
        ++pauses;
        // The server's writes find the client's window full meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!c.Fill(kPatienceMs)) break;
      got += c.buffered();
      c.buffered().clear();
    }
    EXPECT_EQ(pauses, 4);
    ASSERT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the bytes differ";
  }
  {
    SCOPED_TRACE("a reader that takes nothing");
    Download d = start(std::chrono::milliseconds(500));
    ASSERT_FALSE(d.id.empty());
    tolvex::test_support::RawClient c(d.server->port, 4096);
    c.Send(d.request);
    tolvex::test_support::RawClient::Response head;
    ASSERT_TRUE(c.ReadHead(&head, kPatienceMs));  // then nothing more
    // The client's end is still open, so the count can fall to 0 only if the server gives up the
    // connection itself, here after a deadline of 500 ms.
    EXPECT_TRUE(test_support::WaitFor([&] { return d.server->server->OpenConnections() == 0; }, patience))
        << "the download still holds its connection";
  }
  {
    SCOPED_TRACE("a file deleted while the download waits");
    Download d = start(patience);
    ASSERT_FALSE(d.id.empty());
    tolvex::test_support::RawClient c(d.server->port, 4096);
    c.Send(d.request);
    tolvex::test_support::RawClient::Response head;
    ASSERT_TRUE(c.ReadHead(&head, kPatienceMs));
    // Deleted straight in the store, not by a request. This server's write deadline is the full 60
    // seconds, so that a short reply comes from the delete and not from the client's pause.
    ASSERT_FALSE(d.server->fx.fm->Delete(Context::Background(), d.id));
    size_t got = c.buffered().size();
    c.buffered().clear();
    // The server ends the reply short; a server that went on would send it
    // all.
    while (c.Fill(kPatienceMs)) {
      got += c.buffered().size();
      c.buffered().clear();
    }
    EXPECT_LT(got, bytes.size());
  }
}

// ---- tools -----------------------------------------------------------------------------

json::Json Exec(const tools::ToolPtr& t, const json::Json& in) {
  json::Json out;
  // A tool that refuses still returns no error from Execute; the refusal is in out, under "error",
  // where the tests look for it.
  EXPECT_FALSE(t->Execute(Context::Background(), in, out));
  return out;
}

TEST(FileTools, ListGetDeleteSearch) {
  Fixture fx;
  fx.SetURL("http://pub");
  // Each file gets bytes of its own (eight times the value i), since equal bytes would share an
  // id. 60 are images with _Photo in the name, and files 0 to 2 belong to t1. With 120 stored, the
  // cap of 100 on a list can show.
  for (int i = 0; i < 120; ++i) {
    File f = fx.NewFile(Bytes(8, static_cast<char>(i)), i % 2 ? "image/png" : "text/plain", i < 3 ? "t1" : "");
    f.filename = "file_" + std::to_string(i) + (i % 2 ? "_Photo.png" : ".txt");
    ASSERT_TRUE(fx.fm->Store(Context::Background(), f).ok());
  }
  auto tools = NewFilesystemTools([&] { return fx.fm; });
  // The tools are picked by position, so the order list, get, delete, search matters here.
  ASSERT_EQ(tools.size(), 4u);
  auto& list = tools[0];
  auto& get = tools[1];
  auto& del = tools[2];
  auto& search = tools[3];
  EXPECT_EQ(list->Name(), "list_files");
  EXPECT_EQ(search->InputSchema()["required"], json::Json({"query"}));
  EXPECT_FALSE(list->InputSchema().contains("required"));

  // 500 is cut to 100; 0 and the string "5" fall back to the default of 20; 3.9 loses its fraction
  // and gives 3.
  EXPECT_EQ(Exec(list, {{"limit", 500}})["count"], 100);
  EXPECT_EQ(Exec(list, {{"limit", 0}})["count"], 20);
  EXPECT_EQ(Exec(list, {{"limit", "5"}})["count"], 20);
  EXPECT_EQ(Exec(list, {{"limit", 3.9}})["count"], 3);
  auto t1 = Exec(list, {{"thread_id", "t1"}});
  EXPECT_EQ(t1["count"], 3);
  auto e = t1["files"][0];
  EXPECT_TRUE(e.contains("file_id") && e.contains("url") && e.contains("created_at"));

  std::string id = e["file_id"];
  auto g = Exec(get, {{"file_id", id}});
  EXPECT_EQ(g["success"], true);
  EXPECT_EQ(g["thread_id"], "t1");
  EXPECT_EQ(g["message_id"], "");
  auto missing = Exec(get, {{"file_id", "nope"}});
  EXPECT_EQ(missing["error"], "File not found: file not found: nope");
  EXPECT_EQ(Exec(get, json::Json::object())["error"], "File ID is required");

  EXPECT_EQ(Exec(del, {{"file_id", 5}})["error"], "File ID is required");
  EXPECT_EQ(Exec(del, {{"file_id", id}}),
            (json::Json{{"success", true}, {"message", "File " + id + " deleted successfully"}}));
  EXPECT_EQ(Exec(del, {{"file_id", id}})["error"], "Failed to delete file: file not found: " + id);

  // The query ignores case: photo finds _Photo. Far more than five images match, so the limit sets
  // the count.
  auto found = Exec(search, {{"query", "photo"}, {"file_type", "image"}, {"limit", 5}});
  EXPECT_EQ(found["count"], 5);
  EXPECT_EQ(found["query"], "photo");
  for (const auto& f : found["files"]) EXPECT_EQ(f["file_type"], "image");
  EXPECT_EQ(Exec(search, {{"query", "photo"}, {"file_type", "document"}})["count"], 0);
  EXPECT_EQ(Exec(search, json::Json::object())["error"], "Search query is required");
}

TEST(FileTools, DisabledStore) {
  Fixture fx;
  fx.Edit([](auto& s) { s.enabled = false; });
  // One input with both an id and a query meets the needs of all four tools, so the error cannot
  // be about a missing field.
  for (auto& t : NewFilesystemTools([&] { return fx.fm; })) {
    EXPECT_EQ(Exec(t, {{"file_id", "x"}, {"query", "q"}}),
              (json::Json{{"success", false}, {"error", "Filesystem is not enabled"}}));
  }
  // Without a file manager even an empty input gets this answer, so the check for it comes before
  // the one for missing fields.
  for (auto& t : NewFilesystemTools([] { return nullptr; })) {
    EXPECT_EQ(Exec(t, json::Json::object())["error"], "Filesystem is not enabled");
  }
  auto reg = tools::NewRegistry();
  // No section and a disabled one both register nothing. The same registry then takes the tools
  // from an enabled section, so the earlier calls leave nothing behind that stands in the way.
  RegisterFilesystemTools(std::nullopt, *reg);
  auto off = DefaultSection();
  off.enabled = false;
  RegisterFilesystemTools(off, *reg);
  EXPECT_FALSE(reg->GetTool("list_files").ok());
  RegisterFilesystemTools(DefaultSection(), *reg);
  EXPECT_TRUE(reg->GetTool("search_files").ok());
}

}  // namespace
}  // namespace tolvex::filesystem
