/*
 * Feeds multipart form bodies to three entry points and checks the form or error that comes out:
 * MultipartParser in pieces, ParseMultipartForm on a whole body, and ParseMultipartFormInPlace,
 * which takes over the body's buffer. Tests build a body from Part, close it with "--XyZ--", parse
 * it, then ask the form by field name for values and files. With the parser object, HashFile and
 * ExpectBodySize come first, then Feed for successive pieces, then Finish. Several contents hold
 * near-copies of the delimiter, since these must survive as data.
 */
#include <gtest/gtest.h>

#include "filesystem/multipart.h"
#include "platform/ids.h"

namespace tolvex::filesystem {
namespace {

// The boundary here, the "--XyZ" written by Part and the "XyZ" given to MultipartParser must stay
// the same, or no delimiter in the body is recognised.
const std::string kCT = "multipart/form-data; boundary=XyZ";

// Lines in extra must bring their own CRLF; with extra empty, the CRLF after it is already the
// blank line that ends the headers. The last CRLF belongs to the delimiter that follows, not to
// the body, so a caller has to append another Part or "--XyZ--".
std::string Part(const std::string& disp, const std::string& body, const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: " + disp + "\r\n" + extra + "\r\n" + body + "\r\n";
}

std::string OneFileBody() { return Part("form-data; name=\"file\"; filename=\"a\"", "abc") + "--XyZ--\r\n"; }

TEST(Multipart, ReadsValuesAndFilesInAnyChunking) {
  // A full delimiter with more text behind it, then a shortened one on a line of its own: both
  // start like a real delimiter and must come back as content.
  std::string file = "line1\r\n--XyZnot-a-boundary\r\n--Xy\r\nend";
  std::string body =
      "preamble\r\n" + Part("form-data; name=\"thread_id\"", "t-1") +
      Part("form-data; name=\"file\"; filename=\"dir/a \\\"q\\\".txt\"", file, "Content-Type: text/plain\r\n") +
      "--XyZ--\r\nepilogue";
  // One-byte chunks put a cut at each position, also between CR and LF and inside the boundary;
  // the last size feeds the body in one call.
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
  // A lone CR could open a delimiter, so it must not get lost when the next byte shows that it
  // does not.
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

// The first file part of the asked field is hashed while it is read, in any
// chunking (delimiter look-alikes inside the content included), whether it
// stays in memory or goes to disk; other parts and later parts of the same
// field are not hashed.
TEST(Multipart, HashesTheFilePartWhileReading) {
  // The single dash after XyZ must not pass for the start of the closing "--XyZ--". The final CRLF
  // and dash run straight into the CRLF of the next delimiter, so a match already begun has to be
  // dropped and a new one started there.
  std::string file = "x\r\n--XyZ-not\r\n--Xy" + std::string(3000, 'q') + "\r\n-";
  std::string body = Part("form-data; name=\"other\"; filename=\"o.bin\"", "other bytes") +
                     Part("form-data; name=\"file\"", "a value, not a file") +
                     Part("form-data; name=\"file\"; filename=\"f.bin\"", file) +
                     Part("form-data; name=\"file\"; filename=\"g.bin\"", "second") + "--XyZ--\r\n";
  // 32 MiB keeps the file of a little over 3000 bytes in memory, 100 bytes sends it to disk; the
  // digest must not depend on which.
  for (int64_t memory : {int64_t{32} << 20, int64_t{100}}) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, body.size()}) {
      SCOPED_TRACE(testing::Message() << "memory " << memory << " chunk " << chunk);
      MultipartLimits lim;
      lim.max_memory = memory;
      MultipartParser p("XyZ", lim);
      p.HashFile("file");
      p.ExpectBodySize(static_cast<int64_t>(body.size()));
      for (size_t i = 0; i < body.size(); i += chunk) ASSERT_FALSE(p.Feed(std::string_view(body).substr(i, chunk)));
      auto form = p.Finish();
      ASSERT_TRUE(form.ok()) << form.error().message();
      auto f = form->File("file");
      ASSERT_TRUE(f);
      EXPECT_EQ(f->filename, "f.bin");
      EXPECT_EQ(f->on_disk(), memory == 100);
      EXPECT_EQ(f->sha256, ids::Sha256Hex(file));
      EXPECT_EQ(*f->TakeAll(), file);
      EXPECT_EQ(form->File("other")->sha256, "");
      EXPECT_EQ(form->files.count("file"), 2u);
      // Parts of one field lie side by side in files, so the step from the first leads to g.bin,
      // which was sent second.
      EXPECT_EQ(std::next(form->files.find("file"))->second->sha256, "");
    }
  }
  // An empty file part hashes to the digest of nothing; without HashFile
  // nothing is hashed.
  std::string empty = Part("form-data; name=\"file\"; filename=\"e\"", "") + "--XyZ--\r\n";
  MultipartParser p("XyZ");
  p.HashFile("file");
  ASSERT_FALSE(p.Feed(empty));
  auto form = p.Finish();
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->File("file")->sha256, ids::Sha256Hex(""));
  auto plain = ParseMultipartForm(kCT, OneFileBody());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->File("file")->sha256, "");
}

