#include "filesystem/routes.h"

#include <nlohmann/json.hpp>

#include "events/tracing.h"
#include "filesystem/multipart.h"
#include "platform/ids.h"
#include "platform/json.h"
#include "platform/db.h"
#include "platform/http_body.h"
#include "platform/log.h"
#include "platform/refused_write.h"

namespace tolvex::filesystem {

namespace {

void SendFail(http::ResponseWriter& w, int status, const std::string& msg) {
  json::SendJSON(w, status, json::Json{{"success", false}, {"error", msg}});
}

void Disabled(http::ResponseWriter& w) { SendFail(w, 400, "Filesystem is disabled"); }

std::shared_ptr<FileManager> Enabled(const ManagerGetter& current) {
  auto fm = current ? current() : nullptr;
  if (!fm || !fm->IsEnabled()) return nullptr;
  return fm;
}

// An optional sign and decimal digits only, within int64.
bool Atoi(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// The trace of one upload: in memory only, its span in the request's context
// so the "file_uploaded" event carries both ids.
struct UploadTrace {
  std::shared_ptr<events::Trace> trace;
  std::shared_ptr<events::Span> span;
  Context ctx;
  UploadTrace(const Context& parent, const char* span_name) {
    trace = events::Trace::New("file_upload", "", nullptr);
    span = trace->StartSpan(span_name, events::kSpanKindServer);
    span->WithCategory(events::kCategoryFile);
    ctx = events::WithTraceAndSpan(parent, trace, span);
  }
  ~UploadTrace() {
    span->End();
    trace->Finish();
  }
  void Stored(const std::string& id, const std::string& name, int64_t size) {
    span->WithAttribute("file_id", id);
    span->WithAttribute("filename", name);
    span->WithAttribute("size_bytes", size);
  }
};

void StoreAndAnswer(FileManager* fm, db::RefusedRequests& refused, UploadTrace& t, File& f, http::ResponseWriter& w,
                    bool multipart) {
  std::string name = f.filename, mime = f.mime_type, type = f.file_type;
  int64_t size = f.size_bytes;
  Result<std::string> id = fm ? fm->Store(t.ctx, f) : Result<std::string>(Error::New("filesystem is disabled"));
  if (!id.ok()) {
    t.span->RecordError(id.error());
    if (refused.AnswerJSON(w, id.error())) return;
    log::Printf("Failed to store file: {}", id.error().message());
    SendFail(w, 500, "Failed to store file: " + id.error().message());
    return;
  }
  t.Stored(*id, name, size);
  json::Json reply = {{"success", true}, {"file_id", *id}, {"message", "File " + name + " uploaded successfully"}};
  if (multipart) {
    reply["filename"] = name;
    reply["mime_type"] = mime;
    reply["file_type"] = type;
    reply["size"] = size;
  }
  json::SendJSON(w, 200, reply);
}

// A multipart upload read as it arrives: the form is parsed, and its file
// part hashed, while the bytes come in, the file into one buffer sized from
// the Content-Length (within the form's memory budget; beyond it the part
// goes to a temporary file).
class UploadBodyReader : public http::BodyReaderOf<Result<MultipartForm>> {
 public:
  UploadBodyReader(std::string boundary, int64_t length) : parser_(std::move(boundary)) {
    parser_.HashFile("file");
    if (length > 0) parser_.ExpectBodySize(length);
  }
  void Write(std::string_view data) override {
    if (!err_) err_ = parser_.Feed(data);
  }
  Result<MultipartForm> Finish() override {
    if (err_) return err_;
    return parser_.Finish();
  }

 private:
  MultipartParser parser_;
  Error err_;
};

void HandleMultipartUpload(FileManager* fm, db::RefusedRequests& refused, http::ResponseWriter& w, http::Request& r) {
  UploadTrace t(r.ctx, "multipart_upload");
  // A body that was not read as it arrived: the form takes it over, the file
  // part is a range of it, and its bytes end up in the body's own buffer (no
  // second buffer).
  auto* streamed = http::BodyReaderAs<Result<MultipartForm>>(r);
  auto form =
      streamed ? streamed->Finish() : ParseMultipartFormInPlace(r.headers.Get("Content-Type"), std::move(r.body));
  if (!form.ok()) {
    SendFail(w, 400, "Failed to parse multipart form: " + form.error().message());
    return;
  }
  // A form sent without choosing a file has a "file" part without a file
  // name, which is no file part; a named file of zero bytes is a file.
  auto part = form->File("file");
  if (!part) {
    SendFail(w, 400, "No file provided. Use form field 'file'");
    return;
  }
  auto bytes = part->TakeAll();
  if (!bytes.ok()) {
    SendFail(w, 500, "Failed to read file: " + bytes.error().message());
    return;
  }
  File f;
  f.filename = form->Value("filename");
  if (f.filename.empty()) f.filename = part->filename;
  f.mime_type = form->Value("mime_type");
  if (f.mime_type.empty()) f.mime_type = part->content_type;
  if (f.mime_type.empty() || f.mime_type == "application/octet-stream") f.mime_type = DetectMimeType(f.filename);
  f.file_type = form->Value("file_type");
  if (f.file_type.empty()) f.file_type = DetermineFileType(f.mime_type);
  f.data = std::move(*bytes);
  f.size_bytes = static_cast<int64_t>(f.data.size());
  f.checksum = part->sha256;  // "" unless hashed while read: the store hashes it
  f.thread_id = form->Value("thread_id");
  f.message_id = form->Value("message_id");
  f.source = form->Value("source");
  if (f.source.empty()) f.source = "upload";
  f.source_tool = form->Value("source_tool");
  f.metadata = std::make_shared<const json::Json>(json::Json::object());
  StoreAndAnswer(fm, refused, t, f, w, true);
}

// A text member of the upload body, moved out of it (the base64 data is
// most of the body): absent and null give "", any other non-text value makes
// the body invalid.
bool TextMember(json::Json& body, const char* key, std::string* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = std::move(it->get_ref<std::string&>());
  return true;
}

void HandleJSONUpload(FileManager* fm, db::RefusedRequests& refused, http::ResponseWriter& w, http::Request& r) {
  UploadTrace t(r.ctx, "json_upload");
  json::Json body;
  if (!json::ParseStrict(r.body, &body) || !(body.is_object() || body.is_null())) {
    SendFail(w, 400, "Invalid request body");
    return;
  }
  std::string().swap(r.body);  // parsed: its memory goes before the store
  if (body.is_null()) body = json::Json::object();
  File f;
  std::string data;
  bool ok = TextMember(body, "filename", &f.filename) && TextMember(body, "mime_type", &f.mime_type) &&
            TextMember(body, "file_type", &f.file_type) && TextMember(body, "data", &data) &&
            TextMember(body, "thread_id", &f.thread_id) && TextMember(body, "message_id", &f.message_id) &&
            TextMember(body, "source", &f.source) && TextMember(body, "source_tool", &f.source_tool);
  if (auto it = body.find("size_bytes"); it != body.end() && !it->is_null() && !it->is_number_integer()) ok = false;
  json::Json meta = json::Json::object();
  if (auto it = body.find("metadata"); it != body.end() && !it->is_null()) {
    if (!it->is_object())
      ok = false;
    else
      meta = *it;
  }
  if (!ok) {
    SendFail(w, 400, "Invalid request body");
    return;
  }
  if (!ids::Base64Decode(data, &f.data)) {
    SendFail(w, 400, "Invalid base64 data");
    return;
  }
  std::string().swap(data);
  if (f.file_type.empty() && !f.mime_type.empty()) f.file_type = DetermineFileType(f.mime_type);
  f.size_bytes = static_cast<int64_t>(f.data.size());
  f.metadata = std::make_shared<const json::Json>(std::move(meta));
  StoreAndAnswer(fm, refused, t, f, w, false);
}

json::Json ListEntry(const FileManager& fm, const File& f) {
  json::Json e = {{"id", f.id},
                  {"thread_id", f.thread_id},
                  {"filename", f.filename},
                  {"mime_type", f.mime_type},
                  {"file_type", f.file_type},
                  {"size_bytes", f.size_bytes},
                  {"checksum", f.checksum},
                  {"source", f.source},
                  {"created_at", FormatRFC3339Nano(f.created_at)}};
  if (!f.message_id.empty()) e["message_id"] = f.message_id;
  if (auto u = fm.GetPublicURL(f.id); u.ok()) e["url"] = *u;
  return e;
}

void HandleFilesList(FileManager& fm, http::ResponseWriter& w, http::Request& r) {
  int64_t limit = 50;
  if (int64_t v; Atoi(r.Query("limit"), &v) && v >= 1) limit = v;
  auto files = fm.ListFiles(r.ctx, r.Query("thread_id"), limit);
  if (!files.ok()) {
    log::Printf("Failed to list files: {}", files.error().message());
    SendFail(w, 500, "Failed to list files");
    return;
  }
  json::Json list = json::Json::array();
  for (const auto& f : *files) list.push_back(ListEntry(fm, f));
  json::SendJSON(w, 200, json::Json{{"success", true}, {"count", files->size()}, {"files", list}});
}

void SendOrdered(http::ResponseWriter& w, const json::OrderedJson& stats) {
  // Keys of the reply in ascending order; the stats object keeps its own.
  json::OrderedJson reply = json::OrderedJson::object();
  reply["stats"] = stats;
  reply["success"] = true;
  json::SendJSON(w, 200, reply);
}

void HandleFilesGet(FileManager& fm, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  std::string id = rest.empty() || rest[0] != '/' ? rest : rest.substr(1);
  if (id.empty()) {
    http::Error(w, "File ID required", 400);
    return;
  }
  auto f = fm.Get(r.ctx, id);
  if (!f.ok()) {
    if (f.error().message().find("not found") != std::string::npos) {
      SendFail(w, 404, "File not found");
    } else {
      log::Printf("Failed to get file: {}", f.error().message());
      SendFail(w, 500, "Failed to get file");
    }
    return;
  }
  json::OrderedJson reply = json::OrderedJson::object();
  reply["file"] = FileToJSON(*f);
  reply["success"] = true;
  if (auto u = fm.GetPublicURL(id); u.ok()) reply["url"] = *u;
  json::SendJSON(w, 200, reply);
}

void HandleFilesDelete(FileManager& fm, db::RefusedRequests& refused, http::ResponseWriter& w, http::Request& r,
                       const std::string& rest) {
  std::string id = rest.empty() || rest[0] != '/' ? rest : rest.substr(1);
  if (id.empty()) {
    http::Error(w, "File ID required", 400);
    return;
  }
  if (auto err = fm.Delete(r.ctx, id)) {
    if (err.message().find("not found") != std::string::npos) {
      SendFail(w, 404, "File not found");
    } else if (refused.AnswerJSON(w, err)) {
    } else if (err.Is(db::ErrFull())) {
      // A delete is written to the database's log first, which needs room
      // on the disk even though the delete frees some: the caller is told
      // what to do rather than given a bare failure.
      log::Printf("Failed to delete file: {}", err.message());
      SendFail(w, 507, "Failed to delete file: the disk under the database is full; free some space and try again");
    } else {
      log::Printf("Failed to delete file: {}", err.message());
      SendFail(w, 500, "Failed to delete file");
    }
    return;
  }
  json::SendJSON(w, 200, json::Json{{"success", true}, {"message", "File deleted successfully"}});
}

// Sends the stored bytes of file `id` as the client takes them: read in
// pieces, each sent from the buffer it was read into, so a download holds at
// most one piece whatever the file's size. While the client takes bytes
// without waiting, one read goes on; once it stops taking them for a moment,
// the read (and its database connection) is given up, and a new one starts
// where the bytes ended when the client takes more. A client that takes
// nothing for the server's write deadline is cut off.
Error SendStoredBytes(FileManager& fm, http::ResponseWriter& w, http::Request& r, const std::string& id, int64_t size) {
  constexpr auto kShortWait = std::chrono::milliseconds(20);
  int64_t sent = 0;
  while (sent < size) {
    if (r.ctx.Done()) return Error::New("connection closed");
    bool gone = false;
    bool read_any = false;
    Error err = fm.ReadData(id, sent, [&](std::string_view piece) {
      read_any = true;
      int64_t took = w.WriteWithin(piece, kShortWait);
      if (took < 0) {
        gone = true;
        return false;
      }
      sent += took;
      return took == static_cast<int64_t>(piece.size());
    });
    if (err) return err;
    if (gone) return Error::New("connection closed");
    if (!read_any) return Error::New("the stored bytes ended early");
    if (sent < size && !w.AwaitWritable()) return Error::New("the client took no bytes in time");
  }
  return Error();
}

void HandleFilesDownload(const ManagerGetter& current, http::ResponseWriter& w, http::Request& r,
                         const std::string& rest) {
  auto fm = Enabled(current);
  if (!fm) {
    http::Error(w, "Filesystem is disabled", 400);
    return;
  }
  std::string id = rest.empty() || rest[0] != '/' ? rest : rest.substr(1);
  const std::string kSuffix = "/download";
  bool cut = id.size() >= kSuffix.size() && id.compare(id.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  if (cut) id.resize(id.size() - kSuffix.size());
  if (!cut || id.empty()) {
    http::Error(w, "File ID required", 400);
    return;
  }
  int64_t size = 0;
  auto f = fm->Open(r.ctx, id, &size);
  if (!f.ok()) {
    if (f.error().message().find("not found") != std::string::npos) {
      http::Error(w, "File not found", 404);
    } else {
      log::Printf("Failed to get file: {}", f.error().message());
      http::Error(w, "Failed to get file", 500);
    }
    return;
  }
  w.Header().Set("Content-Type", f->mime_type);
  w.Header().Set("Content-Disposition", AttachmentDisposition(f->filename));
  w.Header().Set("X-Content-Type-Options", "nosniff");  // the stored type is what the browser uses
  // The length of what is actually sent.
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (Error err = SendStoredBytes(*fm, w, r, id, size)) log::Printf("Failed to write file data: {}", err.message());
}

}  // namespace

std::string AttachmentDisposition(const std::string& filename) {
  static const char* kHex = "0123456789abcdef";
  static const char* kHexUp = "0123456789ABCDEF";
  std::string q = "\"";
  bool non_ascii = false;
  for (unsigned char c : filename) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          if (c >= 0x80) non_ascii = true;
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 15];
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += "\"";
  std::string out = "attachment; filename=" + q;
  if (non_ascii) {
    std::string ext = "UTF-8''";
    for (unsigned char c : filename) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        ext += static_cast<char>(c);
      } else {
        ext += '%';
        ext += kHexUp[c >> 4];
        ext += kHexUp[c & 15];
      }
    }
    out += "; filename*=" + ext;
  }
  return out;
}

