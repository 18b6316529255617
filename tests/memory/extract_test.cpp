// Text extraction of the six document types, as tables of small fixtures.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <zlib.h>

#include <random>

#include "memory/extract.h"
#include "pdf/text.h"
#include "testutil.h"
#include "tools/media.h"

namespace tolvex::memory {
namespace {

using nlohmann::json;

ExtractResult Ex(const std::string& data, const std::string& mime) {
  auto r = TextExtractor().Extract(data, mime);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : ExtractResult{};
}

std::string Deflate(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}

std::string PDFWithStream(const std::string& stream) {
  return "%PDF-1.4\n1 0 obj\n<< /Length " + std::to_string(stream.size()) + " /Filter /FlateDecode >>\nstream\n" +
         stream + "\nendstream\nendobj\n%%EOF\n";
}

TEST(Extract, MimeTypesAreExact) {
  for (const char* m : {"text/plain; charset=utf-8", "TEXT/PLAIN", "image/png", ""}) {
    auto r = TextExtractor().Extract("x", m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("unsupported MIME type: ") + m);
  }
}

TEST(Extract, PlainTextTitlesAndLineBreaks) {
  auto r = Ex("  Title line\r\nbody\rmore\n\n\n\nend  ", "text/plain");
  EXPECT_EQ(r.content, "Title line\nbody\nmore\n\nend");
  EXPECT_EQ(r.title, "Title line");
  EXPECT_EQ(Ex(std::string(99, 'a') + "\nx", "text/plain").title, std::string(99, 'a'));
  EXPECT_EQ(Ex(std::string(100, 'a') + "\nx", "text/plain").title, "");
  // Invalid UTF-8 and binary bytes pass through without a crash.
  auto bin = Ex(std::string("\xff\xfe\x00\x01 bin", 8), "text/plain");
  EXPECT_FALSE(bin.content.empty());
}

TEST(Extract, MarkdownRules) {
  std::string md =
      "---\ntitle: Notes\ntags: x\n---\n# Heading One\n\nSome **bold** and *it* and __u__ and _v_ and a_b_c.\n\n"
      "```\ncode here\n```\n\nUse `ls -la` now. ![diagram](d.png) and [link text](http://x).\n\n* item\n+ other\n1. "
      "first\n"
      "## Sub\n";
  auto r = Ex(md, "text/markdown");
  EXPECT_EQ(r.title, "Heading One");
  EXPECT_EQ((*r.metadata)["title"], "Notes");
  EXPECT_EQ((*r.metadata)["tags"], "x");
  EXPECT_EQ(r.content,
            "Heading One\n\nSome bold and it and u and v and abc.\n\n[code block]\n\nUse ls -la now. [image: diagram] "
            "and link text.\n\n- item\n- other\n- first\nSub");
  auto fm = Ex("---\ntitle: Only Front\n---\nbody text", "text/markdown");
  EXPECT_EQ(fm.title, "Only Front");
  EXPECT_EQ(fm.content, "body text");
}

TEST(Extract, JSONRendering) {
  auto r = Ex(R"({"name":"x","n":1000000,"nested":{"b":1},"two":{"b":1,"c":2},"arr":[1,"two"],"e":{},"f":1e-05})",
              "application/json");
  EXPECT_EQ(r.title, "x");
  EXPECT_EQ(r.content,
            "arr:\n  [0] 1\n  [1] two\ne: \nf: 1e-05\nn: 1e+06\nname: x\nnested:   b: 1\ntwo:\n  b: 1\n  c: 2");
  EXPECT_EQ(Ex(R"({"title":"T","name":"N"})", "application/json").title, "T");
  auto bad = Ex("not json\nsecond", "application/json");
  EXPECT_EQ(bad.title, "not json");
  EXPECT_EQ(bad.content, "not json\nsecond");
}

TEST(Extract, CSVRows) {
  auto r = Ex("x,y\n1,2,3\n\n\" a, b \" , c\n", "text/csv");
  EXPECT_EQ(r.content, "Columns: x, y\n\nRow 1:\n  x: 1\n  y: 2\n  Column 3: 3\n\nRow 3:\n  x: a, b\n  y: c\n\n");
  EXPECT_EQ((*r.metadata)["columns"], json({"x", "y"}));
  EXPECT_EQ((*r.metadata)["row_count"], 3);
  EXPECT_EQ(ParseCSVLine("a, b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ParseCSVLine("\"say \"\"hi\"\"\",x"), (std::vector<std::string>{"say hi", "x"}));
}

TEST(Extract, HTMLWithScriptsAndEntities) {
  auto r =
      Ex("<html><head><title> Page </title><style>p{}</style><script>var a = '<p>';</script></head>"
         "<body><p>One &amp;lt; two</p><p>Three&nbsp;&quot;four&quot; &#39;5&#39; &copy;</p><SCRIPT>x</SCRIPT></body>",
         "text/html");
  EXPECT_EQ(r.title, "Page");
  // The title's text stays in the content (its closing tag is no line break).
  EXPECT_EQ(r.content, "Page One &lt; two\nThree \"four\" '5' &copy;");
}

TEST(Extract, PDFFromTheTestPDFToolAndDeflatedStreams) {
  // A real PDF made by the project's test PDF generator (uncompressed stream).
  auto r = Ex(tools::BuildSimplePDF("Quarterly Report", "Revenue grew a lot."), "application/pdf");
  // Strings shown with Tj join without a break: the title is the whole line.
  EXPECT_EQ(r.title, "Quarterly ReportRevenue grew a lot.");
  EXPECT_EQ(r.content, "Quarterly ReportRevenue grew a lot.");
  // A literal string holding an escaped ")" is not found by the Tj pattern.
  EXPECT_EQ(Ex(tools::BuildSimplePDF("Title", "grew (a lot)"), "application/pdf").content, "Title");
  EXPECT_EQ((*r.metadata)["format"], "pdf");
  // The page text in a deflate-compressed stream; TJ spacing, escapes, hex.
  std::string page =
      "BT [(Hel) -20 (lo) -250 (world)] TJ <0048> Tj (\\\\n and \\101 and \\351) Tj (line) ' 1 2 (dq) \" ET";
  auto z = Ex(PDFWithStream(Deflate(page)), "application/pdf");
  EXPECT_EQ(z.content,
            "\\n and A and \xC3\xA9H"
            "Hello worldline\ndq");
  EXPECT_EQ(pdf::DecodeHexString("00E9"), "\xE9");
  // Images only.
  auto img = TextExtractor().Extract(PDFWithStream(Deflate("q 100 0 0 100 0 0 cm /Im1 Do Q")), "application/pdf");
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "no text content found in PDF (may be scanned/image-based)");
}

TEST(Extract, PDFDecompressionBombEndsThatDocumentOnly) {
  // 1 MiB of zeros deflates to about a kilobyte; with a 512 KiB cap the
  // stream is refused with an error instead of being inflated.
  std::string bomb = Deflate(std::string(1 << 20, '\0'));
  auto capped = pdf::ExtractPDFText(PDFWithStream(bomb), 512 * 1024);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), "PDF streams inflate to more than 524288 bytes");
  // The cap counts all streams of a document together.
  std::string two = PDFWithStream(Deflate(std::string(300 * 1024, ' ') + "(a) Tj")) +
                    PDFWithStream(Deflate(std::string(300 * 1024, ' ') + "(b) Tj"));
  EXPECT_FALSE(pdf::ExtractPDFText(two, 512 * 1024).ok());
  EXPECT_TRUE(pdf::ExtractPDFText(two, 1024 * 1024).ok());
  // Through ingestion's extractor (64 MiB cap): a 100 MiB bomb fails.
  std::string big = Deflate(std::string(100u << 20, 'A'));
  auto r = TextExtractor().Extract(PDFWithStream(big), "application/pdf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "PDF streams inflate to more than 67108864 bytes");
}

}  // namespace
}  // namespace tolvex::memory

