// Guards on the content of chat messages: PDF document blocks are validated
// (and a PDF given by URL is fetched and inlined as base64) before anything
// is saved, and video blocks are taken out of the history for providers that
// cannot read video.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/context.h"
#include "platform/error.h"
#include "stream/message.h"

namespace tolvex::pdf {

// Note put in place of a video block for providers without video support.
inline constexpr std::string_view kVideoNoteText =
    "[Video content provided but not supported by the current AI provider. The video was not processed.]";
// Start of the note that precedes every stored file in a prepared history.
inline constexpr std::string_view kUploadMarker = "[Uploaded file stored in filesystem]";

// Hard ceiling on the bytes read from a PDF URL, whatever the configured
// maximum says.
inline constexpr int64_t kMaxFetchBytes = 32 * 1024 * 1024;
// Time-out of a PDF fetch.
inline constexpr int kFetchTimeoutSeconds = 30;

class PDFValidator {
 public:
  explicit PDFValidator(const std::optional<config::PDFConfig>& settings) : settings_(settings) {}
  // "PDF support is not enabled", "PDF size %d exceeds maximum %d bytes",
  // "invalid PDF format".
  Error ValidatePDF(std::string_view bytes) const;

 private:
  const std::optional<config::PDFConfig>& settings_;
};

// True for a block of type "document" whose source has media type
// "application/pdf" (both compared exactly).
bool IsPDFBlock(const stream::ContentBlock& b);

// Checks the PDF blocks of a request with the configured settings (read from
// the configuration); a PDF given by URL comes back as a base64 block.
Result<std::vector<stream::ContentBlock>> ProcessPDFBlocks(const Context& ctx,
                                                           std::vector<stream::ContentBlock> blocks);
// The same with explicit LLM settings.
Result<std::vector<stream::ContentBlock>> ProcessPDFBlocksWith(const Context& ctx, const config::LLMConfig& llm,
                                                               std::vector<stream::ContentBlock> blocks);
// One PDF block; may replace the block's source.
Error ProcessPDFBlock(const Context& ctx, stream::ContentBlock& block,
                      const std::optional<config::PDFConfig>& settings);

// GET with a 30 s time-out; reads at most min(max_size, kMaxFetchBytes) + 1
// bytes. Errors: "failed to fetch PDF: %w", "failed to fetch PDF: status %d",
// "URL does not point to a PDF (content-type: %s)", "failed to read PDF: %w",
// "PDF size exceeds maximum %d bytes".
Result<std::string> FetchPDFFromURL(const Context& ctx, const std::string& url, int64_t max_size);

// Video blocks out of the history for every provider but "gemini".
void FilterVideoForProvider(std::vector<stream::Message>& history, const std::string& provider);
// The blocks with each video block replaced by the note (or dropped after an
// upload note). *changed tells whether a video block was seen.
std::vector<stream::ContentBlock> FilterVideoBlocks(const std::vector<stream::ContentBlock>& blocks, bool* changed);
// The same for a generic JSON list.
json::Json FilterVideoBlocksRaw(const json::Json& list, bool* changed);

}  // namespace tolvex::pdf
