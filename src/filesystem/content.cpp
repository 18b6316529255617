// File references in message content and media extraction from tool
// results: large base64 payloads become stored files and references; before a
// model call the references become base64 again (served from a bounded cache
// of encoded files, keyed by id and checksum).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "filesystem/manager.h"
#include "platform/ids.h"
#include "platform/log.h"

namespace tolvex::filesystem {

// ---- names and types -------------------------------------------------------------

std::string GetExtensionFromMimeType(std::string_view m) {
  // The transparent comparator std::less<> lets find take the string_view without building a
  // std::string. Matching is exact and case-sensitive.
  static const std::map<std::string, std::string, std::less<>> kExt = {
      {"text/plain", ".txt"},
      {"text/html", ".html"},
      {"text/css", ".css"},
      {"text/csv", ".csv"},
      {"text/xml", ".xml"},
      {"text/markdown", ".md"},
      {"text/javascript", ".js"},
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"image/bmp", ".bmp"},
      {"image/webp", ".webp"},
      {"image/tiff", ".tiff"},
      {"image/svg+xml", ".svg"},
      {"audio/mpeg", ".mp3"},
      {"audio/wav", ".wav"},
      {"audio/x-wav", ".wav"},
      {"audio/aac", ".aac"},
      {"audio/ogg", ".ogg"},
      {"audio/flac", ".flac"},
      {"audio/webm", ".weba"},
      {"video/mp4", ".mp4"},
      {"video/webm", ".webm"},
      {"video/quicktime", ".mov"},
      {"video/x-msvideo", ".avi"},
      {"video/x-matroska", ".mkv"},
      {"application/pdf", ".pdf"},
      {"application/json", ".json"},
      {"application/xml", ".xml"},
      {"application/javascript", ".js"},
      {"application/zip", ".zip"},
      {"application/gzip", ".gz"},
      {"application/x-tar", ".tar"},
      {"application/msword", ".doc"},
      {"application/vnd.ms-excel", ".xls"},
      {"application/vnd.ms-powerpoint", ".ppt"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
  };
  if (auto it = kExt.find(m); it != kExt.end()) return it->second;
  // A type outside the table lends its subtype as the extension: "image/avif" gives ".avif". With
  // no slash, or more than one, there is no subtype to trust and the extension stays empty.
  if (std::count(m.begin(), m.end(), '/') == 1) return "." + std::string(m.substr(m.find('/') + 1));
  return "";
}

// The name comes from the content, so the same bytes stored under the same type get the same name.
// A checksum shorter than 12 characters is used whole, since substr clamps the length.
std::string GenerateFilename(std::string_view mime_type, std::string_view checksum) {
  return std::string(checksum.substr(0, 12)) + GetExtensionFromMimeType(mime_type);
}

// Judges by the end of the name alone and compares in lower case, so "Photo.JPG" gives image/jpeg.
// The file's bytes play no part.
std::string DetectMimeType(std::string_view file_name) {
  std::string n(file_name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](std::string_view s) {
    // The size test must come first: for a name shorter than the suffix the unsigned subtraction
    // would wrap around.
    return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
  };
  // Each entry starts with its only dot, so at most one can match a name and the order of the
  // table has no effect: "a.json" does not end in ".js".
  static const std::vector<std::pair<const char*, const char*>> kByExt = {
      {".txt", "text/plain"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
  };
  for (const auto& [ext, mime] : kByExt) {
    if (ends(ext)) return mime;
  }
  return "application/octet-stream";
}

// ---- storing base64 -----------------------------------------------------------------

namespace {
// The refusal a chat's files met: the first one, unless a later one is the
// guests' bound (the refusal that ends a guest's request).
void KeepRefusal(const StoreFor& who, const Error& err) {
  // A null refused pointer means the caller does not ask for the refusal.
  if (!who.refused) return;
  // With a disk error first and the guests' bound later, the bound replaces the error. With the
  // bound first, later errors leave it in place.
  if (!*who.refused || (err.Is(ErrGuestBound()) && !who.refused->Is(ErrGuestBound()))) *who.refused = err;
}
}  // namespace

// Decodes the text, checks the resulting kind of file against the configuration and hands the
// record to Store. Both ProcessContentBlocks and ExtractFromMap store through here, so a rule
// added here holds for chat content and tool results alike.
Result<std::string> FileManager::StoreBase64Content(std::string_view b64, const std::string& mime_type,
                                                    const std::string& content_type, const std::string& thread_id,
                                                    const std::string& message_id, const std::string& source_label,
                                                    bool guest) {
  File f;
  if (!ids::Base64Decode(b64, &f.data)) {
    return Error::WithCause("invalid base64 data: illegal base64 data", Error::New("illegal base64 data"));
  }
  // The hash covers the decoded bytes, not the base64 text, so it does not depend on how the text
  // was wrapped.
  f.checksum = ids::Sha256Hex(f.data);
  f.file_type = DetermineFileType(mime_type);
  // An empty allow list places no limit. Otherwise the file type derived from the MIME type must
  // equal an entry, ignoring case; the MIME type itself is not compared.
  if (auto s = Section(); s && !s->allowed_types.empty()) {
    bool ok = false;
    for (const auto& t : s->allowed_types) {
      std::string a = t, b = f.file_type;
      std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
      if (a == b) ok = true;
    }
    if (!ok) return Error::New("file type '" + f.file_type + "' not allowed (mime: " + mime_type + ")");
  }
  f.thread_id = thread_id;
  f.message_id = message_id;
  // Needs the checksum set above, as the name begins with it.
  f.filename = GenerateFilename(mime_type, f.checksum);
  f.mime_type = mime_type;
  f.size_bytes = static_cast<int64_t>(f.data.size());
  // Stays an empty object, rather than null, when there is no content type to record.
  json::Json meta = json::Json::object();
  if (!content_type.empty()) meta["content_type"] = content_type;
  f.metadata = std::make_shared<const json::Json>(std::move(meta));
  f.source = source_label;
  f.guest = guest;
  auto id = Store(Context::Background(), f);
  // An id that differs from f.id skips the caching, because the text at hand then does not belong
  // to a row made by this call.
  if (id.ok() && *id == f.id) {
    // A new row: its encoded form is the text we were given (when canonical),
    // so the first expansion need not read it back.
    std::string canon(b64);
    // The cached string is later handed out unchanged as a block's data, so text broken into lines
    // is kept out of the cache.
    if (canon.find_first_of("\r\n") == std::string::npos) CacheEncoding(*id, f.checksum, canon);
  }
  return id;
}

// ---- content blocks -------------------------------------------------------------------

std::vector<stream::ContentBlock> FileManager::ProcessContentBlocks(const std::vector<stream::ContentBlock>& blocks,
                                                                    const std::string& thread_id,
                                                                    const std::string& message_id,
                                                                    const std::string& source_label, StoreFor who) {
  // The section is read once, so all the blocks of this call are judged by the same settings.
  auto s = Section();
  if (!s || !s->enabled || !s->auto_extract) return blocks;
  std::vector<stream::ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    // The size compared is that of the base64 text, about a third more than the decoded bytes. A
    // block of exactly min_extract_size characters stays inline.
    if (!b.source || b.source->type != "base64" || static_cast<int64_t>(b.source->data.size()) <= s->min_extract_size) {
      out.push_back(b);
      continue;
    }
    auto id = StoreBase64Content(b.source->data, b.source->media_type, b.type, thread_id, message_id, source_label,
                                 who.guest);
    if (!id.ok()) {
      log::Printf("⚠️  Failed to store file: {}", id.error().message());
      KeepRefusal(who, id.error());
      // A failed store costs no content: the block goes on with its data inline, and the remaining
      // blocks are still tried.
      out.push_back(b);
      continue;
    }
    std::string url;
    // A missing URL is not a failure. The reference still carries the file id, which is what
    // ExpandFileReferences looks the file up by.
    if (auto u = GetPublicURL(*id); u.ok()) {
      url = *u;
    } else {
      log::Printf("⚠️  Could not generate public URL for file {}: {}", *id, u.error().message());
    }
    // Starting from a copy keeps the block's other fields. The new source has empty data, which is
    // what shrinks the message.
    stream::ContentBlock nb = b;
    nb.source = stream::ContentSource{"file", b.source->media_type, "", url, *id};
    if (!url.empty()) {
      log::Printf("✅ Extracted file: {} (was {} bytes base64, now file reference with URL: {})", *id,
                  b.source->data.size(), url);
    } else {
      log::Printf("✅ Extracted file: {} (was {} bytes base64, now file reference)", *id, b.source->data.size());
    }
    out.push_back(std::move(nb));
  }
  return out;
}

// The reverse of ProcessContentBlocks. While the store is off the references pass through
// unexpanded.
std::vector<stream::ContentBlock> FileManager::ExpandFileReferences(const std::vector<stream::ContentBlock>& blocks) {
  if (!IsEnabled()) return blocks;
  std::vector<stream::ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) {
    if (!b.source || b.source->type != "file" || b.source->file_id.empty()) {
      out.push_back(b);
      continue;
    }
    const std::string& id = b.source->file_id;
    std::string mime, encoded;
    // The row's checksum and type decide whether the cached encoding is
    // still the file's; the bytes are read only on a miss.
    auto meta = db_->QueryRow("SELECT checksum, mime_type FROM files WHERE id = ?", {id});
    // Stays false when the query fails, the row is gone or the cache has no matching entry. These
    // cases all go to Get, whose error is then the one reported.
    bool hit = false;
    if (meta.ok() && *meta) {
      if (auto c = CachedEncoding(id, (*meta)->Text(0))) {
        encoded = std::move(*c);
        // The cache holds just the text and its checksum, so the type is taken from the row.
        mime = (*meta)->Text(1);
        hit = true;
        // A hit does not go through Get, so the access is recorded here.
        TrackAccess(id);
      }
    }
    if (!hit) {
      auto f = Get(Context::Background(), id);
      if (!f.ok()) {
        log::Printf("⚠️  Failed to retrieve file {}: {}", id, f.error().message());
        // A reference that cannot be read is left out, so the result can be shorter than the input
        // and positions need not match.
        continue;
      }
      encoded = ids::Base64Encode(f->data);
      mime = f->mime_type;
      // Must run before encoded is moved into the new block below, or an empty text would be
      // cached.
      CacheEncoding(id, f->checksum, encoded);
    }
    stream::ContentBlock nb = b;
    // The type named in the reference wins over the stored one, which fills in when the reference
    // names none.
    nb.source = stream::ContentSource{"base64", b.source->media_type.empty() ? mime : b.source->media_type,
                                      std::move(encoded), "", ""};
    out.push_back(std::move(nb));
  }
  return out;
}

