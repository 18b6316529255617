/*
 * Checks the chat page built into the program and the handler that serves it. The page's text is
 * searched to show that it needs no outside resources, then compared with the generated file on
 * disk. The handler is first called with hand-made requests and a recording writer, and finally
 * through a server on the loopback interface, so that routing is tested both alone and over HTTP.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/context.h"
#include "platform/http_client.h"

namespace tolvex::webui {
namespace {

// Binary mode keeps line endings unchanged for the byte comparison. A file that cannot be opened
// gives an empty string, which cannot equal the non-empty page.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ChatPage, IsOneSelfContainedDocument) {
  std::string_view page = ChatPageHTML();
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.substr(0, 15), "<!DOCTYPE html>");
  EXPECT_LT(page.size(), 300u * 1024u);
  // Style sheet and scripts are inlined, nothing comes from elsewhere.
  for (std::string_view ref :
       {"<script src=", "<link rel=\"stylesheet\"", "src=\"http", "href=\"http", "src=\"//", "href=\"//"}) {
    EXPECT_EQ(page.find(ref), std::string_view::npos) << ref;
  }
  // Both vendored libraries and the page's own code are in it.
  for (std::string_view part : {"marked v18.4.1", "DOMPurify 3.5.1", "window.TolvexChat", "createEventStreamParser",
                                "Start a conversation", ".assistant-bubble"}) {
    EXPECT_NE(page.find(part), std::string_view::npos) << part;
  }
  // Source-map comments are stripped and every inlined script is closed.
  EXPECT_EQ(page.find("sourceMappingURL"), std::string_view::npos);
  // Each loop steps one character past a match so the next search cannot find it again. The first
  // count includes the deferred scripts, so 5 openings with 2 deferred leave 3 ordinary ones. Text
  // inside the inlined code counts too, so a stray closing tag there would upset the balance.
  size_t opens = 0, deferred = 0, closes = 0;
  for (size_t p = 0; (p = page.find("<script", p)) != std::string_view::npos; ++p) ++opens;
  for (size_t p = 0; (p = page.find("<script type=\"text/x-deferred\">", p)) != std::string_view::npos; ++p) {
    ++deferred;
  }
  for (size_t p = 0; (p = page.find("</script>", p)) != std::string_view::npos; ++p) ++closes;
  EXPECT_EQ(opens, 5u);
  // Browsers do not run a script whose type they do not know, so these two blocks stay inert as
  // loaded.
  EXPECT_EQ(deferred, 2u);
  EXPECT_EQ(closes, 5u);
}

TEST(ChatPage, MatchesTheGeneratedDocument) {
  // The browser test serves this file; it must be the bytes the program serves.
  std::string html = ReadFile(std::string(TOLVEX_BINARY_DIR) + "/generated/webui/chat.html");
  EXPECT_EQ(html, ChatPageHTML());
}

// The method plays no part in the answer; the path alone selects the page.
TEST(HandleWebInterface, ServesThePageAtTheRootForAnyMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    http::Request r;
    r.method = method;
    r.path = "/";
    http::RecordingWriter w;
    HandleWebInterface(w, r);
    EXPECT_EQ(w.Status(), 200) << method;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html") << method;
    EXPECT_EQ(w.body(), ChatPageHTML()) << method;
    // No caching, validation or compression headers.
    for (const char* h : {"Cache-Control", "ETag", "Last-Modified", "Content-Encoding"}) {
      EXPECT_FALSE(w.headers().Has(h)) << method << " " << h;
    }
  }
}

// The path must be exactly "/". Neither a doubled slash nor an encoded one is reduced to the root.
TEST(HandleWebInterface, EveryOtherPathIsNotFound) {
  for (const char* path : {"/index.html", "/chat.html", "/unknown", "/x/", "//", "/%2F"}) {
    for (const char* method : {"GET", "POST"}) {
      http::Request r;
      r.method = method;
      r.path = path;
      http::RecordingWriter w;
      HandleWebInterface(w, r);
      EXPECT_EQ(w.Status(), 404) << method << " " << path;
      EXPECT_EQ(w.body(), "404 page not found\n") << method << " " << path;
      // Only the start is compared, leaving room for a charset after the media type.
      EXPECT_EQ(w.headers().Get("Content-Type").rfind("text/plain", 0), 0u) << path;
    }
  }
}

TEST(HandleWebInterface, OverARealConnection) {
  http::Server server([](http::ResponseWriter& w, http::Request& r) { HandleWebInterface(w, r); });
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the number can be
  // asked for only once listening has succeeded.
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  http::ClientRequest get;
  get.url = base + "/";
  get.timeout = std::chrono::seconds(10);
  auto page = http::Fetch(Context::Background(), get);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(page->body, ChatPageHTML());

  // Copied from the first request, so the address and the ten-second timeout carry over and only
  // method and body differ.
  http::ClientRequest post = get;
  post.method = "POST";
  post.body = "{}";
  auto posted = http::Fetch(Context::Background(), post);
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body.size(), ChatPageHTML().size());

  http::ClientRequest missing = get;
  missing.url = base + "/nothing/here";
  auto nf = http::Fetch(Context::Background(), missing);
  ASSERT_TRUE(nf.ok());
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found\n");
  server.Stop();
}

}  // namespace
}  // namespace tolvex::webui
