// generate_test_image, generate_test_pdf and analyze_image_url.
#include <nlohmann/json.hpp>

#include <stb_image.h>
#include <stb_image_write.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/timefmt.h"
#include "tools/args.h"
#include "tools/media.h"
#include "tools/tool.h"

namespace tolvex::tools {

// ---------------------------------------------------------------------------
// Pixels and PNG

std::vector<uint8_t> RenderTestPattern(int width, int height, std::string_view pattern, std::string_view color,
                                       uint64_t seed) {
  // Widening the first factor makes the whole product size_t arithmetic. Width and height must not
  // be negative; the image tool limits both to 100 to 2000, so at most 2000 * 2000 * 4 =
  // 16,000,000 bytes are allocated.
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  // Rows run from the top with no padding, four bytes per pixel, which is the layout EncodePNG
  // expects. Alpha is always 255, so the picture is opaque. Coordinates are not checked.
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    size_t i = (static_cast<size_t>(y) * width + x) * 4;
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  };
  if (pattern == "solid") {
    uint8_t r = 0, g = 0, b = 255;  // blue, also for unknown names
    if (color == "red") {
      r = 255, g = 0, b = 0;
    } else if (color == "green") {
      r = 0, g = 255, b = 0;
    } else if (color == "purple") {
      r = 128, g = 0, b = 128;
    }
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) put(x, y, r, g, b);
  } else if (pattern == "random") {
    // The generator's state comes from the seed alone, so one build draws the same picture again
    // for the same seed and size.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Three separate statements fix the order in which the channels draw from the generator;
        // as arguments of a single call their order would be unspecified.
        uint8_t r = static_cast<uint8_t>(byte(rng));
        uint8_t g = static_cast<uint8_t>(byte(rng));
        uint8_t b = static_cast<uint8_t>(byte(rng));
        put(x, y, r, g, b);
      }
  } else if (pattern == "checkerboard") {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Integer division makes squares of 50 pixels. At x = 60, y = 10 the sum is 1 + 0, which
        // is odd, so the pixel is black; at x = 60, y = 60 it is 2 and the pixel is white.
        uint8_t v = ((x / 50 + y / 50) % 2 == 0) ? 255 : 0;
        put(x, y, v, v, v);
      }
  } else {  // gradient and any other name
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // The division is done in double, as integer division would give 0 for every x below
        // width. With width 800, x = 400 gives 127 and the last column, 799, gives 254.
        auto r = static_cast<uint8_t>(static_cast<double>(x) / width * 255);
        auto g = static_cast<uint8_t>(static_cast<double>(y) / height * 255);
        put(x, y, r, g, 128);
      }
  }
  return px;
}

// The buffer must hold width * height * 4 bytes; its size is not compared with the dimensions
// here.
Result<std::string> EncodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  std::string out;
  // stb takes a plain function pointer, so the lambda captures nothing and receives the output
  // string through ctx.
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  if (!stbi_write_png_to_func(sink, &out, width, height, 4, rgba.data(), width * 4))
    return Error::New("failed to encode PNG: png encoder failed");
  return out;
}

// ---------------------------------------------------------------------------
// PDF

