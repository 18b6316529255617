/*
 * Pins how the router picks a handler, when it answers with a redirect instead, and which routes
 * it reports as open without a key. Table-driven cases go through Serve, which runs one request in
 * memory and hands back the status with the body or, for a redirect, the target. MakeTable's
 * handlers write their own pattern, so the body names the route that won. Tests about registration
 * order, kept empty segments and key-free routes add handlers of their own, since registering is
 * what they check.
 */
#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/route_table.h"

namespace tolvex::http {
namespace {

// The route table of the agent server, each handler answering with its
// pattern; the file store's routes only when asked for.
Router MakeTable(bool with_files) {
  Router r;
  for (const std::string p : test_support::kServerRoutePatterns) {
    // "/" gets its own handler below, because that pattern also receives each path no other
    // pattern takes.
    if (p == "/" || (!with_files && test_support::IsFileRoute(p))) continue;
    // The pattern is captured by value: the loop's string ends with each pass, while the handler
    // runs later.
    r.Handle(p, [p](ResponseWriter& w, Request&) { w.Write("pattern " + p); });
  }
  // Unknown paths end up here too, so the handler has to tell them from the root itself: "/nope"
  // becomes a 404, "/" answers "pattern /".
  r.Handle("/", [](ResponseWriter& w, Request& req) {
    if (req.path != "/") {
      NotFound(w, req);
      return;
    }
    w.Write("pattern /");
  });
  return r;
}

// One text field serves both kinds of answer, so a table row needs a single wanted string: the
// Location for a 301, the body for any other status.
struct Outcome {
  int status;
  std::string body_or_location;
};

// The query is given without its "?", as the request stores it raw; a redirect has to put the "?"
// back, as in "/web/?a=1".
Outcome Serve(const Router& router, const std::string& method, const std::string& path, const std::string& query = "") {
  RecordingWriter w;
  Request r;
  r.method = method;
  r.path = path;
  r.raw_query = query;
  router.Serve(w, r);
  if (w.Status() == 301) return {301, w.headers().Get("Location")};
  return {w.Status(), w.body()};
}

TEST(Router, RouteTable) {
  // Two tables, because the same path must change its answer with the file routes: "/files/abc"
  // reaches the subtree in one and falls to the 404 of "/" in the other.
  Router with_files = MakeTable(true);
  Router without_files = MakeTable(false);
  struct Case {
    bool files;
    std::string method, path, query;
    int status;
    std::string want;
  };
  // Cleaning comes before lookup, and a ".." at the root is dropped: "/web/../../etc/passwd" is
  // redirected to "/etc/passwd", though no route has that name. "/a b/../web" cleans to "/web" and
  // gets the missing slash in the same redirect, so the client makes one extra trip, not two.
  const Case cases[] = {
      {true, "GET", "/health", "", 200, "pattern /health"},
      {true, "GET", "/", "", 200, "pattern /"},
      // Exact patterns beat the subtree that contains them.
      {true, "GET", "/files/stats", "", 200, "pattern /files/stats"},
      {true, "POST", "/files/cleanup", "", 200, "pattern /files/cleanup"},
      {true, "GET", "/files/abc/download", "", 200, "pattern /files/"},
      {true, "GET", "/files/", "", 200, "pattern /files/"},
      {true, "GET", "/files", "", 200, "pattern /files"},
      {true, "GET", "/providers/ollama/models", "", 200, "pattern /providers/ollama/models"},
      {true, "GET", "/providers/openai/models", "", 200, "pattern /providers/"},
      {true, "GET", "/providers", "", 200, "pattern /providers"},
      {true, "GET", "/threads/t1/messages", "", 200, "pattern /threads/"},
      {true, "GET", "/events/trace/abc", "", 200, "pattern /events/trace/"},
      {true, "GET", "/traces/stats", "", 200, "pattern /traces/stats"},
      {true, "GET", "/traces/stats/x", "", 200, "pattern /traces/"},
      // Exact patterns have no subtree: these fall to "/".
      {true, "GET", "/events/", "", 404, "404 page not found\n"},
      {true, "GET", "/chat/", "", 404, "404 page not found\n"},
      {true, "GET", "/health/", "", 404, "404 page not found\n"},
      {true, "GET", "/nope", "", 404, "404 page not found\n"},
      {false, "GET", "/files", "", 404, "404 page not found\n"},
      {false, "GET", "/files/abc", "", 404, "404 page not found\n"},
      // Subtree roots named without their slash are redirected, query kept.
      {true, "GET", "/requests", "", 301, "/requests/"},
      {true, "POST", "/web", "a=1", 301, "/web/?a=1"},
      {true, "GET", "/events/trace", "", 301, "/events/trace/"},
      // Unclean paths are redirected to their clean form.
      {true, "GET", "//health", "", 301, "/health"},
      {true, "GET", "/web/./app.js", "", 301, "/web/app.js"},
      {true, "GET", "/a/../health", "x=1", 301, "/health?x=1"},
      {true, "GET", "/files//abc/", "", 301, "/files/abc/"},
      {true, "GET", "/web/../../etc/passwd", "", 301, "/etc/passwd"},
      {true, "GET", "/a b/../web", "", 301, "/web/"},
      // CONNECT is looked up as sent.
      {true, "CONNECT", "//health", "", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + "?" + tc.query);
    auto got = Serve(tc.files ? with_files : without_files, tc.method, tc.path, tc.query);
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.body_or_location, tc.want);
  }
}

// Serve() drops the body of a 301, so this test drives the router directly to see the small HTML
// link sent along with Location.
TEST(Router, RedirectBodyAndMatch) {
  Router r = MakeTable(true);
  RecordingWriter w;
  Request req;
  req.method = "GET";
  req.path = "/web";
  r.Serve(w, req);
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(), "<a href=\"/web/\">Moved Permanently</a>.\n\n");

