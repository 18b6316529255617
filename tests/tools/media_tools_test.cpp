/*
 * Runs the media tools end to end and checks both their JSON reports and the bytes they produce.
 * RunTool looks a tool up by name and executes it. Generated images are decoded again through
 * DecodePNGBase64 so that single pixels can be compared, while PDFs are checked by byte offsets.
 * analyze_image_url is tested against ImageServer, a loopback HTTP server whose bodies a test must
 * fill before asking for them, as an owner and as a guest. DecodeImage is then called directly
 * with damaged or oversized input.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stb_image.h>

#include "platform/http.h"
#include "platform/ids.h"
#include "test_env.h"
#include "tools/media.h"
#include "tools/tool.h"

namespace tolvex::tools {
namespace {

// Holds both outputs of a tool run. Check err first: the tests read result only after a run
// without an error.
struct Outcome {
  Error err;
  Json result;
};

// The default context carries no guest key, so a test acts as the owner unless it passes its own
// context.
Outcome RunTool(const std::string& name, const Json& inputs, const Context& ctx = Context::Background()) {
  auto tool = GetTool(name);
  EXPECT_TRUE(tool.ok()) << name;
  Outcome o;
  o.err = (*tool)->Execute(ctx, inputs, o.result);
  return o;
}

struct Pixels {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  // Pixels lie row by row, four bytes each: in an image 100 wide, (50, 49) starts at byte (49*100
  // + 50)*4 = 19800. The cast comes first so that the multiplication is done in size_t.
  // Coordinates are not checked, so x must be below w and y below h.
  std::array<int, 4> At(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * w + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// Asking stb for 4 channels gives RGBA whatever the PNG stores; comp receives the file's own
// channel count and is not used. The pixels are copied out before stb's buffer is freed. When
// decoding fails the test is marked failed and rgba stays empty.
Pixels DecodePNGBase64(const std::string& b64) {
  std::string png;
  EXPECT_TRUE(ids::Base64Decode(b64, &png));
  Pixels p;
  int comp = 0;
  stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                        &p.w, &p.h, &comp, 4);
  EXPECT_NE(data, nullptr);
  if (data) {
    p.rgba.assign(data, data + static_cast<size_t>(p.w) * p.h * 4);
    stbi_image_free(data);
  }
  return p;
}

// Width is checked before height: 2001x50 is wrong in both and reports width. 99.9 is below the
// limit and is not rounded up to 100. 1e300 does not fit an int and must still end in the ordinary
// range message.
TEST(GenerateTestImage, RefusedSizes) {
  struct Row {
    const char* inputs;
    const char* want;
  } rows[] = {
      {R"({"width":99})", "width must be between 100 and 2000"},
      {R"({"width":2001,"height":50})", "width must be between 100 and 2000"},
      {R"({"width":2000,"height":2001})", "height must be between 100 and 2000"},
      {R"({"height":99.9})", "height must be between 100 and 2000"},
      {R"({"width":1e300})", "width must be between 100 and 2000"},
  };
  for (const auto& r : rows) {
    Outcome o = RunTool("generate_test_image", Json::parse(r.inputs));
    ASSERT_TRUE(o.err) << r.inputs;
    EXPECT_EQ(o.err.message(), r.want) << r.inputs;
  }
}

// Fractions are cut, so 150.9 becomes 150. Values of the wrong type are ignored rather than
// refused: the string "300" leaves the default 800x600, and the number 7 as pattern gives random.
TEST(GenerateTestImage, PatternsAndReport) {
  struct Row {
    const char* inputs;
    int w, h;
    const char* pattern;
  } rows[] = {
      {R"({"pattern":"checkerboard","width":100,"height":100})", 100, 100, "checkerboard"},
      {R"({"pattern":"stripes","width":100,"height":100})", 100, 100, "stripes"},
      {R"({"pattern":"solid","color":"Red","width":150.9,"height":120})", 150, 120, "solid"},
      {R"({"pattern":"solid","color":"purple","width":"300"})", 800, 600, "solid"},
      {R"({"pattern":7,"width":200,"height":100})", 200, 100, "random"},
  };
  for (const auto& r : rows) {
    Outcome o = RunTool("generate_test_image", Json::parse(r.inputs));
    ASSERT_FALSE(o.err) << r.inputs << ": " << o.err.message();
    const Json& j = o.result;
    EXPECT_EQ(j["success"], true);
    const Json& meta = j["data"]["metadata"];
    EXPECT_EQ(meta["width"], r.w);
    EXPECT_EQ(meta["height"], r.h);
    EXPECT_EQ(meta["pattern"], r.pattern);
    const Json& img = j["data"]["images"][0];
    EXPECT_EQ(img["mimeType"], "image/png");
    EXPECT_EQ(img["format"], "base64");
    std::string b64 = img["data"].get<std::string>();
    char kb[32];
    // The message reports the length of the base64 text, whereas size_bytes in the metadata is the
    // length of the PNG itself, about three quarters of that.
    snprintf(kb, sizeof kb, "%.1f", b64.size() / 1024.0);
    EXPECT_EQ(j["message"], "Generated " + std::to_string(r.w) + "x" + std::to_string(r.h) + " " + r.pattern +
                                " test image (" + kb + " KB base64)");
    std::string png;
    ASSERT_TRUE(ids::Base64Decode(b64, &png));
    EXPECT_EQ(meta["size_bytes"], png.size());
    Pixels p = DecodePNGBase64(b64);
    EXPECT_EQ(p.w, r.w);
    EXPECT_EQ(p.h, r.h);
  }
}

TEST(GenerateTestImage, PixelValues) {
  auto get = [](const char* inputs) {
    Outcome o = RunTool("generate_test_image", Json::parse(inputs));
    EXPECT_FALSE(o.err);
    return DecodePNGBase64(o.result["data"]["images"][0]["data"].get<std::string>());
  };
  // The corners and the edge between x 49 and 50 are probed: stepping over that edge must flip the
  // colour, and opposite corners must agree.
  Pixels cb = get(R"({"pattern":"checkerboard","width":100,"height":100})");
  using Px = std::array<int, 4>;
  EXPECT_EQ(cb.At(0, 0), (Px{255, 255, 255, 255}));
  EXPECT_EQ(cb.At(99, 99), (Px{255, 255, 255, 255}));
  EXPECT_EQ(cb.At(99, 0), (Px{0, 0, 0, 255}));
  EXPECT_EQ(cb.At(0, 99), (Px{0, 0, 0, 255}));
  EXPECT_EQ(cb.At(49, 49), (Px{255, 255, 255, 255}));
  EXPECT_EQ(cb.At(50, 49), (Px{0, 0, 0, 255}));

  // Red grows with x, green with y, and blue is 128 at the origin. The position is divided by the
  // full size and the result truncated, so the last column gives 99/100*255 = 252.45, stored as
  // 252, and 255 is not reached.
  Pixels gr = get(R"({"pattern":"gradient","width":100,"height":200})");
  EXPECT_EQ(gr.At(0, 0), (Px{0, 0, 128, 255}));
  EXPECT_EQ(gr.At(99, 0)[0], 252);
  EXPECT_EQ(gr.At(0, 199)[1], 253);  // 199/200*255 = 253.7

  Pixels solid = get(R"({"pattern":"solid","color":"Red","width":100,"height":100})");
  EXPECT_EQ(solid.At(50, 50), (Px{0, 0, 255, 255}));  // unknown colour name: blue
  Pixels green = get(R"({"pattern":"solid","color":"green","width":100,"height":100})");
  EXPECT_EQ(green.At(3, 7), (Px{0, 255, 0, 255}));
}

// An empty input object is valid: size and pattern all have defaults. The bound below is 800*600*3
// = 1,440,000 bytes.
TEST(GenerateTestImage, DefaultIsALargeRandomImage) {
  Outcome o = RunTool("generate_test_image", Json::object());
  ASSERT_FALSE(o.err);
  EXPECT_NE(o.result["message"].get<std::string>().find("Generated 800x600 random test image"), std::string::npos);
  // Random pixels barely compress: the PNG is close to the raw RGB(A) size.
  EXPECT_GT(o.result["data"]["metadata"]["size_bytes"].get<int64_t>(), 800 * 600 * 3);
}

// Pins the default document byte for byte. The stream length of 150 is 13 characters of title, 81
// of content and 56 of drawing operators. The cross-reference entry for object 5 must hold that
// object's real offset, 442, and startxref that of the table, 512. Any change to the layout moves
// these numbers together.
TEST(GenerateTestPDF, DefaultDocumentBytes) {
  std::string pdf = BuildSimplePDF("Test Document",
                                   "This is a test PDF document generated for testing document handling capabilities.");
  EXPECT_EQ(pdf.size(), 695u);
  EXPECT_EQ(pdf.find("5 0 obj"), 442u);
  EXPECT_EQ(pdf.find("xref"), 512u);
  EXPECT_NE(pdf.find("<< /Length 150 >>"), std::string::npos);
  EXPECT_NE(pdf.find("0000000442 00000 n \n"), std::string::npos);
  EXPECT_EQ(pdf.substr(pdf.size() - 20), "startxref\n512\n%%EOF\n");

  // An empty title and a content of the wrong type both fall back to the defaults, so the tool
  // must return the same 695 bytes. Base64 turns them into 232 groups of 4, which is 928
  // characters, or 0.9 KB.
  Outcome o = RunTool("generate_test_pdf", Json{{"title", ""}, {"content", 5}});
  ASSERT_FALSE(o.err);
  const Json& doc = o.result["document"];
  EXPECT_EQ(doc["size_bytes"], 695);
  EXPECT_EQ(doc["data"].get<std::string>().size(), 928u);
  EXPECT_EQ(doc["data"], ids::Base64Encode(pdf));
  EXPECT_EQ(doc["mimeType"], "application/pdf");
  EXPECT_EQ(doc["title"], "Test Document");
  EXPECT_EQ(doc["pages"], 1);
  EXPECT_EQ(o.result["message"], "Generated PDF document 'Test Document' (0.9 KB base64)");
  EXPECT_EQ(o.result["success"], true);
  EXPECT_TRUE(o.result["generated_at"].is_string());
}

// Parentheses delimit a PDF literal string and the backslash escapes, so all three characters need
// a backslash in front. The 7-character title grows to 10, and Length must count the escaped
// bytes: 56 + 10 + 1 = 67.
TEST(GenerateTestPDF, EscapesLiteralStrings) {
  std::string pdf = BuildSimplePDF("a(b)c\\d", "x");
  EXPECT_NE(pdf.find("(a\\(b\\)c\\\\d) Tj"), std::string::npos);
  // Offsets follow the stream length.
  size_t stream_len =
      std::string("BT\n/F1 18 Tf\n72 720 Td\n(a\\(b\\)c\\\\d) Tj\n0 -30 Td\n/F1 12 Tf\n(x) Tj\nET").size();
  EXPECT_NE(pdf.find("<< /Length " + std::to_string(stream_len) + " >>"), std::string::npos);
  size_t xref = pdf.find("xref");
  EXPECT_NE(pdf.find("startxref\n" + std::to_string(xref) + "\n%%EOF\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// analyze_image_url against a local server

std::string MakePNG(int w, int h) {
  auto rgba = RenderTestPattern(w, h, "random", "", 42);
  return *EncodePNG(rgba, w, h);
}

// The handler captures this, so the object must stay where it was built. server_ is declared after
// bodies and is therefore destroyed first, which keeps the map alive for as long as the server
// exists.
class ImageServer {
 public:
  ImageServer() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; URL reads the
    // real one back from the server. Listen returns an Error, and false means success.
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }
  ~ImageServer() { server_.Stop(); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + path; }

  std::map<std::string, std::string> bodies;  // path -> PNG bytes

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/html") {
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(200);
      w.Write("<html>hello</html>");
      return;
    }
    if (r.path == "/chunked") {
      w.Header().Set("Content-Type", "image/png");
      w.WriteHeader(200);
      // "/small" must be filled before "/chunked" is requested. Otherwise operator[] inserts an
      // empty body, and substr(10) below throws.
      std::string png = bodies["/small"];
      w.Write(png.substr(0, 10));
      // Flushing between the two writes, with no Content-Length set, sends the image without a
      // declared size. The tool then has to report -1 and leave size_display out.
      w.Flush();
      w.Write(png.substr(10));
      return;
    }
    auto it = bodies.find(r.path);
    if (it == bodies.end()) return http::NotFound(w, r);
    w.Header().Set("Content-Type", "image/png");
    w.Header().Set("Content-Length", std::to_string(it->second.size()));
    w.WriteHeader(200);
    w.Write(it->second);
  }
  http::Server server_;
};

TEST(AnalyzeImageURL, Table) {
  ImageServer srv;
  srv.bodies["/small"] = MakePNG(3, 2);
  // Padding after the image end is ignored by the decoder: fixed declared sizes.
  auto padded = [](std::string png, size_t size) {
    png.resize(size, '\0');
    return png;
  };
  srv.bodies["/kb"] = padded(MakePNG(10, 10), 1536);
  srv.bodies["/mb"] = padded(MakePNG(20, 10), 2097152);
  srv.bodies["/bytes500"] = padded(MakePNG(5, 5), 500);

  // The three display units are covered: 500 bytes, 1536/1024 = 1.5 KB and 2097152/1048576 = 2.00
  // MB. The failing rows differ in where they stop: at the status code, at decoding a 200 answer
  // that is no image, and at connecting.
  struct Row {
    std::string url;
    const char* error;  // prefix of the expected error, "" for success
    int w, h;
    int64_t size;
    const char* display;  // nullptr: no size_display key
  } rows[] = {
      {srv.URL("/bytes500"), "", 5, 5, 500, "500 bytes"},
      {srv.URL("/kb"), "", 10, 10, 1536, "1.5 KB"},
      {srv.URL("/mb"), "", 20, 10, 2097152, "2.00 MB"},
      {srv.URL("/chunked"), "", 3, 2, -1, nullptr},
      {srv.URL("/missing"), "failed to fetch image: HTTP 404", 0, 0, 0, nullptr},
      {srv.URL("/html"), "failed to decode image (format detection failed): ", 0, 0, 0, nullptr},
      {"http://127.0.0.1:1/x", "failed to fetch image from URL: ", 0, 0, 0, nullptr},
  };
  for (const auto& r : rows) {
    Outcome o = RunTool("analyze_image_url", Json{{"url", r.url}, {"_thread_id", "t"}});
    if (*r.error) {
      ASSERT_TRUE(o.err) << r.url;
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // rest of the message may vary with the system.
      EXPECT_EQ(o.err.message().rfind(r.error, 0), 0u) << o.err.message();
      continue;
    }
    ASSERT_FALSE(o.err) << r.url << ": " << o.err.message();
    const Json& j = o.result;
    EXPECT_EQ(j["status"], "success");
    EXPECT_EQ(j["url"], r.url);
    EXPECT_EQ(j["format"], "png");
    EXPECT_EQ(j["width"], r.w);
    EXPECT_EQ(j["height"], r.h);
    EXPECT_EQ(j["content_type"], "image/png");
    EXPECT_EQ(j["size_bytes"], r.size) << r.url;
    if (r.display) {
      EXPECT_EQ(j["size_display"], r.display);
    } else {
      EXPECT_FALSE(j.contains("size_display"));
    }
  }
  // A missing, an empty and a non-string url give the same error.
  for (const char* in : {"{}", R"({"url":""})", R"({"url":5})"}) {
    Outcome o = RunTool("analyze_image_url", Json::parse(in));
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.message(), "url parameter is required");
  }
}

// For a guest the image must sit at a public address: the tool's answer
// would otherwise tell the guest about this machine and its networks.
TEST(AnalyzeImageURL, GuestURLsReachOnlyPublicAddresses) {
  ImageServer srv;
  srv.bodies["/small"] = MakePNG(3, 2);
  // URL("") ends in the port number, so the text after the last colon is the port.
  const std::string port = srv.URL("").substr(srv.URL("").rfind(':') + 1);
  const Context guest = Context::Background().WithValue(kGuestKey, true);
  for (const std::string& url : {srv.URL("/small"), "http://localhost:" + port + "/small"}) {
    // The owner's run comes first and must succeed. It proves that the server answers at this URL,
    // so the guest's failure can come only from the address rule. The localhost row shows that a
    // host name does not get round the rule either.
    Outcome owner = RunTool("analyze_image_url", Json{{"url", url}});
    EXPECT_FALSE(owner.err) << url << ": " << owner.err.message();
    Outcome o = RunTool("analyze_image_url", Json{{"url", url}}, guest);
    ASSERT_TRUE(o.err) << url;
    EXPECT_EQ(o.err.message(),
              "failed to fetch image from URL: Get \"" + url + "\": destination is not a public address");
  }
  // One private, one link-local and one IPv6 loopback address. The owner is not tried here, as
  // nothing needs to listen there.
  for (const std::string& url :
       std::vector<std::string>{"http://10.0.0.1/a.png", "http://169.254.169.254/a.png", "http://[::1]:" + port}) {
    Outcome o = RunTool("analyze_image_url", Json{{"url", url}}, guest);
    ASSERT_TRUE(o.err) << url;
    EXPECT_NE(o.err.message().find("destination is not a public address"), std::string::npos) << o.err.message();
  }
}

TEST(DecodeImage, RefusesHostileInput) {
  // A PNG header claiming 10000 x 10000 pixels is refused before decoding.
  std::string png = MakePNG(2, 2);
  // Writes big-endian, as PNG stores its integers: 10000 is 0x2710 and becomes the bytes 00 00 27
  // 10.
  auto put32 = [&](size_t at, uint32_t v) {
    png[at] = static_cast<char>(v >> 24);
    png[at + 1] = static_cast<char>(v >> 16);
    png[at + 2] = static_cast<char>(v >> 8);
    png[at + 3] = static_cast<char>(v);
  };
  // The 8-byte signature and the first chunk's length and type fill bytes 0 to 15, so width is at
  // 16 and height at 20. The chunk's checksum is left stale, yet the error must still be about the
  // size.
  put32(16, 10000);
  put32(20, 10000);
  auto big = DecodeImage(png, kMaxImagePixels);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("too large"), std::string::npos) << big.error().message();

  auto garbage = DecodeImage("GIF89a\x01", kMaxImagePixels);
  EXPECT_FALSE(garbage.ok());
  auto unknown = DecodeImage("BM....", kMaxImagePixels);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "image: unknown format");
  // The first 60 bytes hold the signature and the whole 25-byte header chunk, so the size is
  // readable but the pixel data breaks off.
  auto truncated = DecodeImage(MakePNG(50, 50).substr(0, 60), kMaxImagePixels);
  EXPECT_FALSE(truncated.ok());

  auto ok = DecodeImage(MakePNG(7, 3), kMaxImagePixels);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->format, "png");
  EXPECT_EQ(ok->width, 7);
  EXPECT_EQ(ok->height, 3);
}

}  // namespace
}  // namespace tolvex::tools