namespace {

// Parentheses delimit a PDF string and a backslash starts an escape, so each gets a backslash in
// front: "a(b)" becomes "a\(b\)". Unescaped, a stray ')' would end the string early and the rest
// would be read as operators.
std::string EscapePDFText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string BuildSimplePDF(std::string_view title, std::string_view content) {
  // The title starts 72 points from the left edge at height 720 on the 612 x 792 page, and the
  // second Td moves 30 points down from there. Each text is drawn by a single Tj, so long content
  // runs on in one line without wrapping.
  std::string stream = "BT\n/F1 18 Tf\n72 720 Td\n(" + EscapePDFText(title) + ") Tj\n0 -30 Td\n/F1 12 Tf\n(" +
                       EscapePDFText(content) + ") Tj\nET";
  std::string pdf = "%PDF-1.4\n";
  // Indexed by object number; slot 0 stays unused because object 0 is the head of the free list.
  size_t offsets[6] = {0};
  // Each offset is taken just before its object is appended, since the cross-reference table
  // stores the byte where "N 0 obj" begins. The header takes 9 bytes, so object 1 is listed as
  // 0000000009.
  offsets[1] = pdf.size();
  pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  offsets[2] = pdf.size();
  pdf += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  offsets[3] = pdf.size();
  pdf +=
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 "
      "0 R >> >> >>\nendobj\n";
  offsets[4] = pdf.size();
  // The length covers only the stream's own bytes, not the line break before "endstream".
  pdf += "4 0 obj\n<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream\nendobj\n";
  offsets[5] = pdf.size();
  pdf += "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n";
  size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  // Every entry must be exactly 20 bytes, because readers locate entries by multiplication: 10
  // digits, a blank, 5 digits, a blank, the letter, and a blank plus newline. The blank before the
  // newline is therefore needed.
  for (int i = 1; i <= 5; ++i) pdf += fmt::format("{:010d} 00000 n \n", offsets[i]);
  // Size counts object 0 as well, hence 6 for five real objects. A change in the number of objects
  // must also reach the "0 6" line, the offsets array and the loop above.
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// ---------------------------------------------------------------------------
// Image decoding

Result<DecodedImageInfo> DecodeImage(std::string_view bytes, int64_t max_pixels) {
  std::string format;
  // substr clamps to the available bytes, so input shorter than the signature simply compares
  // unequal.
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) {
    format = "png";
  } else if (starts("\xff\xd8")) {
    format = "jpeg";
  } else if (starts("GIF87a") || starts("GIF89a")) {
    format = "gif";
  } else {
    return Error::New("image: unknown format");
  }
  // stb takes the length as an int, so this has to come before the narrowing cast below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return Error::New(format + ": image too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  // Reads the dimensions from the header without decoding the pixels, so the size limit is applied
  // before memory for them is needed.
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    const char* why = stbi_failure_reason();
    return Error::New(format + ": invalid image" + (why ? std::string(" (") + why + ")" : std::string()));
  }
  if (w <= 0 || h <= 0) return Error::New(format + ": invalid image size");
  // The product is formed in 64 bits: 60000 x 60000 is 3.6 billion and would overflow an int.
  if (static_cast<int64_t>(w) * h > max_pixels)
    return Error::New(fmt::format("{}: image too large ({}x{} pixels, limit {})", format, w, h, max_pixels));
  // Decode fully so that a damaged image is refused.
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &comp, 0);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return Error::New(format + ": invalid image" + (why ? std::string(" (") + why + ")" : std::string()));
  }
  // The pixels served only as proof that the data decodes; the caller gets just the format and
  // dimensions.
  stbi_image_free(pixels);
  return DecodedImageInfo{format, w, h};
}

namespace {

// Kilobytes of 1024 bytes with one decimal: 1536 gives "1.5".
std::string KB(size_t n) { return fmt::format("{:.1f}", static_cast<double>(n) / 1024.0); }

class GenerateTestImageTool : public Tool {
 public:
  std::string Name() const override { return "generate_test_image"; }
  // Draws a picture in memory and returns it in the reply: offered to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Generate Test Image"; }
  std::string Description() const override {
    return "Generates a test image as base64 for testing file storage. Default: 800x600 random pattern (~600KB "
           "base64) to ensure extraction. Patterns: random (large), checkerboard, gradient, solid (small).";
  }
  Json InputSchema() const override {
    Json pattern = args::Prop("string",
                              "Pattern to generate. Use 'random' for large files (best for testing extraction). "
                              "Gradient/solid compress very small.");
    // The JSON library turns this list of plain strings into an array; a list made up of key and
    // value pairs would become an object.
    pattern["enum"] = {"random", "checkerboard", "gradient", "solid"};
    pattern["default"] = "random";
    Json width = args::Prop("integer", "Image width in pixels");
    width["minimum"] = 100;
    width["maximum"] = 2000;
    width["default"] = 800;
    Json height = args::Prop("integer", "Image height in pixels");
    height["minimum"] = 100;
    height["maximum"] = 2000;
    height["default"] = 600;
    Json color = args::Prop("string", "Color for solid pattern: red, green, blue, purple");
    color["default"] = "blue";
    return Json{{"type", "object"},
                {"properties", {{"pattern", pattern}, {"width", width}, {"height", height}, {"color", color}}},
                {"required", {"pattern"}}};
  }