TEST(Multipart, LargePartsAcrossChunks) {
  std::string big(3 << 20, 'b');
  // Eight bytes replace eight, so the size stays the same. This gives 32 look-alikes at offsets 0
  // to 3099721, the first of them opening the content.
  for (size_t i = 0; i < big.size(); i += 99991) big.replace(i, 8, "\r\n--XyZ-");  // near-boundaries inside
  // Seven bytes make way for six, which leaves 3145727. The content now ends in half a delimiter,
  // directly before the real one.
  big.replace(big.size() - 7, 7, "\r\n--Xy");
  std::string body = Part("form-data; name=\"file\"; filename=\"big.bin\"", big) +
                     Part("form-data; name=\"after\"", "v") + "--XyZ--\r\n";
  // Hashed too: a part of several MiB is hashed beside the reading, whatever
  // the chunks: copied in blocks, or read where it lies when the body's size
  // was announced, also when the announced size is too small (the buffer
  // moves midway) or the memory budget runs out midway (the rest goes to a
  // file). One cut short ends cleanly in each way.
  const std::string want = ids::Sha256Hex(big);
  // The third way announces 3 << 19 = 1572864 bytes, about half the body, so the buffer has to
  // grow while the part is read. The fourth has a budget of 2097152 bytes, which runs out about
  // two thirds into the part.
  struct Way {
    const char* what;
    int64_t size_hint;  // 0: not announced
    int64_t memory;
  } ways[] = {
      {"copied", 0, 32 << 20},
      {"in place", static_cast<int64_t>(body.size()), 32 << 20},
      {"in place, then moved", 3 << 19, 32 << 20},
      {"in place, then to a file", static_cast<int64_t>(body.size()), 2 << 20},
  };
  for (const auto& way : ways) {
    for (size_t chunk : {size_t{4099}, size_t{65537}, size_t{1} << 20, body.size()}) {
      SCOPED_TRACE(testing::Message() << way.what << ", chunk " << chunk);
      MultipartLimits lim;
      lim.max_memory = way.memory;
      MultipartParser p("XyZ", lim);
      p.HashFile("file");
      if (way.size_hint > 0) p.ExpectBodySize(way.size_hint);
      for (size_t i = 0; i < body.size(); i += chunk) ASSERT_FALSE(p.Feed(std::string_view(body).substr(i, chunk)));
      auto form = p.Finish();
      ASSERT_TRUE(form.ok()) << form.error().message();
      EXPECT_EQ(*form->File("file")->ReadAll(), big);
      EXPECT_EQ(form->File("file")->sha256, want);
      EXPECT_EQ(form->Value("after"), "v");
    }
    MultipartLimits lim;
    lim.max_memory = way.memory;
    MultipartParser cut("XyZ", lim);
    cut.HashFile("file");
    if (way.size_hint > 0) cut.ExpectBodySize(way.size_hint);
    // Half the body is about 1.57 million bytes, still inside the file part, and min trims the
    // last chunk to end exactly there. Finish then has to report the cut while the part is
    // unfinished.
    for (size_t i = 0; i < body.size() / 2; i += 65537) {
      ASSERT_FALSE(cut.Feed(std::string_view(body).substr(i, std::min<size_t>(65537, body.size() / 2 - i))));
    }
    EXPECT_EQ(cut.Finish().error().message(), "multipart: NextPart: unexpected EOF") << way.what;
  }
}

