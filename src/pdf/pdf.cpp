/*
 * Prepares message content for a model provider in two independent ways. PDF blocks are checked
 * against the configured limits, and those given by URL are downloaded and turned into embedded
 * base64, so that later stages need not fetch them. Video blocks are replaced by text for
 * providers other than "gemini", with one routine for typed blocks and a matching one for raw JSON
 * lists. The two routines must keep the same replacement rule.
 */
#include "pdf/pdf.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/log.h"

namespace tolvex::pdf {

namespace {

// Changes only A to Z, so the result does not depend on the locale and other bytes stay as they
// are.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

}  // namespace

// Absent settings count as disabled. A size equal to the maximum passes; one byte more is refused.
Error PDFValidator::ValidatePDF(std::string_view bytes) const {
  if (!settings_ || !settings_->enabled) return Error::New("PDF support is not enabled");
  if (static_cast<int64_t>(bytes.size()) > settings_->max_file_size) {
    return Error::New(fmt::format("PDF size {} exceeds maximum {} bytes", bytes.size(), settings_->max_file_size));
  }
  // Looks only at the first four bytes, so success says nothing about the rest of the document.
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "%PDF") return Error();
  return Error::New("invalid PDF format");
}

// The media type is compared exactly, so a different case or an added parameter makes the block
// pass as no PDF.
bool IsPDFBlock(const stream::ContentBlock& b) {
  return b.type == "document" && b.source && b.source->media_type == "application/pdf";
}

Result<std::vector<stream::ContentBlock>> ProcessPDFBlocks(const Context& ctx,
                                                           std::vector<stream::ContentBlock> blocks) {
  return ProcessPDFBlocksWith(ctx, config::GetConfig().GetLLMConfig(), std::move(blocks));
}

Result<std::vector<stream::ContentBlock>> ProcessPDFBlocksWith(const Context& ctx, const config::LLMConfig& llm,
                                                               std::vector<stream::ContentBlock> blocks) {
  // With vision or its PDF part missing or disabled, the blocks return unchanged and PDFs in them
  // are not checked.
  if (!llm.vision || !llm.vision->enabled || !llm.vision->pdf || !llm.vision->pdf->enabled) return blocks;
  // Checked in place: a message of many blocks is not held twice.
  for (auto& b : blocks) {
    if (IsPDFBlock(b)) {
      // The first bad PDF fails the whole call, and no partial list is returned.
      if (Error err = ProcessPDFBlock(ctx, b, llm.vision->pdf)) return err;
    }
  }
  return blocks;
}

Error ProcessPDFBlock(const Context& ctx, stream::ContentBlock& block,
                      const std::optional<config::PDFConfig>& settings) {
  if (!block.source) return Error::New("PDF block missing source");
  auto& src = *block.source;
  PDFValidator validator(settings);
  if (src.type == "file") return Error::New("file-based PDFs not yet supported");
  if (src.type == "base64") {
    std::string bytes;
    // Decoded only for the check; the block keeps its original base64 text.
    if (!ids::Base64Decode(src.data, &bytes)) {
      return Error::Wrap("invalid base64 PDF data", Error::New("illegal base64 data"));
    }
    return validator.ValidatePDF(bytes);
  }
  if (src.type == "url") {
    // The null test also protects the read of `max_file_size` on the next line, which happens
    // before the validator sees the settings.
    if (!settings || !settings->allow_urls) return Error::New("PDF URL fetching is disabled");
    auto fetched = FetchPDFFromURL(ctx, src.url, settings->max_file_size);
    if (!fetched.ok()) return Error::Wrap("failed to fetch PDF from URL", fetched.error());
    if (Error err = validator.ValidatePDF(*fetched)) return err;
    // The source is rewritten only after validation, so a failed fetch or check leaves the block
    // as it was.
    src.type = "base64";
    src.data = ids::Base64Encode(*fetched);
    src.url.clear();
    return Error();
  }
  return Error::New(fmt::format("unsupported PDF source type: {}", src.type));
}

