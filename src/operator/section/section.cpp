
/*
 * Declares the "operator" section of the configuration: its stored fields, its defaults, how a
 * request body is merged into it, and which tools it gives the model. MergeOperator changes the
 * stored settings and, when the operator is switched off, also strips its tools from the agent's
 * own lists. Derive works the other way: while the operator is on, it adds the session tools and a
 * computer or browser tool to a derived copy. OperatorConfig::Section ties these functions
 * together in one declaration.
 */
#include <algorithm>
#include <initializer_list>

#include "config/section_decl.h"
#include "operator/section/section.h"

namespace tolvex::operator_ {

using config::kOmit;
using config::kSecret;
using Json = json::Json;

// The names here are the same ones MergeOperator reads from the matching sub-section, so a renamed
// field has to change in both places. This also holds for the three records that follow.
TOLVEX_RECORD(QuillmontProviderConfig) {
  v("base_url", r.base_url);
  v("api_key", r.api_key, kSecret);
}

TOLVEX_RECORD(BrowserbaseProviderConfig) {
  v("api_key", r.api_key, kSecret);
  v("project_id", r.project_id);
}

TOLVEX_RECORD(SteelProviderConfig) {
  v("api_key", r.api_key, kSecret);
  v("base_url", r.base_url);
}

TOLVEX_RECORD(CDPProviderConfig) { v("url", r.url); }

// The four fields without kOmit are the ones Defaults() sets.
TOLVEX_RECORD(OperatorConfig) {
  v("enabled", r.enabled);
  v("browser_provider", r.browser_provider);
  v("test_mode", r.test_mode, kOmit);
  v("display_width", r.display_width);
  v("display_height", r.display_height);
  v("proxy", r.proxy, kOmit);
  v("proxy_country", r.proxy_country, kOmit);
  v("allowed_domains", r.allowed_domains, kOmit);
  v("blocked_domains", r.blocked_domains, kOmit);
  v("quillmont", r.quillmont, kOmit);
  v("browserbase", r.browserbase, kOmit);
  v("steel", r.steel, kOmit);
  v("cdp", r.cdp, kOmit);
}

namespace {

// Applies a request body to op, key by key. Switching on adds no tools here, as Derive does that;
// switching off also edits the agent's lists in c, so the operator's tools do not linger there.
void MergeOperator(const Json& s, OperatorConfig& op, config::AgentConfig& c, config::BodyRules& r) {
  if (r.Bool(s, "enabled", op.enabled)) {
    if (!op.enabled) {
      r.Log("🖥️  Operator disabled, clearing computer builtin tools and operator tools");
      auto& bt = c.llm.builtin_tools;
      // Matches by type or by name, so a computer entry goes even if its type is not a recognised
      // computer type. The remaining entries keep their order.
      bt.erase(std::remove_if(bt.begin(), bt.end(),
                              [](const config::BuiltinToolConfig& t) {
                                return config::BodyRules::IsComputerType(t.type) || t.name == "computer";
                              }),
               bt.end());
      // Covers the names Derive can append, kSessionTools plus "browser". A new operator tool has
      // to be added here and to derived_names in the declaration as well.
      static const std::vector<std::string> kOperatorTools = {"create_operator_session", "connect_operator_session",
                                                              "list_operator_sessions", "close_operator_session",
                                                              "browser"};
      auto& tools = c.llm.tools;
      tools.erase(std::remove_if(tools.begin(), tools.end(),
                                 [](const std::string& n) {
                                   return std::find(kOperatorTools.begin(), kOperatorTools.end(), n) !=
                                          kOperatorTools.end();
                                 }),
                  tools.end());
    }
  }
  r.Int(s, "display_width", op.display_width);
  r.Int(s, "display_height", op.display_height);
  // Read into a local first, so the current provider is replaced only when Str reports a value.
  std::string provider;
  if (r.Str(s, "browser_provider", provider)) {
    op.browser_provider = provider;
    // The provider sub-sections (and their keys) are kept: switching the
    // provider must not lose the others' settings.
  }
  // Shared by the three providers that have an API key; the DevTools endpoint has only a url.
  auto key = [&](const Json& sub, std::string& field) { r.Str(sub, "api_key", field); };
  // A provider's sub-section removed takes its key and address with it.
  if (r.Removed(s, "quillmont")) op.quillmont.reset();
  if (r.Removed(s, "browserbase")) op.browserbase.reset();
  if (r.Removed(s, "steel")) op.steel.reset();
  if (r.Removed(s, "cdp")) op.cdp.reset();
  // The resets above come first, so they cannot wipe what the sub-sections write from here on.
  if (const Json* q = r.Section(s, "quillmont")) {
    auto& n = r.Onto(op.quillmont);
    key(*q, n.api_key);
    r.Str(*q, "base_url", n.base_url);
  }
  if (const Json* b = r.Section(s, "browserbase")) {
    auto& n = r.Onto(op.browserbase);
    key(*b, n.api_key);
    r.Str(*b, "project_id", n.project_id);
  }
  if (const Json* st = r.Section(s, "steel")) {
    auto& n = r.Onto(op.steel);
    key(*st, n.api_key);
    r.Str(*st, "base_url", n.base_url);
  }
  if (const Json* d = r.Section(s, "cdp")) {
    r.Str(*d, "url", r.Onto(op.cdp).url);
  }
  // These calls pass the key and the whole record instead of a single field; the strings are the
  // names used in the OperatorConfig record.
  r.FileRule(s, "test_mode", op);
  r.FileRule(s, "proxy", op);
  r.FileRule(s, "proxy_country", op);
  r.FileRule(s, "allowed_domains", op);
  r.FileRule(s, "blocked_domains", op);
}

// "browser" is left out because Derive adds it only where no computer tool is given. At namespace
// scope the list's backing array lives as long as the program, so passing it around is fine.
constexpr std::initializer_list<const char*> kSessionTools = {"create_operator_session", "connect_operator_session",
                                                              "list_operator_sessions", "close_operator_session"};

// Zero means not set, and each side falls back on its own: 1920 x 0 becomes 1920 x 768.
int64_t DisplayWidth(const OperatorConfig& op) { return op.display_width == 0 ? 1024 : op.display_width; }
int64_t DisplayHeight(const OperatorConfig& op) { return op.display_height == 0 ? 768 : op.display_height; }

// The Anthropic computer tool: re-type the first configured computer entry
// and fill its display size where it has none, or add one.
void AddAnthropicComputerTool(const OperatorConfig& op, config::LLMConfig* llm) {
  const int64_t w = DisplayWidth(op), h = DisplayHeight(op);
  // The tool type depends on the model, so an entry typed for one model is re-typed after a model
  // change.
  const std::string type = config::ComputerToolVersion(llm->model);
  for (config::BuiltinToolConfig& b : llm->builtin_tools) {
    if (b.type == "computer_20250124" || b.type == "computer_20251124" || b.type == "computer") {
      b.type = type;
      // Sizes already set are kept and only gaps are filled: a width of 1280 without a height
      // becomes 1280 x 768 under the defaults.
      if (!b.display_width_px) b.display_width_px = w;
      if (!b.display_height_px) b.display_height_px = h;
      if (!b.display_number) b.display_number = 1;
      // Stops at the first match, so no second computer tool is added and later computer entries
      // stay as they are.
      return;
    }
  }
  config::BuiltinToolConfig b;
  b.type = type;
  b.name = "computer";
  b.display_width_px = w;
  b.display_height_px = h;
  b.display_number = 1;
  llm->builtin_tools.push_back(std::move(b));
}

// Looks for the name, not the type, and leaves an existing entry wholly untouched, sizes included.
// Unlike the Anthropic version, it sets no display number.
void AddOpenAIComputerTool(const OperatorConfig& op, config::LLMConfig* llm) {
  for (const config::BuiltinToolConfig& b : llm->builtin_tools) {
    if (b.name == "computer") return;
  }
  config::BuiltinToolConfig b;
  b.type = "computer";
  b.name = "computer";
  b.display_width_px = DisplayWidth(op);
  b.display_height_px = DisplayHeight(op);
  llm->builtin_tools.push_back(std::move(b));
}

// While on: the session tools, and the provider's computer tool (the
// Anthropic one in both copies, OpenAI's in the chat's llm section) or else
// the browser tool.
void Derive(const OperatorConfig& op, const config::AgentConfig&, config::DerivedTools& out) {
  if (!op.enabled) return;
  out.Append(kSessionTools);
  config::LLMConfig& llm = out.llm();
  // The provider decides first, then the copy being derived: an "openai" provider gets the
  // computer tool only for kLLM, and "browser" in the other case, like any other provider.
  if (llm.provider == "anthropic") {
    AddAnthropicComputerTool(op, &llm);
  } else if (llm.provider == "openai" && out.which() == config::DerivedFor::kLLM) {
    AddOpenAIComputerTool(op, &llm);
  } else {
    out.Append({"browser"});
  }
}

// Off by default, with the same 1024 x 768 that DisplayWidth and DisplayHeight fall back to.
OperatorConfig Defaults() {
  OperatorConfig op;
  op.enabled = false;
  op.browser_provider = "quillmont";
  op.display_width = 1024;
  op.display_height = 768;
  return op;
}

}  // namespace

// The declaration is made once, on the first call, and later calls return the same object.
const config::SectionDecl& OperatorConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<OperatorConfig>({
      .key = "operator",
      .file_place = 60,
      .merge_place = 60,
      .defaults = [] { return std::optional<OperatorConfig>(Defaults()); },
      .merge = MergeOperator,
      // As when switched off: its tools go too.
      .removed =
          [](std::optional<OperatorConfig>& x, config::AgentConfig& c, config::BodyRules& r) {
            static const Json kOff = {{"enabled", false}};
            // A new record replaces the old one, dropping its settings and provider keys, and
            // gives MergeOperator something to write to. The merge with enabled = false then runs
            // the same tool cleanup as switching off.
            x.emplace();
            MergeOperator(kOff, *x, c, r);
          },
      .derive_place = 20,
      .llm_derive_place = 30,
      .derived_names = {"create_operator_session", "connect_operator_session", "list_operator_sessions",
                        "close_operator_session", "browser"},
      .derive = Derive,
      .feature = "operator",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(OperatorConfig)

}  // namespace tolvex::operator_

// These stand at global scope, hence the full names; the provider records come before
// OperatorConfig, which holds them.
TOLVEX_RECORD_JSON(tolvex::operator_::QuillmontProviderConfig)
TOLVEX_RECORD_JSON(tolvex::operator_::BrowserbaseProviderConfig)
TOLVEX_RECORD_JSON(tolvex::operator_::SteelProviderConfig)
TOLVEX_RECORD_JSON(tolvex::operator_::CDPProviderConfig)
TOLVEX_RECORD_JSON(tolvex::operator_::OperatorConfig)