  // Match names the winning pattern without running a handler. An unknown path gives "/" when that
  // is registered, and an empty string when nothing matches.
  EXPECT_EQ(r.Match("/files/stats"), "/files/stats");
  EXPECT_EQ(r.Match("/web/x/y.js"), "/web/");
  EXPECT_EQ(r.Match("/zzz"), "/");
  Router empty;
  EXPECT_EQ(empty.Match("/x"), "");
  RecordingWriter nf;
  // The request still asks for "/web": with no "/web/" registered there is nothing to redirect to,
  // hence 404.
  empty.Serve(nf, req);
  EXPECT_EQ(nf.Status(), 404);
}

TEST(Router, LongestSubtreeWinsRegardlessOfOrder) {
  Router r;
  // The longest pattern is registered in the middle, so neither "first wins" nor "last wins" could
  // pass: for "/a/b/c/d" they would give "short" and "middle".
  r.Handle("/a/", [](ResponseWriter& w, Request&) { w.Write("short"); });
  r.Handle("/a/b/c/", [](ResponseWriter& w, Request&) { w.Write("longest"); });
  r.Handle("/a/b/", [](ResponseWriter& w, Request&) { w.Write("middle"); });
  EXPECT_EQ(Serve(r, "GET", "/a/b/c/d").body_or_location, "longest");
  EXPECT_EQ(Serve(r, "GET", "/a/b/x").body_or_location, "middle");
  EXPECT_EQ(Serve(r, "GET", "/a/x").body_or_location, "short");
  // "/a/" also contains "/a/b", yet the redirect to the longer subtree wins over an answer from
  // the shorter one.
  EXPECT_EQ(Serve(r, "GET", "/a/b").body_or_location, "/a/b/");
  // Without "/" registered an unknown path is a plain 404.
  EXPECT_EQ(Serve(r, "GET", "/b").status, 404);
}