void HandleFilesCreateOrList(const ManagerGetter& current, db::RefusedRequests& refused, http::ResponseWriter& w,
                             http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto fm = Enabled(current);
  if (r.method == "GET") {
    if (!fm) return Disabled(w);
    return HandleFilesList(*fm, w, r);
  }
  // Uploads read the body first; a store that is off then refuses the file.
  auto any = current ? current() : nullptr;
  if (r.headers.Get("Content-Type").rfind("multipart/form-data", 0) == 0) {
    return HandleMultipartUpload(any.get(), refused, w, r);
  }
  HandleJSONUpload(any.get(), refused, w, r);
}

void HandleFilesStats(const ManagerGetter& current, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto fm = Enabled(current);
  if (!fm) return Disabled(w);
  if (std::string tid = r.Query("thread_id"); !tid.empty()) {
    auto s = fm->GetStatsByThread(r.ctx, tid);
    if (!s.ok()) {
      log::Printf("Failed to get thread stats: {}", s.error().message());
      return SendFail(w, 500, "Failed to get thread stats");
    }
    return SendOrdered(w, ToJSON(*s));
  }
  // The global form names every thread that holds files: a caller without
  // the API key (a guest) gets the totals alone, as without `global`.
  if (r.Query("global") == "true" && !IsGuest(r.ctx)) {
    auto s = fm->GetGlobalStats(r.ctx);
    if (!s.ok()) {
      log::Printf("Failed to get global stats: {}", s.error().message());
      return SendFail(w, 500, "Failed to get global stats");
    }
    return SendOrdered(w, ToJSON(*s));
  }
  auto s = fm->GetStats(r.ctx);
  if (!s.ok()) {
    log::Printf("Failed to get stats: {}", s.error().message());
    return SendFail(w, 500, "Failed to get stats");
  }
  SendOrdered(w, ToJSON(*s));
}

