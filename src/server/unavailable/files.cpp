/*
 * Answers the /files routes and supplies the factories for a file manager that holds no files. The
 * handlers keep no manager of their own: they fetch the current one through State() on each
 * request, so the state must be set up before requests arrive. They check the method first, then
 * whether the store is on, then the file id. Only a DELETE goes on to the manager itself, and the
 * text of the error it returns picks the status code.
 */
#include "server/unavailable/files.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "server/hooks.h"
#include "server/state.h"
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"
#include "services/services.h"

namespace tolvex::server::unavailable {

void FileStore::SetIngestionCallback(IngestionCallback cb) {
  std::lock_guard<std::mutex> lk(mu_);
  ingest_ = std::move(cb);
}
void FileStore::SetDeletionCallback(DeletionCallback cb) {
  std::lock_guard<std::mutex> lk(mu_);
  delete_ = std::move(cb);
}
// Returns a copy made under the lock, so the caller can run the callback without holding mu_ and a
// later Set call does not disturb it.
FileStore::IngestionCallback FileStore::ingestion_callback() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ingest_;
}
FileStore::DeletionCallback FileStore::deletion_callback() const {
  std::lock_guard<std::mutex> lk(mu_);
  return delete_;
}

// Fails on both paths. HandleFilesDispatch searches the message for "not found" to answer 404, so
// that wording must stay in step with it.
Error FileStore::Delete(const Context& ctx, const std::string& file_id) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  return Error::New("file not found: " + file_id);
}

void CleanupJob::Start() {
  // Expiry runs only with the store on and auto_cleanup on.
  auto* fs = dynamic_cast<FileStore*>(fm_.get());
  // The cast gives null for an empty pointer or another kind of manager, and started_ then stays
  // false. Nothing is scheduled here; the flag is the whole effect.
  if (fs && fs->IsEnabled() && fs->section().auto_cleanup) started_ = true;
}

namespace {

// The returned shared pointer keeps the manager alive while a handler uses it.
std::shared_ptr<services::FileManager> CurrentFiles() { return State().file_manager.Get(); }

void FilesDisabled(http::ResponseWriter& w) {
  json::SendJSON(w, 400, json::Json{{"success", false}, {"error", "Filesystem is disabled"}});
}

// A disabled store (or none) answers as disabled; an enabled one is not in
// this build.
void AnswerStandIn(http::ResponseWriter& w) {
  auto fm = CurrentFiles();
  if (!fm || !fm->IsEnabled()) {
    FilesDisabled(w);
    return;
  }
  NotAvailable(w, "file store");
}

void HandleFilesCreateOrList(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  AnswerStandIn(w);
}

// Serves everything below "/files/": downloads, then GET and DELETE of one file. For "/files/abc"
// the remaining path is "/abc".
void HandleFilesDispatch(http::ResponseWriter& w, http::Request& r) {
  // The remaining path follows "/files".
  std::string rest = r.path.size() >= 6 ? r.path.substr(6) : "";
  auto fm = CurrentFiles();
  // Tested before the plain id case, which would otherwise take "abc/download" as the id.
  if (rest.ends_with("/download")) {
    if (r.method != "GET") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    if (!fm || !fm->IsEnabled()) {
      http::Error(w, "Filesystem is disabled", 400);
      return;
    }
    // Cuts the leading slash and the nine characters of "/download", ten in all. "/abc/download"
    // has 13 characters, so 3 are taken from position 1, giving "abc"; "//download" leaves an
    // empty id and gets the 400 below.
    std::string id = rest.substr(1, rest.size() - 10);
    if (id.empty()) {
      http::Error(w, "File ID required", 400);
      return;
    }
    http::Error(w, "File not found", 404);
    return;
  }
  if (r.method != "DELETE" && r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  if (!fm || !fm->IsEnabled()) {
    FilesDisabled(w);
    return;
  }
  // Drops the leading slash. The empty case needs its own branch because substr(1) on an empty
  // string throws.
  std::string id = rest.empty() ? "" : rest.substr(1);
  if (id.empty()) {
    http::Error(w, "File ID required", 400);
    return;
  }
  // The store holds no rows, so a GET for any id is answered 404 without asking the manager.
  if (r.method == "GET") {
    json::SendJSON(w, 404, json::Json{{"success", false}, {"error", "File not found"}});
    return;
  }
  if (auto err = fm->Delete(r.ctx, id)) {
    // FileStore's "file not found: abc" matches and becomes 404; a message without those words is
    // logged and becomes 500, and the client sees only the general text.
    if (err.message().find("not found") != std::string::npos) {
      json::SendJSON(w, 404, json::Json{{"success", false}, {"error", "File not found"}});
      return;
    }
    log::Printf("Failed to delete file: {}", err.message());
    json::SendJSON(w, 500, json::Json{{"success", false}, {"error", "Failed to delete file"}});
    return;
  }
  json::SendJSON(w, 200, json::Json{{"success", true}, {"message", "File deleted successfully"}});
}

class FilesCapability : public services::Capability {
 public:
  std::string Name() const override { return "files"; }
  void Provide(services::Services& s) override {
    s.file_store.make_manager = [](std::shared_ptr<db::Database> db, const config::FileSystemConfig& section) {
      return std::make_shared<FileStore>(std::move(db), section);
    };
    s.file_store.make_cleanup_job = [](std::shared_ptr<services::FileManager> fm, std::chrono::nanoseconds every) {
      return std::make_shared<CleanupJob>(std::move(fm), every);
    };
  }
  void RegisterRoutes(http::Router& router, services::Services& s) override {
    // The file routes exist only if a manager is already set at this point, so it must be created
    // from the Provide factories before the routes are registered.
    if (!s.file_manager.Get()) return;
    router.Handle("/files", HandleFilesCreateOrList);
    router.Handle("/files/stats", [](http::ResponseWriter& w, http::Request& r) {
      if (RequireMethod(w, r, "GET")) AnswerStandIn(w);
    });
    router.Handle("/files/cleanup", [](http::ResponseWriter& w, http::Request& r) {
      if (RequireMethod(w, r, "POST")) AnswerStandIn(w);
    });
    router.Handle("/files/", HandleFilesDispatch);
  }
  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    // Reports the setting, not whether a manager was made.
    f.files = cfg->filesystem && cfg->filesystem->enabled;
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeFilesCapability() { return std::make_shared<FilesCapability>(); }

}  // namespace tolvex::server::unavailable