Result<std::string> FetchPDFFromURL(const Context& ctx, const std::string& url, int64_t max_size) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = std::chrono::seconds(kFetchTimeoutSeconds);
  // A guest's link may not lead to this machine or the networks behind it.
  req.public_only = IsGuest(ctx);
  auto resp = http::Do(ctx, req);
  if (!resp.ok()) return Error::Wrap("failed to fetch PDF", resp.error());
  auto& r = *resp;
  // Closes the body on every return path, including the early status and type errors. It is
  // declared after `resp`, so it runs while the response still exists.
  struct Closer {
    http::ResponseBody* b;
    ~Closer() {
      if (b) b->Close();
    }
  } closer{r.body.get()};
  if (r.status != 200) return Error::New(fmt::format("failed to fetch PDF: status {}", r.status));
  const std::string content_type = r.headers.Get("Content-Type");
  // Either sign is enough: a content type containing "pdf" or a URL ending in ".pdf". A URL with a
  // query after the name therefore depends on the header.
  if (LowerASCII(content_type).find("pdf") == std::string::npos &&
      !std::string_view(LowerASCII(url)).ends_with(".pdf")) {
    return Error::New(fmt::format("URL does not point to a PDF (content-type: {})", content_type));
  }
  // The configured maximum, never more than the hard ceiling.
  const int64_t limit = std::clamp<int64_t>(max_size, 0, kMaxFetchBytes);
  std::string data;
  if (r.body) {
    while (static_cast<int64_t>(data.size()) <= limit) {
      // Asks for at most one byte beyond the limit, which is enough to detect an oversized body
      // without reading it all. With a limit of 100 the first request is for 101 bytes; if all
      // arrive, the loop ends and the size check below refuses them.
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(64 * 1024, limit + 1 - static_cast<int64_t>(data.size())));
      if (r.body->Read(&data, want) == 0) break;
    }
    // Read returning 0 ends the loop for a failure as well as for the end of the body, so the
    // error must be checked before the data is used.
    if (Error err = r.body->error()) return Error::Wrap("failed to read PDF", err);
  }
  if (static_cast<int64_t>(data.size()) > limit) {
    return Error::New(fmt::format("PDF size exceeds maximum {} bytes", limit));
  }
  return data;
}

namespace {

// The tests are ordered on purpose: operator[] on a const JSON object requires the key to exist.
bool IsRawVideo(const json::Json& e) {
  return e.is_object() && e.contains("type") && e["type"].is_string() && e["type"] == "video";
}

bool HasVideoBlock(const std::vector<stream::ContentBlock>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [](const stream::ContentBlock& b) { return b.type == "video"; });
}

bool HasRawVideoBlock(const json::Json& list) {
  return list.is_array() && std::any_of(list.begin(), list.end(), IsRawVideo);
}

}  // namespace

std::vector<stream::ContentBlock> FilterVideoBlocks(const std::vector<stream::ContentBlock>& blocks, bool* changed) {
  // Without a video the blocks come back as they are, copied once.
  if (changed) *changed = false;
  if (!HasVideoBlock(blocks)) return blocks;
  bool seen = false;
  std::vector<stream::ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    if (b.type != "video") {
      out.push_back(b);
      continue;
    }
    seen = true;
    // Looks at the last block written, not the last one read. An upload note followed by two
    // videos drops both, since the note stays last in `out`.
    if (!out.empty() && out.back().type == "text" && out.back().text.find(kUploadMarker) != std::string::npos) {
      continue;  // the upload note stands in for the video
    }
    stream::ContentBlock note;
    note.type = "text";
    note.text = std::string(kVideoNoteText);
    out.push_back(std::move(note));
  }
  if (changed) *changed = seen;
  if (!seen) return blocks;
  return out;
}

json::Json FilterVideoBlocksRaw(const json::Json& list, bool* changed) {
  if (changed) *changed = false;
  if (!HasRawVideoBlock(list)) return list;
  bool seen = false;
  json::Json out = json::Json::array();
  for (const auto& e : list) {
    if (!IsRawVideo(e)) {
      out.push_back(e);
      continue;
    }
    seen = true;
    if (!out.empty()) {
      const auto& last = out.back();
      // Checks for an object and the key first, as `last` is const and may be any JSON value.
      if (last.is_object() && last.contains("type") && last["type"].is_string() && last["type"] == "text") {
        std::string text = json::GetString(last, "text");
        if (text.find(kUploadMarker) != std::string::npos) continue;
      }
    }
    out.push_back(json::Json{{"type", "text"}, {"text", std::string(kVideoNoteText)}});
  }
  if (changed) *changed = seen;
  if (!seen) return list;
  return out;
}

// Edits the history in place. Content that is neither typed blocks nor a generic list is left
// alone, and the provider name must match "gemini" exactly to keep its videos.
void FilterVideoForProvider(std::vector<stream::Message>& history, const std::string& provider) {
  if (provider == "gemini") return;
  for (size_t i = 0; i < history.size(); ++i) {
    auto& m = history[i];
    // Only a message that holds a video is rebuilt; the others are not copied.
    if (m.content.IsBlocks()) {
      if (!HasVideoBlock(m.content.Blocks())) continue;
      bool changed = false;
      auto filtered = FilterVideoBlocks(m.content.Blocks(), &changed);
      if (changed) {
        m.content = stream::MessageContent(std::move(filtered));
        log::Printf("🎬 Filtered video blocks from message {} for provider {}", i, provider);
      }
    } else if (m.content.IsGenericList()) {
      if (!HasRawVideoBlock(m.content.GenericValue())) continue;
      bool changed = false;
      auto filtered = FilterVideoBlocksRaw(m.content.GenericValue(), &changed);
      if (changed) {
        m.content = stream::MessageContent::Generic(std::move(filtered));
        log::Printf("🎬 Filtered video blocks (raw) from message {} for provider {}", i, provider);
      }
    }
  }
}

}  // namespace tolvex::pdf
