/*
 * Checks how PDF blocks are validated, how linked PDFs are fetched and turned into base64 blocks,
 * and how video blocks are filtered out for providers. The block tests build a configuration and
 * some blocks, pass them through ProcessPDFBlocksWith and compare the returned list or the error
 * text. The fetch tests put a loopback server with a settable reply behind the link, or call the
 * fetch function directly to see its error without the outer prefix. Whether a link counts as a
 * guest's depends on a value in the context, so one link can be tried both ways. The video tests
 * need no server and cover typed blocks, raw JSON lists and whole histories.
 */
#include "pdf/pdf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/ids.h"

namespace tolvex::pdf {
namespace {

using stream::ContentBlock;
using stream::ContentSource;

config::PDFConfig Settings(int64_t max, bool urls = true) {
  config::PDFConfig p;
  p.enabled = true;
  p.max_file_size = max;
  p.allow_urls = urls;
  return p;
}

// Builds the two ways of having no PDF support as well: `pdf` as nullopt leaves the settings out,
// and `vision` as false switches off the section that holds them, even when the PDF settings
// themselves are enabled.
config::LLMConfig LLMWithPDF(std::optional<config::PDFConfig> pdf, bool vision = true) {
  config::LLMConfig llm;
  config::VisionConfig v;
  v.enabled = vision;
  v.pdf = pdf;
  llm.vision = v;
  return llm;
}

ContentBlock PDFBlock(std::string type, std::string data = "", std::string url = "",
                      std::string media = "application/pdf") {
  ContentBlock b;
  b.type = "document";
  // Filled by position: type, media type, data, URL. This differs from the parameter order above,
  // and since these are all strings, a swap would still compile.
  b.source = ContentSource{std::move(type), std::move(media), std::move(data), std::move(url), ""};
  return b;
}

TEST(PDFValidatorTest, Table) {
  // Absent settings and settings with the switch off give the same error, even for data that
  // begins like a PDF.
  std::optional<config::PDFConfig> off;
  EXPECT_EQ(PDFValidator(off).ValidatePDF("%PDF-1.4").message(), "PDF support is not enabled");
  std::optional<config::PDFConfig> disabled = Settings(100);
  disabled->enabled = false;
  EXPECT_EQ(PDFValidator(disabled).ValidatePDF("%PDF-1.4").message(), "PDF support is not enabled");

  // The maximum of 8 is the length of "%PDF-1.4", so that string sits exactly on the limit and
  // "%PDF-1.45" is one byte over it.
  std::optional<config::PDFConfig> on = Settings(8);
  PDFValidator v(on);
  EXPECT_FALSE(v.ValidatePDF("%PDF-1.4"));  // exactly the maximum
  EXPECT_EQ(v.ValidatePDF("%PDF-1.45").message(), "PDF size 9 exceeds maximum 8 bytes");
  EXPECT_EQ(v.ValidatePDF("%PD").message(), "invalid PDF format");  // shorter than the magic
  EXPECT_EQ(v.ValidatePDF("hello").message(), "invalid PDF format");
  EXPECT_EQ(v.ValidatePDF("").message(), "invalid PDF format");
}

TEST(ProcessPDFBlocksTest, PassesUntouchedWhenSupportOff) {
  // The data is deliberately not a PDF: if one of these configurations let the check run, the call
  // would fail instead of returning the block unchanged.
  std::vector<ContentBlock> blocks{PDFBlock("base64", ids::Base64Encode("not a pdf"))};
  for (const auto& llm : {config::LLMConfig{}, LLMWithPDF(std::nullopt), LLMWithPDF(Settings(100), false)}) {
    auto r = ProcessPDFBlocksWith(Context::Background(), llm, blocks);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].source->data, blocks[0].source->data);
  }
}