namespace tolvex::memory {
namespace {

// The markdown rules written as the regular expressions they implement; the
// scanner must give the same text on any input.
std::string ReferenceMarkdown(std::string t) {
  static const std::pair<const char*, const char*> rules[] = {{R"((?s)```.*?```)", "[code block]"},
                                                              {"`([^`]+)`", "\\1"},
                                                              {R"((?m)^#{1,6}\s+(.+)$)", "\\1"},
                                                              {R"(\*\*([^*]+)\*\*)", "\\1"},
                                                              {R"(\*([^*]+)\*)", "\\1"},
                                                              {R"(__([^_]+)__)", "\\1"},
                                                              {R"(_([^_]+)_)", "\\1"},
                                                              {R"(!\[([^\]]*)\]\([^)]+\))", "[image: \\1]"},
                                                              {R"(\[([^\]]+)\]\([^)]+\))", "\\1"},
                                                              {R"((?m)^[\*\-\+]\s+)", "- "},
                                                              {R"((?m)^\d+\.\s+)", "- "}};
  static const auto compiled = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const auto& r : rules) v.push_back(std::make_unique<RE2>(r.first));
    return v;
  }();
  for (size_t i = 0; i < compiled.size(); ++i) RE2::GlobalReplace(&t, *compiled[i], rules[i].second);
  return NormalizeWhitespace(t);
}

TEST(Extract, MarkdownScannerMatchesTheRegularExpressions) {
  const std::string alphabet = "*_`[]()!#-+.12 \n\tab";
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(MarkdownToPlainText(s), ReferenceMarkdown(s)) << json(s).dump();
  }
  // Titles: the first level-one heading.
  RE2 title(R"((?m)^#\s+(.+)$)");
  for (int n = 0; n < 5000; ++n) {
    std::string s;
    size_t len = rng() % 30;
    for (size_t i = 0; i < len; ++i) s += "# \n\tab"[rng() % 7];
    std::string want;
    RE2::PartialMatch(s, title, &want);
    ASSERT_EQ(MarkdownTitle(s), unicode::TrimSpace(want)) << json(s).dump();
  }
}

}  // namespace
}  // namespace tolvex::memory
