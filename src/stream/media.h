// Media (images, PDF documents) found as base64 inside tool results: stored
// through the file processor, shown to the model as blocks, and stripped from
// the text form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "stream/message.h"

namespace tolvex::stream {

class FileProcessor;  // stream/contracts.h

struct ExtractedMedia {
  std::string mime_type;
  std::string base64_data;
  std::string kind;  // "image" or "document"
};

// The one medium a map holds directly, or none.
std::optional<ExtractedMedia> ExtractMediaData(const json::Json& m);
std::vector<ExtractedMedia> FindMediaInValue(const json::Json& v);
json::Json StripBase64FromValue(const json::Json& v);

struct ProcessedToolResult {
  JsonPtr content;   // a text, or a list of content blocks (generic maps)
  std::string text;  // the text form
  std::vector<std::string> file_ids;
};

// Whether tool results may show images to the model (`llm.vision.enabled`)
// and PDF documents (provider "anthropic" with `llm.vision.pdf.enabled`).
struct MediaFlags {
  bool images = false;
  bool documents = false;
};
MediaFlags ReadMediaFlags();

// processor may be null.
ProcessedToolResult ProcessMCPToolResult(const json::Json& result, bool include_images, bool include_documents,
                                         FileProcessor* processor, const std::string& thread_id,
                                         const std::string& tool_name);

// Compact JSON text of a value as json::Marshal writes it ("" when it cannot
// be written).
std::string MarshalValue(const json::Json& v);

}  // namespace tolvex::stream