// ---- the encoded-file cache ---------------------------------------------------------

std::optional<std::string> FileManager::CachedEncoding(const std::string& id, const std::string& checksum) {
  std::lock_guard<std::mutex> lk(cache_mu_);
  auto it = cache_.find(id);
  // An entry with another checksum counts as a miss. It stays until CacheEncoding replaces it,
  // ForgetEncoding drops it or it is evicted.
  if (it == cache_.end() || it->second.checksum != checksum) return std::nullopt;
  // A counter serves as the clock: the higher the tick, the more recent the use. Eviction compares
  // these ticks.
  it->second.used = ++cache_tick_;
  // The text is copied while the lock is held, so a later eviction cannot touch what the caller
  // has.
  return *it->second.b64;
}

void FileManager::CacheEncoding(const std::string& id, const std::string& checksum, const std::string& b64) {
  // With a bound of 100 bytes a text of 25 would be kept and one of 26 refused, so no single file
  // can take more than a quarter of the cache.
  if (b64.size() > kExpandCacheBytes / 4) return;  // too large to be worth keeping
  std::lock_guard<std::mutex> lk(cache_mu_);
  // The old entry for this id goes first, so that its size is not counted twice and does not cause
  // needless evictions. Its size is subtracted before erase invalidates the iterator.
  if (auto it = cache_.find(id); it != cache_.end()) {
    cache_bytes_ -= it->second.b64->size();
    cache_.erase(it);
  }
  // Evicts the least recently used entries until the new one fits. With a bound of 100, 90 in use
  // and 20 to add, dropping an oldest entry of 15 leaves 75, and 95 fits. Each round scans the
  // whole map.
  while (cache_bytes_ + b64.size() > kExpandCacheBytes && !cache_.empty()) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    cache_bytes_ -= oldest->second.b64->size();
    cache_.erase(oldest);
  }
  cache_[id] = CacheEntry{checksum, std::make_shared<const std::string>(b64), ++cache_tick_};
  // cache_bytes_ must equal the summed sizes of the held texts, so each insertion and erasure
  // adjusts it under the same lock.
  cache_bytes_ += b64.size();
}