// Subtrees that answer empty ids themselves get paths that are unclean only
// by empty segments as they are; every other unclean path is redirected.
TEST(Router, KeepEmptySegments) {
  Router r = MakeTable(true);
  r.KeepEmptySegments("/requests/");
  r.KeepEmptySegments("/threads/");
  std::string seen;
  // Replaces the table's handler for a pattern already marked above; the "/threads//messages" row
  // shows that the mark outlives the new registration.
  r.Handle("/threads/", [&](ResponseWriter& w, Request& req) {
    seen = req.path;
    w.Write("pattern /threads/");
  });
  // One dot segment makes the whole path subject to cleaning: "/threads//./x/messages" loses its
  // empty segment as well. In "//threads/x/messages" the empty segment stands before the prefix,
  // so the path isn't below the kept subtree.
  const struct {
    std::string method, path;
    int status;
    std::string want;
  } cases[] = {
      {"POST", "/requests//cancel", 200, "pattern /requests/"},
      {"GET", "/threads//messages", 200, "pattern /threads/"},
      {"GET", "/threads/a//b/messages", 200, "pattern /threads/"},
      {"GET", "/threads/t1/messages", 200, "pattern /threads/"},
      // Dot segments are still cleaned, also below these subtrees.
      {"GET", "/threads/../config", 301, "/config"},
      {"GET", "/threads//./x/messages", 301, "/threads/x/messages"},
      {"POST", "/requests/../reset", 301, "/reset"},
      // Other subtrees and paths outside any kept subtree are cleaned.
      {"GET", "/files//abc/", 301, "/files/abc/"},
      {"GET", "//threads/x/messages", 301, "/threads/x/messages"},
      {"GET", "/tasks//execute", 301, "/tasks/execute"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto got = Serve(r, tc.method, tc.path);
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.body_or_location, tc.want);
  }
  // Asked again on its own because `seen` holds the path of the last request that reached the
  // handler, "/threads/t1/messages" after the loop. The handler must get the empty segment intact
  // to notice the empty id.
  Serve(r, "GET", "/threads//messages");
  EXPECT_EQ(seen, "/threads//messages");
}

TEST(Router, CleanPath) {
  // A trailing slash survives, but a final ".." leaves none: "/a/b/.." gives "/a" and "/a/b/../"
  // gives "/a/". Three dots are an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a//b//", "/a/b/"},
      {"/a/./b/", "/a/b/"},
      {"/a/../..", "/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.", "/"},
      {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Who may call a route is said where it is registered; the key-free routes
// are those, in registration order, and cover their paths and methods.
TEST(Router, KeyFreeRoutesAreThoseRegisteredSo) {
  Router r;
  auto h = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  r.Handle("/card.json", h, KeyFree());
  r.Handle("/config", h);
  r.Handle("/blobs/", h, KeyFree("GET"));
  // The predicate narrows the route per request: "/own/other" lies in the subtree and has the
  // right method, but still needs the key.
  r.Handle("/own/", h, GuestOwnOnly("POST", [](const Request& req) { return req.path == "/own/mine"; }));
  r.Handle("/", h, KeyFree("GET"));
  r.Handle("/later", h, KeyFree());
  r.Handle("/later", h);  // registered again: it needs the key now
  std::vector<std::string> listed;
  for (const auto& route : r.KeyFreeRoutes()) listed.push_back(route.method + " " + route.path);
  // A route open to all methods has an empty method, hence the leading blank in " /card.json".
  EXPECT_EQ(listed, (std::vector<std::string>{" /card.json", "GET /blobs/", "POST /own/", "GET /"}));

  struct Case {
    const char* method;
    const char* path;
    bool key_free;
  };
  // Being covered is stricter than being routed: "/blobs" would be redirected to "/blobs/" but
  // isn't covered, and "/blobsx/1" shows that the slash belongs to the prefix.
  const Case cases[] = {
      {"GET", "/card.json", true},    {"POST", "/card.json", true},
      {"GET", "/card.json/x", false}, {"GET", "/card.jso", false},
      {"GET", "/blobs/1", true},      {"GET", "/blobs/", true},
      {"GET", "/blobs", false},       {"DELETE", "/blobs/1", false},
      {"GET", "/blobsx/1", false},    {"GET", "/", true},
      {"GET", "/nope", false},  // the root covers only itself
      {"GET", "/config", false},      {"GET", "/later", false},
      {"POST", "/own/mine", true},    {"POST", "/own/other", false},
      {"GET", "/own/mine", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    bool covered = false;
    for (const auto& route : r.KeyFreeRoutes()) {
      // One covering route is enough. `when` is set only on routes with a condition, so it is
      // tested before it is called.
      covered |= route.Covers(c.method, c.path) && (!route.when || route.when(req));
    }
    EXPECT_EQ(covered, c.key_free) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tolvex::http