TEST(Multipart, MalformedBodies) {
  // An end before any delimiter reads "EOF"; once a part has begun it reads "unexpected EOF". The
  // last row shows that a lone closing delimiter is a valid form without parts.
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
  // Back to the defaults, so that the part limit of 10 from above plays no role and 5000 bytes
  // against 1000 decide.
  lim = MultipartLimits();
  lim.max_value_bytes = 1000;
  EXPECT_EQ(ParseMultipartForm(kCT, value, lim).error().message(), "multipart: message too large");
}

TEST(Multipart, NamelessPartsAreSkippedAndEmptyFilesKept) {
  // The first part has a file name but no field name, the second a name but the type attachment;
  // both are left out without an error. Size 0 shows that the one file kept is e.txt and not the
  // single byte "z".
  std::string body = Part("form-data; filename=\"x.txt\"", "data") + Part("attachment; name=\"file\"", "z") +
                     Part("form-data; name=\"file\"; filename=\"e.txt\"", "") + "--XyZ--\r\n";
  auto form = ParseMultipartForm(kCT, body);
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->files.size(), 1u);
  EXPECT_TRUE(form->values.empty());
  EXPECT_EQ(form->File("file")->size(), 0);
}

// A body handed over whole: file parts are ranges of it (near-boundaries in
// the content included), never copies or temporary files, and the one file
// part takes the body's own buffer.
TEST(Multipart, WholeBodyReadInPlace) {
  // Blanks and tabs may follow the boundary on a real delimiter line, so for "--XyZ \tx" it is the
  // x that settles that this is content.
  std::string file = "head\r\n--XyZnot-a-boundary\r\n--XyZ \tx\r\n--Xy" + std::string(4000, 'f') + "tail";
  std::string body = "preamble\r\n" + Part("form-data; name=\"thread_id\"", "t-1") +
                     Part("form-data; name=\"empty\"; filename=\"e.txt\"", "") +
                     Part("form-data; name=\"file\"; filename=\"a.bin\"", file) + "--XyZ--\r\n";
  MultipartLimits lim;
  lim.max_memory = 100;  // far below the part: it still stays in the body
  // Taken before the move: a string this long keeps its heap buffer when moved, so the address can
  // be compared at the end.
  const char* buffer = body.data();
  auto form = ParseMultipartFormInPlace(kCT, std::move(body), lim);
  ASSERT_TRUE(form.ok()) << form.error().message();
  EXPECT_EQ(form->Value("thread_id"), "t-1");
  auto f = form->File("file");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->in_body());
  EXPECT_FALSE(f->on_disk());
  EXPECT_EQ(f->size(), static_cast<int64_t>(file.size()));
  EXPECT_EQ(*f->ReadAll(), file);
  EXPECT_FALSE(form->File("empty")->in_body());
  auto taken = f->TakeAll();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, file);
  // The content lay behind a preamble and headers, so the same start address means that its bytes
  // were shifted to the front of the buffer.
  EXPECT_EQ(taken->data(), buffer);  // the body's buffer, not a copy
}