  Error Execute(const Context&, const Json& inputs, Json& result) override {
    // Integer parts; values far outside the range stay outside it.
    auto dim = [&](const char* key, int def) -> int64_t {
      auto v = args::Number(inputs, key);
      // A missing value or NaN takes the default, whereas a number outside the range is passed on
      // and rejected below.
      if (!v || std::isnan(*v)) return def;
      double t = std::trunc(*v);
      // Converting a double that does not fit into int64_t is undefined, so large values and
      // infinities are pinned first. The pinned values still fail the range checks.
      if (t > 1e9) return 1000000000;
      if (t < -1e9) return -1000000000;
      return static_cast<int64_t>(t);
    };
    int64_t width = dim("width", 800);
    int64_t height = dim("height", 600);
    // Only an absent pattern becomes "random". The schema's list is not enforced here, so an
    // unlisted name reaches RenderTestPattern and is drawn as a gradient.
    std::string pattern = args::String(inputs, "pattern").value_or("random");
    std::string color = args::String(inputs, "color").value_or("blue");
    if (width < 100 || width > 2000) return Error::New("width must be between 100 and 2000");
    if (height < 100 || height > 2000) return Error::New("height must be between 100 and 2000");

    // The clock supplies the seed, so repeated calls with the random pattern give different
    // pictures.
    auto rgba = RenderTestPattern(static_cast<int>(width), static_cast<int>(height), pattern, color,
                                  static_cast<uint64_t>(Time::Now().UnixNanos()));
    auto png = EncodePNG(rgba, static_cast<int>(width), static_cast<int>(height));
    if (!png.ok()) return png.error();
    std::string b64 = ids::Base64Encode(*png);

    // Two sizes are reported: the message gives the length of the base64 text, while size_bytes is
    // the PNG before encoding, roughly a quarter less.
    result =
        Json{{"success", true},
             {"message",
              fmt::format("Generated {}x{} {} test image ({} KB base64)", width, height, pattern, KB(b64.size()))},
             {"data",
              {{"metadata", {{"width", width}, {"height", height}, {"pattern", pattern}, {"size_bytes", png->size()}}},
               {"images", Json::array({Json{{"data", b64}, {"mimeType", "image/png"}, {"format", "base64"}}})}}}};
    return Error();
  }
};

constexpr const char* kDefaultPDFTitle = "Test Document";
constexpr const char* kDefaultPDFContent =
    "This is a test PDF document generated for testing document handling capabilities.";

class GenerateTestPDFTool : public Tool {
 public:
  std::string Name() const override { return "generate_test_pdf"; }
  // Builds a PDF in memory and returns it in the reply: offered to guests.
  bool OfferedToGuests() const override { return true; }
  std::string DisplayName() const override { return "Generate Test PDF"; }
  std::string Description() const override {
    return "Generates a test PDF document as base64 for testing document handling. Returns a simple PDF with the "
           "specified text content.";
  }
  Json InputSchema() const override {
    Json title = args::Prop("string", "Title for the PDF document");
    title["default"] = kDefaultPDFTitle;
    Json content = args::Prop("string", "Text content to include in the PDF");
    content["default"] = kDefaultPDFContent;
    return Json{{"type", "object"}, {"properties", {{"title", title}, {"content", content}}}};
  }
  Error Execute(const Context&, const Json& inputs, Json& result) override {
    // An empty string is treated like a missing one, so the document is never built with a blank
    // title or content.
    std::string title = args::String(inputs, "title").value_or("");
    if (title.empty()) title = kDefaultPDFTitle;
    std::string content = args::String(inputs, "content").value_or("");
    if (content.empty()) content = kDefaultPDFContent;
    std::string pdf = BuildSimplePDF(title, content);
    std::string b64 = ids::Base64Encode(pdf);
    result = Json{
        {"success", true},
        {"message", fmt::format("Generated PDF document '{}' ({} KB base64)", title, KB(b64.size()))},
        {"document",
         {{"data", b64}, {"mimeType", "application/pdf"}, {"title", title}, {"pages", 1}, {"size_bytes", pdf.size()}}},
        {"generated_at", args::NowStamp()}};
    return Error();
  }
};

class AnalyzeImageURLTool : public Tool {
 public:
  std::string Name() const override { return "analyze_image_url"; }
  std::string DisplayName() const override { return "Analyze Image URL"; }
  std::string Description() const override {
    return "Analyzes an image from a public URL. Fetches the image and returns metadata (dimensions, size, "
           "format). Use this to test URL-based image processing and verify that images stored in the filesystem "
           "are accessible via public URLs.";
  }
  Json InputSchema() const override {
    return Json{{"type", "object"},
                {"properties",
                 {{"url", args::Prop("string",
                                     "The public URL of the image to analyze (e.g., "
                                     "https://agent.example.com/files/abc123/download)")}}},
                {"required", {"url"}}};
  }

