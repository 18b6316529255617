/*
 * Checks how ServeDir and ServeFile answer for files on disk: content types, index pages,
 * listings, redirects, conditional and range requests, and paths that lead out of the root. The
 * fixture builds a small tree in a new temporary directory for each test, with one fixed
 * modification time on its files so that dates and 304 answers are predictable. Get calls ServeDir
 * with an in-memory writer and needs no socket. The last test also goes through a router, a server
 * and a raw client, to see what arrives on the wire.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/http.h"
#include "support/raw_client.h"

namespace tolvex::http {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tolvex-static-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    // The served root lies one level below the temporary directory, which leaves room for a file
    // outside the root that TearDown still removes.
    root_ = base_ + "/www";
    Put("index.html", "<h1>home</h1>");
    Put("app.js", "console.log(1)");
    // Capitals in the extension: the type lookup is expected to ignore case.
    Put("style.CSS", "body{}");
    Put("data.json", "{}");
    Put("notes.txt", "0123456789");
    // The length is given because the content begins with a zero byte; built from the bare
    // literal, the string would be empty.
    Put("blob.bin", std::string("\x00\x01\x02", 3));
    Put("empty.txt", "");
    Put("sub/index.html", "sub home");
    // No index.html in this directory, unlike in "sub", so it is answered with a listing. Its
    // names hold a blank and angle brackets, which need escaping there.
    Put("list/b.txt", "b");
    Put("list/a dir/x", "x");
    Put("list/<q>.txt", "q");
    Put("../tolvex-secret-outside", "secret");
  }
  void TearDown() override { fs::remove_all(base_); }

  void Put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    // Stamped after the write, since writing would move the time on; the temporary stream is
    // closed by the end of its statement. Whole seconds, because HTTP dates carry no fraction.
    timeval tv[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimes(p.c_str(), tv);
  }

  // ServeDir gets the path in two forms: the request keeps the full URL path with "/web/", while
  // `rel` is the part looked up below root_.
  RecordingWriter Get(const std::string& rel, const std::map<std::string, std::string>& headers = {},
                      const std::string& method = "GET", const std::string& query = "") {
    RecordingWriter w;
    Request r;
    r.method = method;
    r.path = "/web/" + rel;
    r.raw_query = query;
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    ServeDir(w, r, root_, rel);
    return w;
  }

  std::string base_;
  std::string root_;
};

TEST_F(StaticFiles, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", nullptr},  // "/web/index.html" is redirected to "./"
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.CSS", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"blob.bin", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    auto w = Get(name);
    // A null type marks the row that expects a redirect. "./" is relative, so from
    // "/web/index.html" it leads to "/web/" without the handler naming its prefix.
    if (!type) {
      EXPECT_EQ(w.Status(), 301);
      EXPECT_EQ(w.headers().Get("Location"), "./");
      continue;
    }
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), type);
    EXPECT_EQ(w.headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
  }
  // Only the name counts here; none of these files exist. A name without an extension gives an
  // empty string, not a default type.
  for (const auto& [file, type] :
       std::vector<std::pair<std::string, std::string>>{{"a.png", "image/png"},
                                                        {"a.jpg", "image/jpeg"},
                                                        {"a.gif", "image/gif"},
                                                        {"a.svg", "image/svg+xml"},
                                                        {"a.wasm", "application/wasm"},
                                                        {"a.pdf", "application/pdf"},
                                                        {"a.webp", "image/webp"},
                                                        {"a.mp3", "audio/mpeg"},
                                                        {"a.ico", "image/vnd.microsoft.icon"},
                                                        {"noext", ""}}) {
    EXPECT_EQ(ContentTypeByExtension(file), type) << file;
  }
}

TEST_F(StaticFiles, DirectoriesIndexesAndListings) {
  auto root = Get("");
  EXPECT_EQ(root.Status(), 200);
  EXPECT_EQ(root.body(), "<h1>home</h1>");
  EXPECT_EQ(root.headers().Get("Content-Type"), "text/html; charset=utf-8");

  // Relative again: resolved against "/web/sub", "sub/?x=1" leads to "/web/sub/" with the query
  // kept.
  auto sub = Get("sub", {}, "GET", "x=1");
  EXPECT_EQ(sub.Status(), 301);
  EXPECT_EQ(sub.headers().Get("Location"), "sub/?x=1");
  EXPECT_EQ(Get("sub/").body(), "sub home");

  // The opposite case, a file asked for as a directory: from "/web/app.js/" the target "../app.js"
  // leads back to "/web/app.js".
  auto file_with_slash = Get("app.js/");
  EXPECT_EQ(file_with_slash.Status(), 301);
  EXPECT_EQ(file_with_slash.headers().Get("Location"), "../app.js");

  auto list = Get("list/");
  EXPECT_EQ(list.Status(), 200);
  EXPECT_EQ(list.headers().Get("Content-Type"), "text/html; charset=utf-8");
  // Entries are in byte order, so "<" comes before the letters. Each name is escaped twice over,
  // percent-encoded in the link and as HTML in the text, and a directory gets a slash in both.
  EXPECT_EQ(list.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%3Cq%3E.txt\">&lt;q&gt;.txt</a>\n<a href=\"a%20dir/\">a dir/</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n</pre>\n");
}

TEST_F(StaticFiles, MissingFilesAndEscapes) {
  // The outside file does exist, and both "../tolvex-secret-outside" and the path through "sub"
  // resolve to it. The 404 thus comes from refusing the path, and it reads the same as for a
  // missing file.
  for (const char* rel : {"missing.js", "sub/missing/x", "../tolvex-secret-outside", "../../tolvex-secret-outside",
                          "sub/../../tolvex-secret-outside"}) {
    SCOPED_TRACE(rel);
    auto w = Get(rel);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

TEST_F(StaticFiles, ConditionalRequests) {
  auto same = Get("app.js", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(same.Status(), 304);
  EXPECT_EQ(same.body(), "");
  EXPECT_FALSE(same.headers().Has("Content-Type"));
  // The file counts as unchanged when its time is not after the given date: a later date gives
  // 304, one second earlier gives 200. A date that can't be read is ignored, and "*" matches any
  // existing file.
  EXPECT_EQ(Get("app.js", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}).Status(), 304);
  EXPECT_EQ(Get("app.js", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).Status(), 200);
  EXPECT_EQ(Get("app.js", {{"If-Modified-Since", "garbage"}}).Status(), 200);
  EXPECT_EQ(Get("app.js", {{"If-None-Match", "*"}}).Status(), 304);
  EXPECT_EQ(Get("app.js", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).Status(), 412);
  // Only GET and HEAD are answered with 304.
  EXPECT_EQ(Get("app.js", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, "POST").Status(), 200);
}

TEST_F(StaticFiles, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=x-1", 416, "invalid range\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto w = Get("notes.txt", {{"Range", tc.range}});
    EXPECT_EQ(w.Status(), tc.status);
    EXPECT_EQ(w.body(), tc.body);
    EXPECT_EQ(w.headers().Get("Content-Range"), tc.content_range);
  }
  // A stale If-Range turns the range request into a full one.
  auto stale = Get("notes.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.Status(), 200);
  auto fresh = Get("notes.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(fresh.Status(), 206);
  // An empty file ignores an unsatisfiable range.
  EXPECT_EQ(Get("empty.txt", {{"Range", "bytes=5-"}}).Status(), 200);
}

TEST_F(StaticFiles, ServeFileAndOverTheWire) {
  RecordingWriter w;
  Request r;
  r.method = "GET";
  r.path = "/voice.html";
  // The request path doesn't choose the file, and as it doesn't end in "/index.html" there is no
  // redirect to "./" either.
  ServeFile(w, r, root_ + "/sub/index.html");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body(), "sub home");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");

  RecordingWriter missing;
  ServeFile(missing, r, root_ + "/nothing.html");
  EXPECT_EQ(missing.Status(), 404);

  RecordingWriter dotdot;
  // A ".." in the request path is answered with 400 even though the file is named separately and
  // exists.
  r.path = "/x/../voice.html";
  ServeFile(dotdot, r, root_ + "/sub/index.html");
  EXPECT_EQ(dotdot.Status(), 400);

  // Through a real server: HEAD carries the length but no body, GET a range.
  Router router;
  std::string root = root_;
  // Five characters is the length of "/web/", which the pattern guarantees at the front:
  // "/web/notes.txt" leaves "notes.txt". The view points into the request's path, which lives
  // through the call.
  router.Handle("/web/",
                [root](ResponseWriter& w, Request& r) { ServeDir(w, r, root, std::string_view(r.path).substr(5)); });
  Server server(router.AsHandler());
  // Port 0 lets the system pick a free port, which Port() reports to the client below.
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();
  tolvex::test_support::RawClient c(server.Port());
  auto head = c.Do("HEAD", "/web/notes.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "10");
  auto ranged = c.Do("GET", "/web/notes.txt", "", "Range: bytes=2-4\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "234");
  // This redirect comes from the router, before ServeDir is reached, so its target is an absolute
  // path.
  auto redirect = c.Do("GET", "/web");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/web/");
  server.Stop();
}

}  // namespace
}  // namespace tolvex::http