// An id that is not cached is a no-op.
void FileManager::ForgetEncoding(const std::string& id) {
  std::lock_guard<std::mutex> lk(cache_mu_);
  if (auto it = cache_.find(id); it != cache_.end()) {
    cache_bytes_ -= it->second.b64->size();
    cache_.erase(it);
  }
}

size_t FileManager::ExpandCacheEntriesForTesting() const {
  std::lock_guard<std::mutex> lk(cache_mu_);
  return cache_.size();
}

// ---- media in tool results ------------------------------------------------------------

namespace {

// A string must be longer than this to count as a payload: 100 characters are too few, 101 are
// enough. It keeps ordinary short values under names such as "data" from being taken for media.
constexpr size_t kLong = 100;

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of reading past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The pointer refers to the string inside obj, without a copy, and is valid only while obj is
// alive and unchanged. A missing key and a value that is not a string both give null.
const std::string* Text(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool LongText(const json::Json& obj, const char* key) {
  const std::string* t = Text(obj, key);
  return t && t->size() > kLong;
}

// Text formats are left out on purpose of this list: "text/csv" and "application/json" give false,
// so such data stays readable in the tool result. The substring tests take in the long office
// types, such as the one for .docx.
bool IsExtractableMimeType(std::string_view m) {
  if (StartsWith(m, "image/") || StartsWith(m, "video/") || StartsWith(m, "audio/")) return true;
  if (m == "application/pdf" || m == "application/msword") return true;
  if (m.find("officedocument") != std::string_view::npos || m.find("spreadsheet") != std::string_view::npos ||
      m.find("presentation") != std::string_view::npos) {
    return true;
  }
  return m == "application/zip" || m == "application/gzip" || m == "application/x-tar";
}

bool Extractable(const json::Json& obj, const char* key) {
  const std::string* t = Text(obj, key);
  return t && IsExtractableMimeType(*t);
}

// Accepts null, so the result of Text can be passed in directly. A data URL without the base64
// marker does not count.
bool IsDataURL(const std::string* t) {
  return t && StartsWith(*t, "data:") && t->find(";base64,") != std::string::npos;
}

// Decides by shape alone, without decoding. ExtractFromMap has to find the payload under the same
// keys, so a shape added here needs its counterpart there.
bool LooksLikeImageObject(const json::Json& o) {
  if (const std::string* t = Text(o, "type");
      t && (*t == "image" || *t == "video" || *t == "audio" || *t == "document")) {
    auto src = o.find("source");
    if (src != o.end() && src->is_object()) {
      const std::string* st = Text(*src, "type");
      if (st && *st == "base64" && LongText(*src, "data")) return true;
    }
  }
  bool data_long = LongText(o, "data");
  // A long "data" string may be plain text, so a media type or, below, a "base64" format has to
  // vouch for it.
  if (data_long && (Extractable(o, "mimeType") || Extractable(o, "mime_type") || Extractable(o, "media_type") ||
                    Extractable(o, "content_type"))) {
    return true;
  }
  if (const std::string* f = Text(o, "format"); data_long && f && *f == "base64") return true;
  if (LongText(o, "base64") && (Extractable(o, "mimeType") || Extractable(o, "mime_type"))) return true;
  // These key names already say that the value is media, so length alone is enough.
  for (const char* k : {"image_data", "video_data", "audio_data", "file_data", "document_data", "pdf_data"}) {
    if (LongText(o, k)) return true;
  }
  if (LongText(o, "screenshot")) return true;
  // When the format says dataUrl, a URL of any length is taken. Without that, the next test also
  // asks for more than 100 characters.
  if (const std::string* f = Text(o, "format"); f && *f == "dataUrl" && IsDataURL(Text(o, "url"))) return true;
  if (LongText(o, "url") && IsDataURL(Text(o, "url"))) return true;
  if (LongText(o, "image") && Extractable(o, "media_type")) return true;
  return false;
}

}  // namespace

// Has three outcomes: an error when the store refused the payload, an empty optional when it is
// too small to move, and otherwise the reference that replaces the object. The payload is the
// first non-empty one in the order tried below.
Result<std::optional<json::Json>> FileManager::ExtractFromMap(const json::Json& o, const std::string& thread_id,
                                                              const std::string& label, bool guest) {
  std::string payload;
  std::string fallback = "application/octet-stream";
  // A fallback still equal to this value means that no type has been named yet, so a key may
  // supply its own guess without overriding a stated type.
  const std::string kOctet = "application/octet-stream";
  if (auto src = o.find("source"); src != o.end() && src->is_object()) {
    if (const std::string* d = Text(*src, "data")) payload = *d;
    if (const std::string* m = Text(*src, "media_type")) fallback = *m;
  }
  if (payload.empty() && LongText(o, "data")) payload = *Text(o, "data");
  if (payload.empty() && LongText(o, "base64")) payload = *Text(o, "base64");
  if (payload.empty()) {
    // A null type marks keys whose name says nothing about the format; the fallback then stays as
    // it is.
    static const std::vector<std::pair<const char*, const char*>> kKeys = {
        {"image_data", "image/png"}, {"video_data", "video/mp4"}, {"audio_data", "audio/mpeg"},
        {"file_data", nullptr},      {"document_data", nullptr},  {"pdf_data", "application/pdf"}};
    for (const auto& [k, mime] : kKeys) {
      if (LongText(o, k)) {
        payload = *Text(o, k);
        if (mime && fallback == kOctet) fallback = mime;
        break;
      }
    }
  }
  if (payload.empty() && LongText(o, "screenshot")) {
    payload = *Text(o, "screenshot");
    if (fallback == kOctet) fallback = "image/png";
  }
  // In "data:image/png;base64,AAAA" the marker is at index 14. The head is the 9 characters from
  // index 5, "image/png", and the payload starts at 14 + 8 = 22. An empty head keeps the earlier
  // fallback.
  if (payload.empty() && IsDataURL(Text(o, "url"))) {
    const std::string& u = *Text(o, "url");
    size_t at = u.find(";base64,");
    payload = u.substr(at + 8);
    std::string head = u.substr(5, at - 5);
    if (!head.empty()) fallback = head;
  }
  if (payload.empty() && LongText(o, "image")) {
    payload = *Text(o, "image");
    if (fallback == kOctet) fallback = "image/png";
  }

  // A type stated on the object itself beats the fallback, even one read from a data URL. The
  // first non-empty key wins.
  std::string mime;
  for (const char* k : {"mimeType", "mime_type", "media_type", "content_type"}) {
    if (const std::string* t = Text(o, k); t && !t->empty()) {
      mime = *t;
      break;
    }
  }
  if (mime.empty()) {
    // "type" often names a kind of block, such as "image", so it is used as a MIME type only when
    // it has a matching prefix with the slash.
    if (const std::string* t = Text(o, "type"); t && (StartsWith(*t, "image/") || StartsWith(*t, "video/") ||
                                                      StartsWith(*t, "audio/") || StartsWith(*t, "application/"))) {
      mime = *t;
    } else {
      mime = fallback;
    }
  }

  auto s = Section();
  // Without a configuration section the minimum is 0, so no payload is too small.
  int64_t min_size = s ? s->min_extract_size : 0;
  // Not an error: WalkValue goes on into the object's members. A payload of exactly the minimum
  // size is stored.
  if (static_cast<int64_t>(payload.size()) < min_size) return std::optional<json::Json>();

  // The kind labels the stored metadata, as in "tool_result_image", and the log lines. A .pptx
  // type counts as "document" because its name contains "officedocument"; "application/zip" falls
  // to "file".
  std::string kind;
  if (StartsWith(mime, "image/"))
    kind = "image";
  else if (StartsWith(mime, "video/"))
    kind = "video";
  else if (StartsWith(mime, "audio/"))
    kind = "audio";
  else if (mime == "application/pdf")
    kind = "PDF";
  else if (mime.find("document") != std::string::npos || mime.find("spreadsheet") != std::string::npos)
    kind = "document";
  else
    kind = "file";

  // A tool result is tied to its thread alone, so the message id is empty.
  auto id = StoreBase64Content(payload, mime, "tool_result_" + kind, thread_id, "", label, guest);
  if (!id.ok()) return id.error();
  // This object takes the place of the whole map, whose other members are not carried over.
  // WalkValue reads "file_id" back from it, so that key must stay.
  json::Json ref = {{"type", "file_reference"}, {"file_id", *id}, {"media_type", mime}, {"extracted", true}};
  if (auto u = GetPublicURL(*id); u.ok()) {
    ref["url"] = *u;
  } else {
    log::Printf("⚠️  Could not generate public URL for extracted {} {}: {}", kind, *id, u.error().message());
  }
  log::Printf("✅ Extracted {} from tool result: {} (was {} bytes base64, mime: {})", kind, *id, payload.size(), mime);
  return std::optional<json::Json>(std::move(ref));
}

// Builds a new tree and leaves v as it was. Ids are appended in the order the walk meets the
// files.
json::Json FileManager::WalkValue(const json::Json& v, const std::string& thread_id, const std::string& label,
                                  std::vector<std::string>* ids, const StoreFor& who) {
  if (v.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& e : v) out.push_back(WalkValue(e, thread_id, label, ids, who));
    return out;
  }
  if (!v.is_object()) return v;
  // Tested before going deeper, so the outermost matching object is replaced whole and nothing
  // inside it is extracted separately.
  if (LooksLikeImageObject(v)) {
    auto r = ExtractFromMap(v, thread_id, label, who.guest);
    if (!r.ok()) {
      log::Printf("⚠️  Failed to extract image from map: {}", r.error().message());
      KeepRefusal(who, r.error());
      // The object is kept intact, payload included, and its members are not searched. The walk
      // continues with its siblings.
      return v;
    }
    if (*r) {
      // The id must be read before the reference is moved out on the next line.
      ids->push_back((**r)["file_id"].get<std::string>());
      return std::move(**r);
    }
  }
  // Reached by ordinary objects and by media objects whose payload was below the minimum size.
  json::Json out = json::Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = WalkValue(it.value(), thread_id, label, ids, who);
  return out;
}

json::Json FileManager::ExtractImagesFromToolResult(const json::Json& result, const std::string& thread_id,
                                                    const std::string& source_label, std::vector<std::string>* file_ids,
                                                    StoreFor who) {
  std::vector<std::string> local;
  // Callers may pass null for the ids; the local list then stands in, so the walk needs no null
  // checks.
  std::vector<std::string>* ids = file_ids ? file_ids : &local;
  // Cleared before the early return, so a caller that reuses its list does not see old ids when
  // extraction is switched off.
  ids->clear();
  auto s = Section();
  if (!s || !s->enabled || !s->auto_extract) return result;
  return WalkValue(result, thread_id, source_label, ids, who);
}

}  // namespace tolvex::filesystem