  Error Execute(const Context& ctx, const Json& inputs, Json& result) override {
    auto url = args::String(inputs, "url");
    if (!url || url->empty()) return Error::New("url parameter is required");

    http::ClientRequest req;
    req.method = "GET";
    req.url = *url;
    req.timeout = std::chrono::seconds(30);
    // A guest's URL may not lead to this machine or the networks behind it.
    req.public_only = IsGuest(ctx);
    auto resp = http::Do(ctx, req);
    if (!resp.ok()) return Error::Wrap("failed to fetch image from URL", resp.error());
    if (resp->status != 200) {
      // The body is closed on this early return too, as it is on the normal path after reading.
      if (resp->body) resp->body->Close();
      return Error::New("failed to fetch image: HTTP " + std::to_string(resp->status));
    }

    // Stays -1 when the header is missing, negative, too large for int64_t or not entirely a
    // number, such as "12abc"; that value then appears as size_bytes.
    int64_t declared = -1;
    std::string cl = resp->headers.Get("Content-Length");
    if (!cl.empty()) {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared = n;
    }
    std::string content_type = resp->headers.Get("Content-Type");

    // Reading is bounded by kMaxImageBytes whatever length the server declares.
    auto body = resp->ReadAll(kMaxImageBytes);
    // Closed before the result is examined, so a failed read releases the body as well.
    if (resp->body) resp->body->Close();
    if (!body.ok()) return Error::Wrap("failed to decode image (format detection failed)", body.error());
    auto info = DecodeImage(*body, kMaxImagePixels);
    if (!info.ok()) return Error::Wrap("failed to decode image (format detection failed)", info.error());

    // size_bytes comes from the Content-Length header and not from the bytes read, while format,
    // width and height come from the decoded data.
    result = Json{{"status", "success"},    {"url", *url},
                  {"format", info->format}, {"width", info->width},
                  {"height", info->height}, {"content_type", content_type},
                  {"size_bytes", declared}};
    // No display text is added for an unknown or zero length. Otherwise 1000 gives "1000 bytes",
    // 1536 gives "1.5 KB" and 1572864 gives "1.50 MB".
    if (declared > 0) {
      if (declared < 1024) {
        result["size_display"] = std::to_string(declared) + " bytes";
      } else if (declared >= 1048576) {
        result["size_display"] = fmt::format("{:.2f} MB", static_cast<double>(declared) / 1048576.0);
      } else {
        result["size_display"] = fmt::format("{:.1f} KB", static_cast<double>(declared) / 1024.0);
      }
    }
    return Error();
  }
};

}  // namespace

// The tool classes sit in an unnamed namespace, so code elsewhere obtains them only through these
// functions, as shared pointers to the base type.
ToolPtr NewGenerateTestImageTool() { return std::make_shared<GenerateTestImageTool>(); }
ToolPtr NewGenerateTestPDFTool() { return std::make_shared<GenerateTestPDFTool>(); }
ToolPtr NewAnalyzeImageURLTool() { return std::make_shared<AnalyzeImageURLTool>(); }

}  // namespace tolvex::tools
