#include <gtest/gtest.h>

#include "filesystem/multipart.h"

namespace tolvex::filesystem {
namespace {

const std::string kCT = "multipart/form-data; boundary=XyZ";

std::string Part(const std::string& disp, const std::string& body, const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: " + disp + "\r\n" + extra + "\r\n" + body + "\r\n";
}

TEST(Multipart, ReadsValuesAndFilesInAnyChunking) {
  std::string file = "line1\r\n--XyZnot-a-boundary\r\n--Xy\r\nend";
  std::string body = "preamble\r\n" + Part("form-data; name=\"thread_id\"", "t-1") +
                     Part("form-data; name=\"file\"; filename=\"dir/a \\\"q\\\".txt\"", file,
                          "Content-Type: text/plain\r\n") +
                     "--XyZ--\r\nepilogue";
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, body.size()}) {
    MultipartParser p("XyZ");
    for (size_t i = 0; i < body.size(); i += chunk) ASSERT_FALSE(p.Feed(std::string_view(body).substr(i, chunk)));
    auto form = p.Finish();
    ASSERT_TRUE(form.ok()) << form.error().message();
    EXPECT_EQ(form->Value("thread_id"), "t-1");
    auto f = form->File("file");
    ASSERT_TRUE(f) << chunk;
    EXPECT_EQ(f->filename, "a \"q\".txt");
    EXPECT_EQ(f->content_type, "text/plain");
    EXPECT_EQ(*f->ReadAll(), file);
  }
}

TEST(Multipart, LargeFilesGoToDiskBeyondTheMemoryBudget) {
  std::string big(5000, 'x');
  big[1234] = '\r';
  std::string body = Part("form-data; name=\"a\"; filename=\"a.bin\"", std::string(100, 'a')) +
                     Part("form-data; name=\"file\"; filename=\"b.bin\"", big) + "--XyZ--\r\n";
  MultipartLimits lim;
  lim.max_memory = 1000;
  auto form = ParseMultipartForm(kCT, body, lim);
  ASSERT_TRUE(form.ok());
  EXPECT_FALSE(form->File("a")->on_disk());
  EXPECT_TRUE(form->File("file")->on_disk());
  EXPECT_EQ(form->File("file")->size(), 5000);
  EXPECT_EQ(*form->File("file")->ReadAll(), big);
}

TEST(Multipart, LargePartsAcrossChunks) {
  std::string big(3 << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 99991) big.replace(i, 8, "\r\n--XyZ-");  // near-boundaries inside
  big.replace(big.size() - 7, 7, "\r\n--Xy");
  std::string body = Part("form-data; name=\"file\"; filename=\"big.bin\"", big) +
                     Part("form-data; name=\"after\"", "v") + "--XyZ--\r\n";
  for (size_t chunk : {size_t{65537}, size_t{1} << 20, body.size()}) {
    MultipartParser p("XyZ");
    for (size_t i = 0; i < body.size(); i += chunk) ASSERT_FALSE(p.Feed(std::string_view(body).substr(i, chunk)));
    auto form = p.Finish();
    ASSERT_TRUE(form.ok()) << form.error().message();
    EXPECT_EQ(*form->File("file")->ReadAll(), big) << chunk;
    EXPECT_EQ(form->Value("after"), "v");
  }
}

TEST(Multipart, MalformedBodies) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    std::string error;  // "" when the form parses
  } cases[] = {
      {"no boundary parameter", "multipart/form-data", "x", "no multipart boundary param in Content-Type"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "x", "no multipart boundary param in Content-Type"},
      {"no boundary in body", kCT, "just text", "multipart: NextPart: EOF"},
      {"empty body", kCT, "", "multipart: NextPart: EOF"},
      {"truncated part", kCT, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc",
       "multipart: NextPart: unexpected EOF"},
      {"truncated headers", kCT, "--XyZ\r\nContent-Disposition: form-da", "multipart: NextPart: unexpected EOF"},
      {"no closing boundary", kCT, Part("form-data; name=\"a\"", "1"), "multipart: NextPart: unexpected EOF"},
      {"header without colon", kCT, "--XyZ\r\nbroken header\r\n\r\nx\r\n--XyZ--\r\n",
       "malformed MIME header line: broken header"},
      {"huge header", kCT, "--XyZ\r\nX-A: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--XyZ--",
       "multipart: message too large"},
      {"empty form", kCT, "--XyZ--\r\n", ""},
  };
  for (const auto& c : cases) {
    auto form = ParseMultipartForm(c.content_type, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(form.ok()) << c.what;
    } else {
      ASSERT_FALSE(form.ok()) << c.what;
      EXPECT_EQ(form.error().message(), c.error) << c.what;
    }
  }
}

TEST(Multipart, LimitsOnPartsAndValues) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += Part("form-data; name=\"v\"", "1");
  many += "--XyZ--\r\n";
  MultipartLimits lim;
  lim.max_parts = 10;
  EXPECT_EQ(ParseMultipartForm(kCT, many, lim).error().message(), "multipart: message too large");

  std::string value = Part("form-data; name=\"v\"", std::string(5000, 'v')) + "--XyZ--\r\n";
  lim = MultipartLimits();
  lim.max_value_bytes = 1000;
  EXPECT_EQ(ParseMultipartForm(kCT, value, lim).error().message(), "multipart: message too large");
}

TEST(Multipart, NamelessPartsAreSkippedAndEmptyFilesKept) {
  std::string body = Part("form-data; filename=\"x.txt\"", "data") + Part("attachment; name=\"file\"", "z") +
                     Part("form-data; name=\"file\"; filename=\"e.txt\"", "") + "--XyZ--\r\n";
  auto form = ParseMultipartForm(kCT, body);
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->files.size(), 1u);
  EXPECT_TRUE(form->values.empty());
  EXPECT_EQ(form->File("file")->size(), 0);
}

}  // namespace
}  // namespace tolvex::filesystem