TEST(ProcessPDFBlocksTest, ErrorsTable) {
  auto llm = LLMWithPDF(Settings(1000, false));
  struct Case {
    ContentBlock block;
    std::string want;
  };
  ContentBlock no_source;
  no_source.type = "document";
  // One configuration serves all rows, with URL fetching off and a limit of 1000 bytes. The row of
  // 1001 '%' characters is both too large and no PDF, and gets the size error, so the size is
  // tested before the format.
  std::vector<Case> cases{
      {PDFBlock("file"), "file-based PDFs not yet supported"},
      {PDFBlock("base64", "!!notbase64"), "invalid base64 PDF data: "},
      {PDFBlock("base64", ids::Base64Encode("GIF89a")), "invalid PDF format"},
      {PDFBlock("base64", ids::Base64Encode(std::string(1001, '%'))), "PDF size 1001 exceeds maximum 1000 bytes"},
      {PDFBlock("url", "", "http://127.0.0.1:1/x.pdf"), "PDF URL fetching is disabled"},
      {PDFBlock("s3"), "unsupported PDF source type: s3"},
  };
  for (const auto& c : cases) {
    auto r = ProcessPDFBlocksWith(Context::Background(), llm, {c.block});
    ASSERT_FALSE(r.ok()) << c.want;
    // Compared as a prefix, because the base64 row's message goes on after the colon with the
    // decoding error.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  // A block without a source is only a PDF block when it has the media
  // type; ProcessPDFBlock itself refuses it.
  EXPECT_EQ(ProcessPDFBlock(Context::Background(), no_source, Settings(10)).message(), "PDF block missing source");
}

TEST(ProcessPDFBlocksTest, OnlyExactPDFBlocksAreChecked) {
  auto llm = LLMWithPDF(Settings(1000));
  // The first block holds junk and would fail the whole call if it were taken for a PDF, so an ok
  // result shows that it was skipped.
  std::vector<ContentBlock> blocks{
      PDFBlock("base64", ids::Base64Encode("junk"), "", "Application/PDF"),  // case differs: not a PDF block
      PDFBlock("base64", ids::Base64Encode("%PDF-1.7 ok")),
  };
  ContentBlock text;
  text.type = "text";
  text.text = "hi";
  blocks.push_back(text);
  auto r = ProcessPDFBlocksWith(Context::Background(), llm, blocks);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].text, "hi");
}

// A small HTTP server with a programmable reply.
class FakeServer {
 public:
  FakeServer()
      : server_([this](http::ResponseWriter& w, http::Request& /*r*/) {
          // Counted before the reply is written, so a test that has its answer reads a count that
          // includes that request.
          hits_++;
          w.Header().Set("Content-Type", content_type_);
          w.WriteHeader(status_);
          w.Write(body_);
        }) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }
  ~FakeServer() { server_.Stop(); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + path; }
  // The handler reads these fields at each request, so a test sets them before it sends one and
  // may change them between requests.
  std::string content_type_ = "application/pdf";
  int status_ = 200;
  std::string body_;
  std::atomic<int> hits_{0};

 private:
  // Declared last, so it is built after the reply fields that its handler reads and destroyed
  // before them.
  http::Server server_;
};

TEST(FetchPDFTest, URLBlockBecomesBase64) {
  FakeServer srv;
  srv.body_ = "%PDF-1.4 body";
  auto llm = LLMWithPDF(Settings(1000));
  // The path has no ".pdf" suffix, so the link is accepted on the server's content type alone.
  auto r = ProcessPDFBlocksWith(Context::Background(), llm, {PDFBlock("url", "", srv.URL("/doc"))});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& src = *(*r)[0].source;
  EXPECT_EQ(src.type, "base64");
  EXPECT_EQ(src.url, "");
  EXPECT_EQ(src.media_type, "application/pdf");
  EXPECT_EQ(src.data, ids::Base64Encode("%PDF-1.4 body"));
}

TEST(FetchPDFTest, ContentTypeAndSuffixRules) {
  FakeServer srv;
  srv.body_ = "%PDF-1.4";
  // With a content type that is not PDF, the suffix decides. "/file.bin" is refused although the
  // body is the same and begins like a PDF.
  srv.content_type_ = "application/octet-stream";
  // Upper-case ".PDF" suffix is accepted whatever the content type.
  auto ok = FetchPDFFromURL(Context::Background(), srv.URL("/FILE.PDF"), 100);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "%PDF-1.4");
  auto bad = FetchPDFFromURL(Context::Background(), srv.URL("/file.bin"), 100);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "URL does not point to a PDF (content-type: application/octet-stream)");
}

