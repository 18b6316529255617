// What a reply says of itself when it is not the one asked for.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_internal.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace tolvex::http {

namespace {

// How much of an unwanted reply's body is read for its reason: enough for
// any error object, little enough that a peer cannot make us hold more.
constexpr size_t kMaxReasonBody = 64 * 1024;

void Blot(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  static constexpr std::string_view kBlot = "[redacted]";
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kBlot.size())) {
    text.replace(at, secret.size(), kBlot);
  }
}

std::string Said(std::string_view body) {
  json::Json j;
  if (!json::Parse(body, &j)) return std::string(body);
  if (j.is_array() && !j.empty()) j = json::Json(j[0]);
  if (!j.is_object()) return std::string(body);
  if (const json::Json* e = json::Find(j, "error")) {
    if (e->is_string() && !e->get_ref<const std::string&>().empty()) return e->get<std::string>();
    if (e->is_object()) {
      std::string m = json::GetString(*e, "message");
      if (!m.empty()) return m;
    }
  }
  for (const char* key : {"message", "detail"}) {
    std::string m = json::GetString(j, key);
    if (!m.empty()) return m;
  }
  return std::string(body);
}

}  // namespace

std::string ReplyReason(std::string_view body, size_t max_bytes) {
  const std::string said = unicode::TrimSpace(Said(unicode::TrimSpace(body)));
  if (said.size() <= max_bytes) return json::ToValidUTF8(said);
  return json::ToValidUTF8(unicode::TruncateBytes(said, max_bytes)) + "…";
}

std::string StatusError(const ClientRequest& req, ClientResponse& resp) {
  std::string head;
  while (head.size() < kMaxReasonBody && resp.body->Read(&head, kMaxReasonBody - head.size()) > 0) {
  }
  resp.body->Close();
  std::vector<std::string> secrets;
  for (const auto& [name, values] : req.headers.All()) {
    if (!internal::LooksSecret(name)) continue;
    for (const auto& v : values) secrets.push_back(v);
  }
  // Blotted in the body, before the bound can cut a secret in half, and in
  // the reason, where a secret that the body's JSON escaped shows decoded.
  for (const auto& s : secrets) Blot(head, s);
  std::string reason = ReplyReason(head);
  for (const auto& s : secrets) Blot(reason, s);
  std::string out = "HTTP " + std::to_string(resp.status);
  if (!reason.empty()) out += ": " + reason;
  return out;
}

}  // namespace tolvex::http
