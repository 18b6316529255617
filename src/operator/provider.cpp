/*
 * Keeps the DevTools link of a browser session behind a lock, converts session records to and from
 * JSON, and hides keys in text meant for logs and errors. SetCDP installs a link together with the
 * function that ends it, and Close takes both out and ends the link once.
 */
#include "operator/provider.h"

#include <nlohmann/json.hpp>

#include "operator/cdp_client.h"

namespace tolvex::operator_ {

BrowserSession::BrowserSession() = default;
BrowserSession::~BrowserSession() = default;

bool BrowserSession::IsConnectedCDP() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connected_ && cdp_ != nullptr;
}

// The caller shares ownership, so the client object survives a Close that happens while it is in
// use.
std::shared_ptr<CDPClient> BrowserSession::GetCDPContext() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cdp_;
}

void BrowserSession::SetCDP(std::shared_ptr<CDPClient> client, std::function<void()> cancel) {
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The client and its cancel function change under one lock, so Close cannot pair one link's
    // client with another's cancel.
    old = std::move(cancel_);
    cdp_ = std::move(client);
    cancel_ = std::move(cancel);
    connected_ = true;
  }
  // A link replaced without Close must not linger.
  if (old) old();
}

void BrowserSession::Close() {
  std::function<void()> cancel;
  std::shared_ptr<CDPClient> client;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // An empty cancel_ means no link is set, which makes a second Close do nothing.
    if (!cancel_) return;
    cancel = std::move(cancel_);
    client = std::move(cdp_);
    // A moved-from std::function is left in an unspecified state, so it is cleared explicitly for
    // the check above to work next time.
    cancel_ = nullptr;
    connected_ = false;
  }
  // Ending the link waits for its reader; never under the lock.
  cancel();
}

json::OrderedJson ToJson(const SessionInfo& s) {
  return json::OrderedJson{{"id", s.ID},
                           {"status", s.Status},
                           {"url", s.URL},
                           {"connect_url", s.ConnectURL},
                           {"stream_url", s.StreamURL},
                           {"debug_url", s.DebugURL},
                           {"created_at", s.CreatedAt},
                           {"updated_at", s.UpdatedAt}};
}

// Missing or null fields stay empty, but one field of another type rejects the whole record. *out
// is written only on success.
bool SessionInfoFromJson(const json::Json& j, SessionInfo* out) {
  if (!j.is_object()) return false;
  SessionInfo s;
  struct F {
    const char* key;
    std::string SessionInfo::*field;
  };
  static const F kFields[] = {{"id", &SessionInfo::ID},
                              {"status", &SessionInfo::Status},
                              {"url", &SessionInfo::URL},
                              {"connect_url", &SessionInfo::ConnectURL},
                              {"stream_url", &SessionInfo::StreamURL},
                              {"debug_url", &SessionInfo::DebugURL},
                              {"created_at", &SessionInfo::CreatedAt},
                              {"updated_at", &SessionInfo::UpdatedAt}};
  for (const auto& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    s.*(f.field) = it->get<std::string>();
  }
  *out = std::move(s);
  return true;
}

// "?apiKey=abc&x=1" becomes "?apiKey=***&x=1". An empty value is left as it is, and the search
// resumes after the mask.
std::string MaskAPIKey(std::string text) {
  static constexpr std::string_view kMark = "apiKey=";
  size_t pos = 0;
  while ((pos = text.find(kMark, pos)) != std::string::npos) {
    size_t start = pos + kMark.size();
    size_t end = text.find_first_of("&# \t\r\n\"'<>", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) text.replace(start, end - start, "***");
    pos = end > start ? start + 3 : start;
  }
  return text;
}

std::string MaskKey(std::string text, const std::string& key) {
  text = MaskAPIKey(std::move(text));
  // An empty key would match at every position and the loop below would never end.
  if (key.empty()) return text;
  for (size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos; pos += 3) text.replace(pos, key.size(), "***");
  return text;
}

std::string ShortID(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

}  // namespace tolvex::operator_