TEST(FetchPDFTest, StatusAndSizeErrors) {
  FakeServer srv;
  srv.status_ = 404;
  auto r = FetchPDFFromURL(Context::Background(), srv.URL("/a.pdf"), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to fetch PDF: status 404");

  srv.status_ = 200;
  // One byte over the limit of 100. Suffix and content type are both acceptable, which leaves the
  // size as the only reason to refuse.
  srv.body_ = std::string(101, 'x');
  r = FetchPDFFromURL(Context::Background(), srv.URL("/a.pdf"), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "PDF size exceeds maximum 100 bytes");

  // Through the block check the wrapping is added.
  auto llm = LLMWithPDF(Settings(100));
  auto b = ProcessPDFBlocksWith(Context::Background(), llm, {PDFBlock("url", "", srv.URL("/a.pdf"))});
  ASSERT_FALSE(b.ok());
  // The wording shows which check spoke: the fetch names only the maximum, while the validator
  // would have said "PDF size 101 exceeds".
  EXPECT_EQ(b.error().message(), "failed to fetch PDF from URL: PDF size exceeds maximum 100 bytes");
}

TEST(FetchPDFTest, HugeConfiguredMaximumIsCapped) {
  FakeServer srv;
  srv.body_ = std::string(kMaxFetchBytes + 10, 'x');
  // The lower of the two limits applies, and the error names the cap and not the 2^40 passed in.
  // The literal is an int64_t because shifting a 32-bit int by 40 is undefined.
  auto r = FetchPDFFromURL(Context::Background(), srv.URL("/big.pdf"), int64_t{1} << 40);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "PDF size exceeds maximum " + std::to_string(kMaxFetchBytes) + " bytes");
}

TEST(FetchPDFTest, UnreachableHost) {
  // Port 1 on loopback refuses connections.
  auto r = FetchPDFFromURL(Context::Background(), "http://127.0.0.1:1/a.pdf", 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to fetch PDF: ", 0), 0u);
}

// A PDF link from a guest may not lead to this machine or the networks
// behind it; the owner's links are fetched wherever they lead.
TEST(FetchPDFTest, GuestLinksReachOnlyPublicAddresses) {
  FakeServer srv;
  srv.body_ = "%PDF-1.4 internal";
  const std::string base = srv.URL("");
  const std::string p = base.substr(base.rfind(':') + 1);
  auto llm = LLMWithPDF(Settings(1000));
  const Context guest = Context::Background().WithValue(kGuestKey, true);
  // Served on loopback: fetched for the owner, refused for a guest.
  const std::vector<std::string> local = {srv.URL("/a.pdf"), "http://localhost:" + p + "/b.pdf",
                                          "http://[::ffff:127.0.0.1]:" + p + "/c.pdf"};
  // Elsewhere: refused for a guest before any connection is made.
  const std::vector<std::string> elsewhere = {"http://[::1]:" + p + "/d.pdf", "http://10.0.0.1/e.pdf",
                                              "http://169.254.169.254/latest/f.pdf", "http://0.0.0.0:" + p + "/g.pdf"};
  for (const auto& url : local) {
    auto owner = ProcessPDFBlocksWith(Context::Background(), llm, {PDFBlock("url", "", url)});
    ASSERT_TRUE(owner.ok()) << url << ": " << owner.error().message();
    EXPECT_EQ((*owner)[0].source->data, ids::Base64Encode("%PDF-1.4 internal"));
  }
  // One fetch for each local link makes 3. These links do work for the owner, so the guest's
  // failures below come from the rule and not from a dead address.
  const int owner_hits = srv.hits_.load();
  EXPECT_EQ(owner_hits, 3);
  std::vector<std::string> all = local;
  all.insert(all.end(), elsewhere.begin(), elsewhere.end());
  for (const auto& url : all) {
    auto r = ProcessPDFBlocksWith(guest, llm, {PDFBlock("url", "", url)});
    ASSERT_FALSE(r.ok()) << url;
    // Two prefixes stack up here: the outer one comes from the block check, the inner one from the
    // fetch itself.
    EXPECT_EQ(r.error().message(), "failed to fetch PDF from URL: failed to fetch PDF: Get \"" + url +
                                       "\": destination is not a public address");
  }
  // An unchanged count shows that the guest's requests were stopped before they reached the
  // server, not after its reply.
  EXPECT_EQ(srv.hits_.load(), owner_hits);
  // Other schemes are refused for everyone.
  for (const Context& ctx : {Context::Background(), guest}) {
    // The guest gets the same scheme error as the owner here, not the one about public addresses.
    auto f = ProcessPDFBlocksWith(ctx, llm, {PDFBlock("url", "", "file:///etc/hostname")});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(),
              "failed to fetch PDF from URL: failed to fetch PDF: Get \"file:///etc/hostname\": unsupported protocol "
              "scheme \"file\"");
  }
}