void HandleFilesCleanup(const ManagerGetter& current, db::RefusedRequests& refused, http::ResponseWriter& w,
                        http::Request& r) {
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto fm = Enabled(current);
  if (!fm) return Disabled(w);
  int64_t count = 0;
  auto s = fm->Section();
  if (s && s->retention_days > 0) {
    auto n = fm->CleanupExpired(r.ctx);
    if (n.ok()) {
      count = *n;
    } else {
      // Expired files that stay for want of a writable database are not
      // "0 cleaned": the caller is told why nothing went.
      if (refused.AnswerJSON(w, n.error())) return;
      log::Printf("Failed to cleanup expired files: {}", n.error().message());
    }
  }
  json::SendJSON(
      w, 200,
      json::Json{
          {"success", true}, {"files_cleaned", count}, {"message", "Cleaned up " + std::to_string(count) + " files"}});
}

void HandleFilesDispatch(const ManagerGetter& current, db::RefusedRequests& refused, http::ResponseWriter& w,
                         http::Request& r, const std::string& rest) {
  if (rest.size() > 8 && rest.compare(rest.size() - 9, 9, "/download") == 0) {
    return HandleFilesDownload(current, w, r, rest);
  }
  if (r.method != "DELETE" && r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto fm = Enabled(current);
  if (!fm) return Disabled(w);
  if (r.method == "DELETE") return HandleFilesDelete(*fm, refused, w, r, rest);
  HandleFilesGet(*fm, w, r, rest);
}

std::shared_ptr<http::BodyReader> UploadBodyReaderFor(const http::Request& head) {
  if (head.method != "POST") return nullptr;
  std::string ct = head.headers.Get("Content-Type");
  if (ct.rfind("multipart/form-data", 0) != 0) return nullptr;
  auto boundary = MultipartBoundary(ct);
  if (!boundary.ok()) return nullptr;  // the handler answers from the collected body
  int64_t length = 0;
  if (!Atoi(head.headers.Get("Content-Length"), &length)) length = 0;
  return std::make_shared<UploadBodyReader>(std::move(*boundary), length);
}

void RegisterRoutes(http::Router& router, ManagerGetter current, db::RefusedRequests& refused) {
  db::RefusedRequests* said = &refused;
  router.HandleBodies("/files", UploadBodyReaderFor);
  router.Handle("/files", [current, said](http::ResponseWriter& w, http::Request& r) {
    HandleFilesCreateOrList(current, *said, w, r);
  });
  router.Handle("/files/stats",
                [current](http::ResponseWriter& w, http::Request& r) { HandleFilesStats(current, w, r); });
  router.Handle("/files/cleanup", [current, said](http::ResponseWriter& w, http::Request& r) {
    HandleFilesCleanup(current, *said, w, r);
  });
  // Reads of stored files need no key: GET on any path below /files/
  // (/files/stats, the totals only, included).
  router.Handle(
      "/files/",
      [current, said](http::ResponseWriter& w, http::Request& r) {
        std::string rest = r.path.size() >= 6 ? r.path.substr(6) : std::string();
        HandleFilesDispatch(current, *said, w, r, rest);
      },
      http::KeyFree("GET"));
}

}  // namespace tolvex::filesystem