TEST(Multipart, WholeBodyWithTwoFilesCopiesOnlyWhileShared) {
  std::string a(300, 'a'), b(500, 'b');
  std::string body = Part("form-data; name=\"a\"; filename=\"a.bin\"", a) +
                     Part("form-data; name=\"b\"; filename=\"b.bin\"", b) + "--XyZ--\r\n";
  const char* buffer = body.data();
  auto form = ParseMultipartFormInPlace(kCT, std::move(body));
  ASSERT_TRUE(form.ok());
  auto fa = form->File("a");
  auto fb = form->File("b");
  auto ta = fa->TakeAll();  // b still reads the body: a is copied out
  ASSERT_TRUE(ta.ok());
  EXPECT_EQ(*ta, a);
  EXPECT_NE(ta->data(), buffer);
  // Taking a must leave the shared body untouched, as b is still a range of it.
  EXPECT_EQ(*fb->ReadAll(), b);
  auto tb = fb->TakeAll();  // the last user takes the buffer
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(*tb, b);
  EXPECT_EQ(tb->data(), buffer);
}

TEST(Multipart, WholeBodyFailuresAsInChunks) {
  EXPECT_EQ(ParseMultipartFormInPlace("text/plain", "x").error().message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(ParseMultipartFormInPlace(kCT, Part("form-data; name=\"file\"; filename=\"a\"", "abc")).error().message(),
            "multipart: NextPart: unexpected EOF");
}

// The file name of a part: the extended form (RFC 2231 / RFC 5987) is decoded
// and wins over the plain one; what cannot be decoded is ignored.
TEST(Multipart, ExtendedFileNames) {
  // The name is decoded before its folders are cut: dir%2Fsub%2Fz.png becomes dir/sub/z.png, then
  // z.png. Numbered pieces are joined in order, and those marked with a final star are
  // percent-decoded: caf%C3%A9, -menu and %2Etxt give café-menu.txt. For filename*=a.txt nothing
  // can be decoded and there is no plain name to fall back on.
  struct Case {
    const char* what;
    std::string disposition;
    std::string want;  // "" when the part is no file
  } cases[] = {
      {"plain only", "form-data; name=\"file\"; filename=\"a.txt\"", "a.txt"},
      {"extended only", "form-data; name=\"file\"; filename*=UTF-8''na%C3%AFve%20file.txt", "na\xC3\xAFve file.txt"},
      {"extended wins, either order",
       "form-data; name=\"file\"; filename*=utf-8'en'r%C3%A9sum%C3%A9.pdf; filename=\"resume.pdf\"",
       "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"plain then extended", "form-data; name=\"file\"; filename=\"x.txt\"; filename*=UTF-8''y.txt", "y.txt"},
      {"US-ASCII, quoted", "form-data; name=\"file\"; filename*=\"us-ascii''a%2Bb.txt\"", "a+b.txt"},
      {"path in the extended name", "form-data; name=\"file\"; filename*=UTF-8''dir%2Fsub%2Fz.png", "z.png"},
      {"continuations",
       "form-data; name=\"file\"; filename*0*=UTF-8''caf%C3%A9; filename*1=\"-menu\"; filename*2*=%2Etxt",
       "caf\xC3\xA9-menu.txt"},
      {"unknown charset falls back",
       "form-data; name=\"file\"; filename*=ISO-8859-1''caf%E9.txt; filename=\"cafe.txt\"", "cafe.txt"},
      {"bad escape falls back", "form-data; name=\"file\"; filename*=UTF-8''a%zz.txt; filename=\"a.txt\"", "a.txt"},
      {"no charset separators", "form-data; name=\"file\"; filename*=a.txt", ""},
      {"extended name of the field", "form-data; name*=UTF-8''file; filename*=UTF-8''n.txt", "n.txt"},
  };
  for (const auto& c : cases) {
    std::string body = Part(c.disposition, "data") + "--XyZ--\r\n";
    auto form = ParseMultipartForm(kCT, body);
    ASSERT_TRUE(form.ok()) << c.what << ": " << form.error().message();
    auto f = form->File("file");
    // Without a usable file name the part is an ordinary field, and its content turns up as a
    // value.
    if (c.want.empty()) {
      EXPECT_EQ(f, nullptr) << c.what;
      EXPECT_EQ(form->Value("file"), "data") << c.what;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->filename, c.want) << c.what;
    EXPECT_EQ(*f->ReadAll(), "data") << c.what;
  }
}

}  // namespace
}  // namespace tolvex::filesystem