ContentBlock Text(std::string t) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(t);
  return b;
}
ContentBlock Video() {
  ContentBlock b;
  b.type = "video";
  b.source = ContentSource{"base64", "video/mp4", "AAAA", "", ""};
  return b;
}

TEST(VideoFilterTest, TypedBlocksByProvider) {
  std::vector<stream::Message> history(1);
  history[0].role = "user";
  history[0].content = stream::MessageContent(std::vector<ContentBlock>{Text("look"), Video()});
  // The filter changes the history in place, so it works on a copy here and the original keeps its
  // video for the second provider.
  auto gemini = history;
  FilterVideoForProvider(gemini, "gemini");
  EXPECT_EQ(gemini[0].content.Blocks()[1].type, "video");

  FilterVideoForProvider(history, "anthropic");
  const auto& blocks = history[0].content.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text, "look");
  // With no upload note before it, the video is replaced by a text block and not removed, so the
  // list keeps its length.
  EXPECT_EQ(blocks[1].type, "text");
  EXPECT_EQ(blocks[1].text, kVideoNoteText);
}

TEST(VideoFilterTest, UploadNoteStandsInForVideo) {
  // After an upload note, videos are dropped without a replacement, since the note already speaks
  // for them: three blocks go in and one comes out.
  bool changed = false;
  auto out =
      FilterVideoBlocks({Text("[Uploaded file stored in filesystem]\n- File ID: abc"), Video(), Video()}, &changed);
  EXPECT_TRUE(changed);
  ASSERT_EQ(out.size(), 1u);  // both videos follow the note
  // Set to true first, to show that the filter also writes false when it changes nothing.
  changed = true;
  auto same = FilterVideoBlocks({Text("a")}, &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(same.size(), 1u);
}

TEST(VideoFilterTest, RawList) {
  using json::Json;
  // Six items become five. The first video follows the upload note and is dropped. The string
  // "plain" ends the note's reach, so the second video becomes the note text. A text block whose
  // text is the number 5 is no upload note, so the last video is replaced as well.
  Json list =
      Json::array({Json{{"type", "text"}, {"text", "[Uploaded file stored in filesystem] x"}}, Json{{"type", "video"}},
                   "plain", Json{{"type", "video"}}, Json{{"type", "text"}, {"text", 5}}, Json{{"type", "video"}}});
  bool changed = false;
  Json out = FilterVideoBlocksRaw(list, &changed);
  EXPECT_TRUE(changed);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1], "plain");
  EXPECT_EQ(out[2], (Json{{"type", "text"}, {"text", std::string(kVideoNoteText)}}));
  EXPECT_EQ(out[4], (Json{{"type", "text"}, {"text", std::string(kVideoNoteText)}}));

  std::vector<stream::Message> history(1);
  history[0].role = "user";
  // The same list as message content must give the same five items and stay a generic list, not
  // turn into typed blocks.
  history[0].content = stream::MessageContent::Generic(list);
  FilterVideoForProvider(history, "openai");
  ASSERT_TRUE(history[0].content.IsGenericList());
  EXPECT_EQ(history[0].content.GenericValue().size(), 5u);
}

}  // namespace
}  // namespace tolvex::pdf
