#include "stream/media.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/refused_write.h"
#include "platform/log.h"
#include "stream/contracts.h"

namespace tolvex::stream {

using json::Json;

namespace {

const std::string* Str(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* LongStr(const Json& m, const char* key) {
  const std::string* s = Str(m, key);
  return (s && s->size() > 100) ? s : nullptr;
}

}  // namespace

std::string MarshalValue(const Json& v) {
  try {
    return json::Marshal(v);
  } catch (...) {
    return "";
  }
}

std::optional<ExtractedMedia> ExtractMediaData(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  // The forms are tried in this order, the first match wins; the data of
  // every form but the block is a text over 100 bytes, so a short value
  // (a file name, a placeholder) is never taken for a medium.
  // An image or document block with a base64 source, as models send them;
  // the media type defaults by the block's type.
  if (const std::string* t = Str(m, "type"); t && (*t == "image" || *t == "document")) {
    auto src = m.find("source");
    if (src != m.end() && src->is_object()) {
      const std::string* st = Str(*src, "type");
      const std::string* data = LongStr(*src, "data");
      if (st && *st == "base64" && data) {
        const std::string* mt = Str(*src, "media_type");
        std::string media = (mt && !mt->empty()) ? *mt : (*t == "image" ? "image/png" : "application/pdf");
        return ExtractedMedia{media, *data, *t};
      }
    }
  }
  auto typed = [&](const std::string& data, std::initializer_list<const char*> keys) -> std::optional<ExtractedMedia> {
    for (const char* k : keys) {
      const std::string* v = Str(m, k);
      if (!v) continue;
      if (std::string_view(*v).starts_with("image/")) return ExtractedMedia{*v, data, "image"};
      if (*v == "application/pdf") return ExtractedMedia{*v, data, "document"};
    }
    return std::nullopt;
  };
  // "data" with a media type under one of the names tools use for it.
  if (const std::string* d = LongStr(m, "data")) {
    if (auto r = typed(*d, {"mimeType", "mime_type", "media_type", "content_type"})) return r;
  }
  // "base64" with a media type.
  if (const std::string* d = LongStr(m, "base64")) {
    if (auto r = typed(*d, {"mimeType", "mime_type", "media_type"})) return r;
  }
  // Keys that only ever hold a PNG image (screenshots).
  for (const char* k : {"image_data", "screenshot"}) {
    if (const std::string* d = LongStr(m, k)) return ExtractedMedia{"image/png", *d, "image"};
  }
  // Keys that only ever hold a PDF document.
  for (const char* k : {"pdf_data", "document_data"}) {
    if (const std::string* d = LongStr(m, k)) return ExtractedMedia{"application/pdf", *d, "document"};
  }
  // "image": an image whose type is given only when it is an image type.
  if (const std::string* d = LongStr(m, "image")) {
    std::string media = "image/png";
    for (const char* k : {"media_type", "mimeType", "mime_type"}) {
      const std::string* v = Str(m, k);
      if (v && std::string_view(*v).starts_with("image/")) {
        media = *v;
        break;
      }
    }
    return ExtractedMedia{media, *d, "image"};
  }
  // A data URL carrying base64 data; its media type decides the kind.
  if (const std::string* u = Str(m, "url"); u && std::string_view(*u).starts_with("data:")) {
    auto pos = u->find(";base64,");
    if (pos != std::string::npos) {
      std::string data = u->substr(pos + 8);
      if (data.size() > 100) {
        std::string media = u->substr(5, pos - 5);
        return ExtractedMedia{media, std::move(data), media == "application/pdf" ? "document" : "image"};
      }
    }
  }
  return std::nullopt;
}

std::vector<ExtractedMedia> FindMediaInValue(const Json& v) {
  std::vector<ExtractedMedia> out;
  if (v.is_object()) {
    if (auto m = ExtractMediaData(v)) {
      out.push_back(std::move(*m));
      return out;
    }
    for (const auto& e : v) {
      auto sub = FindMediaInValue(e);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      auto sub = FindMediaInValue(e);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  }
  return out;
}

Json StripBase64FromValue(const Json& v) {
  if (v.is_object()) {
    if (auto m = ExtractMediaData(v)) {
      const std::string& label = m->mime_type.empty() ? m->kind : m->mime_type;
      return Json{{"type", m->kind + "_removed"},
                  {"message", fmt::format("[{} removed, {} bytes base64]", label, m->base64_data.size())}};
    }
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = StripBase64FromValue(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(StripBase64FromValue(e));
    return out;
  }
  return v;
}

ProcessedToolResult ProcessMCPToolResult(const Json& result, bool include_images, bool include_documents,
                                         FileProcessor* processor, const std::string& thread_id,
                                         const std::string& tool_name) {
  ProcessedToolResult out;
  auto media = FindMediaInValue(result);
  if (media.empty()) {
    out.text = MarshalValue(result);
    out.content = MakeJson(Json(out.text));
    return out;
  }
  std::vector<const ExtractedMedia*> images, documents;
  for (const auto& m : media) (m.kind == "document" ? documents : images).push_back(&m);
  if (!images.empty()) log::Printf("🖼️  Found {} embedded image(s) in tool {} result", images.size(), tool_name);
  if (!documents.empty()) log::Printf("📄 Found {} embedded document(s) in tool {} result", documents.size(), tool_name);

  Json working = result;
  bool stored = false;
  if (processor != nullptr && processor->IsEnabled()) {
    JsonPtr processed;
    std::vector<std::string> ids;
    Error err = processor->ExtractImagesFromToolResult(MakeJson(result), thread_id, tool_name, &processed, &ids);
    if (err) {
      // The processor refused to keep the result's files (a guest's bound
      // reached): the tool's answer is that error, without the media.
      log::Printf("⚠️  Failed to extract files from tool result: {}", err.message());
      out.text = "Error: " + db::ReplyText(err);
      out.content = MakeJson(Json(out.text));
      return out;
    } else if (!ids.empty()) {
      log::Printf("📁 Stored {} file(s) from tool {}", ids.size(), tool_name);
      working = processed ? *processed : Json();
      out.file_ids = std::move(ids);
      stored = true;
    }
  }
  if (!stored) working = StripBase64FromValue(working);
  out.text = MarshalValue(working);

  if (include_images || (include_documents && !documents.empty())) {
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "text"}, {"text", out.text}});
    size_t ni = 0, nd = 0;
    if (include_images) {
      for (const auto* m : images) {
        blocks.push_back(
            Json{{"type", "image"},
                 {"source", {{"type", "base64"}, {"media_type", m->mime_type}, {"data", m->base64_data}}}});
        ++ni;
      }
    }
    if (include_documents) {
      for (const auto* m : documents) {
        blocks.push_back(
            Json{{"type", "document"},
                 {"source", {{"type", "base64"}, {"media_type", m->mime_type}, {"data", m->base64_data}}}});
        ++nd;
      }
    }
    log::Printf("📦 Built content: 1 text block + {} image block(s) + {} document block(s) for tool {}", ni, nd,
                tool_name);
    out.content = MakeJson(std::move(blocks));
  } else {
    out.content = MakeJson(Json(out.text));
  }
  return out;
}

MediaFlags ReadMediaFlags() {
  auto llm = config::GetConfig().LLMSnapshot();
  MediaFlags f;
  f.images = llm && llm->vision && llm->vision->enabled;
  f.documents = llm && llm->provider == "anthropic" && llm->vision && llm->vision->pdf && llm->vision->pdf->enabled;
  return f;
}

}  // namespace tolvex::stream
