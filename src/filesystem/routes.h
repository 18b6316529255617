// The file routes: uploads (multipart or JSON with base64), listing,
// statistics, clean-up on demand, one file's record, delete and download.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "filesystem/manager.h"
#include "platform/http.h"

namespace tolvex::db {
class RefusedRequests;
}

namespace tolvex::filesystem {

// The current file manager (null when the store was switched off).
using ManagerGetter = std::function<std::shared_ptr<FileManager>()>;

// Registers /files, /files/stats, /files/cleanup and /files/ on the router;
// the requests refused for want of a writable database are said in
// `refused` (the server's).
void RegisterRoutes(http::Router& router, ManagerGetter current, db::RefusedRequests& refused);

// The reader that takes a multipart upload's body as it arrives (registered
// for /files; null for any other request).
std::shared_ptr<http::BodyReader> UploadBodyReaderFor(const http::Request& head);

// The handlers; the dispatcher sees the path below "/files" ("/{id}",
// "/{id}/download").
void HandleFilesCreateOrList(const ManagerGetter& current, db::RefusedRequests& refused, http::ResponseWriter& w,
                             http::Request& r);
void HandleFilesStats(const ManagerGetter& current, http::ResponseWriter& w, http::Request& r);
void HandleFilesCleanup(const ManagerGetter& current, db::RefusedRequests& refused, http::ResponseWriter& w,
                        http::Request& r);
void HandleFilesDispatch(const ManagerGetter& current, db::RefusedRequests& refused, http::ResponseWriter& w,
                         http::Request& r, const std::string& rest);

// The Content-Disposition of a download: `attachment; filename="..."` with the
// name quoted in ASCII (quotes, backslashes and control characters escaped),
// plus `filename*=UTF-8''...` when the name holds non-ASCII characters.
std::string AttachmentDisposition(const std::string& filename);

}  // namespace tolvex::filesystem
