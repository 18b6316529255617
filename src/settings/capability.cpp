#include "settings/capability.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "config/config.h"
#include "settings/merge.h"
#include "settings/providers.h"
#include "platform/http_body.h"
#include "platform/log.h"
#include "services/chat.h"
#include "services/services.h"
#include "tools/config_tool.h"

namespace tolvex::settings {

namespace cfgpkg = ::tolvex::config;

namespace {

// %+v of the tool-loading section.
std::string ToolLoadingText(const std::optional<cfgpkg::ToolLoadingConfig>& t) {
  if (!t) return "<nil>";
  std::string out = "&{Mode:" + t->mode + " Strategy:" + t->strategy +
                    " AlwaysLoad:" + json::FormatListV(t->always_load) + " MaxTools:" + std::to_string(t->max_tools);
  out += t->regex ? " Regex:&{Rules:[" + std::to_string(t->regex->rules.size()) + " rules]}" : " Regex:<nil>";
  out += t->bm25 ? " BM25:&{TopK:" + std::to_string(t->bm25->top_k) +
                       " Threshold:" + json::FormatVFloat(t->bm25->threshold) + "}"
                 : " BM25:<nil>";
  out += t->keyword ? " Keyword:&{Rules:[" + std::to_string(t->keyword->rules.size()) + " rules]}" : " Keyword:<nil>";
  return out + "}";
}

// The largest configuration body taken; a larger one gets 413.
constexpr size_t kMaxConfigBody = 1 << 20;

// A configuration body read as it arrived: its text, or the mark that it
// went over kMaxConfigBody (the text is then dropped).
struct CappedText {
  std::string text;
  bool too_large = false;
};

// Keeps the first kMaxConfigBody bytes of a body and notes whether more came,
// so an oversized body is never held whole.
class CappedBody : public http::BodyReaderOf<CappedText> {
 public:
  void Write(std::string_view data) override {
    if (body_.too_large) return;
    if (data.size() > kMaxConfigBody - body_.text.size()) {
      body_.too_large = true;
      std::string().swap(body_.text);
      return;
    }
    body_.text.append(data);
  }
  CappedText Finish() override { return std::move(body_); }

 private:
  CappedText body_;
};

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The body of a POST, refused with 413 when over the cap (false then); the
// capped reader keeps only what fits. `held` keeps a body the reader made.
bool ReadConfigBody(http::ResponseWriter& w, http::Request& r, std::string& held, const std::string** text) {
  *text = &r.body;
  if (auto* capped = http::BodyReaderAs<CappedText>(r)) {
    CappedText body = capped->Finish();
    if (body.too_large) {
      http::Error(w, "Request body too large", 413);
      return false;
    }
    held = std::move(body.text);
    *text = &held;
  }
  if ((*text)->size() > kMaxConfigBody) {
    http::Error(w, "Request body too large", 413);
    return false;
  }
  return true;
}

void HandleConfigPost(http::ResponseWriter& w, http::Request& r) {
  std::string held;
  const std::string* text = nullptr;
  if (!ReadConfigBody(w, r, held, &text)) return;
  json::Json body;
  // Text that is not UTF-8 is not JSON: it is refused, never stored changed.
  if (!json::ParseStrict(*text, &body) || !(body.is_object() || body.is_null())) {
    http::Error(w, "Invalid JSON", 400);
    return;
  }
  if (body.is_null()) body = json::Json::object();

  // POST requests, the skills routes and config_set change the record one at
  // a time, each merging into the record the previous one saved.
  auto lk = cfgpkg::GetConfig().LockChanges();
  const cfgpkg::AgentConfig before = *cfgpkg::GetConfig().Stored();
  // A value the merge would not take is refused whole: nothing is saved and
  // no capability hears of it.
  if (auto problems = ConfigProblems(body, before); !problems.empty()) {
    http::Error(w, "Invalid configuration: " + JoinProblems(problems), 400);
    return;
  }
  // The stored record, not the derived one: derived tool names are worked out
  // afresh from it and never written to the file.
  cfgpkg::AgentConfig merged = before;
  const cfgpkg::ConfigChange change = MergeConfig(body, before, &merged);
  // The capabilities hear the change as the store saves it, in the server's
  // reconfigure order: what acts on the merged record before it is saved
  // (the task tools), the rest once it is in force. A save that fails puts
  // nothing in force; the request is answered with the error.
  auto saved = [&] {
    log::Printf("✅ Config saved successfully, tool_loading={}", ToolLoadingText(merged.llm.tool_loading));
  };
  if (auto err = cfgpkg::GetConfig().Commit(change, saved)) {
    log::Printf("⚠️  Failed to save config: {}", err.message());
    http::Error(w, "Failed to save config: " + err.message(), 500);
    return;
  }
  lk.unlock();

  // A generic object: keys in byte order.
  json::OrderedJson reply = json::OrderedJson::object();
  reply["config"] = RedactedJson(cfgpkg::GetConfig().Get());
  reply["message"] = "Configuration updated successfully";
  reply["success"] = true;
  json::SendJSON(w, 200, reply);
}

}  // namespace

http::Handler MakeConfigHandler() {
  return [](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
      json::SendJSON(w, 200, RedactedJson(cfgpkg::GetConfig().Get()));
      return;
    }
    if (r.method == "POST") {
      HandleConfigPost(w, r);
      return;
    }
    http::Error(w, "Method not allowed", 405);
  };
}

namespace {
class SettingsCapability : public services::Capability {
 public:
  std::string Name() const override { return "settings"; }
  // The model catalogue's warm-up starts first (it runs in the background).
  services::Places Order() const override { return {.start = 10}; }
  void Start(services::Services&) override { catalogue_.WarmModelCache(); }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/config", MakeConfigHandler());
    router.HandleBodies("/config", [](const http::Request& head) -> std::shared_ptr<http::BodyReader> {
      if (head.method != "POST") return nullptr;
      return std::make_shared<CappedBody>();
    });
    router.Handle("/providers", catalogue_.HandleProviders());
    router.Handle("/providers/ollama/models", catalogue_.HandleOllamaModels());
    router.Handle("/providers/", catalogue_.HandleProviderModels());
  }
  // In set-up mode an owner's prompt begins with the configuration; a guest
  // is not given it.
  void ContributeToChat(const services::ChatSetup&, services::ChatContribution& out) override {
    out.sections.push_back({services::PromptPlace::kBeforeContext, false, [](const services::PromptReader& r) {
                              if (!r.cfg.setup_mode) return std::string();
                              std::string prefix = tools::GetSetupModeSystemPromptPrefix(r.cfg);
                              log::Print("🔧 Setup mode: Injected config into system prompt");
                              return prefix;
                            }});
  }
  void Stop() override { catalogue_.Stop(); }

 private:
  ModelCatalogue catalogue_;
};
}  // namespace

std::shared_ptr<services::Capability> MakeSettingsCapability() { return std::make_shared<SettingsCapability>(); }

}  // namespace tolvex::settings
