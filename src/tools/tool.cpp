/*
 * Keeps tools by name behind a reader-writer lock and turns them into the definitions and schemas
 * a model provider is told of. Registration takes the lock exclusively and look-ups share it; a
 * look-up hands out a shared pointer, so a tool in use outlives its replacement in the map.
 * Definitions are snapshots made by calling the tool's own methods. The free functions forward to
 * one process-wide registry. The sanitisers stand apart from it: they work on copies and fold
 * schema combinators into plain keys, the top level first and then the nested schemas.
 */
#include "tools/tool.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::tools {

namespace {

int64_t NowMillis() { return Time::Now().UnixMillis(); }

// The four New...Event functions build on this, so an event carries the time it was made, not the
// time it was sent. Data and progress stay unset here.
ToolStreamEvent MakeEvent(std::string type, std::string content) {
  ToolStreamEvent ev;
  ev.type = std::move(type);
  ev.content = std::move(content);
  ev.timestamp = NowMillis();
  return ev;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream events

OrderedJson ToJson(const ToolStreamEvent& ev) {
  OrderedJson j = OrderedJson::object();
  j["type"] = ev.type;
  if (!ev.content.empty()) j["content"] = ev.content;
  // A pointer to a JSON null is treated like no pointer: the key is left out.
  if (ev.data && !ev.data->is_null()) j["data"] = json::ToOrdered(*ev.data);
  if (ev.progress) j["progress"] = *ev.progress;
  j["timestamp"] = ev.timestamp;
  return j;
}

ToolStreamEvent NewProgressEvent(std::string message, double fraction) {
  ToolStreamEvent ev = MakeEvent("progress", std::move(message));
  // Stored as given, with no clamping to a range.
  ev.progress = fraction;
  return ev;
}
ToolStreamEvent NewChunkEvent(std::string content) { return MakeEvent("chunk", std::move(content)); }
ToolStreamEvent NewLogEvent(std::string message) { return MakeEvent("log", std::move(message)); }
ToolStreamEvent NewErrorEvent(std::string message) { return MakeEvent("error", std::move(message)); }

// ---------------------------------------------------------------------------
// Definitions

ToolDefinition ToolDefinition::Make(std::string name, std::string display_name, std::string description,
                                    const Json& input_schema) {
  ToolDefinition d;
  d.name = std::move(name);
  d.display_name = std::move(display_name);
  d.description = std::move(description);
  d.input_schema = std::make_shared<const Json>(input_schema);
  return d;
}

const Json& SchemaOf(const ToolDefinition& def) {
  // Static, so the reference returned for an absent schema stays valid. Otherwise the reference
  // lives only as long as something holds the definition's schema pointer.
  static const Json kNull;
  return def.input_schema ? *def.input_schema : kNull;
}

OrderedJson ToJson(const ToolDefinition& def) {
  OrderedJson j = OrderedJson::object();
  j["name"] = def.name;
  j["description"] = def.description;
  j["input_schema"] = def.input_schema ? json::ToOrdered(*def.input_schema) : OrderedJson();
  return j;
}

ToolDefinition DefinitionOf(const Tool& tool) {
  ToolDefinition d;
  d.name = tool.Name();
  d.display_name = tool.DisplayName();
  d.description = tool.Description();
  d.input_schema = std::make_shared<const Json>(tool.InputSchema());
  d.for_guests = tool.OfferedToGuests();
  return d;
}

// ---------------------------------------------------------------------------
// Registry

void Registry::RegisterTool(ToolPtr tool) {
  // Ignoring null keeps null pointers out of the map, which is why the listing methods dereference
  // entries without a check.
  if (!tool) return;
  // Asked before locking, so the tool's own code does not run under the exclusive lock.
  std::string name = tool->Name();
  std::unique_lock lock(mu_);
  // Replacing an entry may destroy the old tool right here, under the lock, so a tool's destructor
  // must not call back into this registry.
  tools_[std::move(name)] = std::move(tool);
}

Result<ToolPtr> Registry::GetTool(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return Error::New("tool '" + std::string(name) + "' not found");
  return it->second;
}

std::vector<ToolDefinition> Registry::ListTools() const {
  std::shared_lock lock(mu_);
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  // Runs the tool's virtual methods under the shared lock. They must not register a tool in this
  // registry: the mutex is not recursive, and the thread would block on itself.
  for (const auto& [name, tool] : tools_) out.push_back(DefinitionOf(*tool));
  return out;
}

std::vector<std::string> Registry::ListToolNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

bool Registry::OfferedToGuests(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it != tools_.end() && it->second->OfferedToGuests();
}

std::vector<ToolDefinition> Registry::GetToolsForNames(const std::vector<std::string>& names) const {
  std::vector<ToolDefinition> out;
  std::vector<std::string> missing;
  std::vector<std::string> available;
  {
    // The lock has its own scope so that formatting and logging happen after it is released.
    std::shared_lock lock(mu_);
    for (const auto& name : names) {
      auto it = tools_.find(name);
      if (it == tools_.end()) {
        missing.push_back(name);
        continue;
      }
      out.push_back(DefinitionOf(*it->second));
    }
    // Gathered only on a miss, and under the same lock, so the logged list shows the registry as
    // it was when the look-up failed.
    if (!missing.empty()) {
      for (const auto& [name, tool] : tools_) available.push_back(name);
    }
  }
  if (!missing.empty()) {
    std::string list = json::FormatListV(available);
    for (const auto& name : missing) {
      log::Printf("⚠️  Tool '{}' requested but not found in registry. Available tools: {}", name, list);
    }
  }
  return out;
}

// Starts empty; the built-in tools go into DefaultRegistry only.
std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

// Built-in tools (defined in their own files).
ToolPtr NewSendNotificationTool();
ToolPtr NewGetTimeTool();
ToolPtr NewPingTool();
ToolPtr NewWaitTool();
ToolPtr NewGenerateTestImageTool();
ToolPtr NewGenerateTestPDFTool();
ToolPtr NewAnalyzeImageURLTool();
ToolPtr NewDocumentSearchTool();

Registry& DefaultRegistry() {
  // The language runs this initialiser once even when threads race to it. The registry is never
  // deleted, so it remains usable while other statics are destroyed at exit. The lambda calls
  // r->RegisterTool because the free RegisterTool would re-enter this initialisation.
  static Registry* registry = [] {
    auto* r = new Registry();
    r->RegisterTool(NewSendNotificationTool());
    r->RegisterTool(NewGetTimeTool());
    r->RegisterTool(NewPingTool());
    r->RegisterTool(NewWaitTool());
    r->RegisterTool(NewGenerateTestImageTool());
    r->RegisterTool(NewGenerateTestPDFTool());
    r->RegisterTool(NewAnalyzeImageURLTool());
    r->RegisterTool(NewDocumentSearchTool());
    return r;
  }();
  return *registry;
}

void RegisterTool(ToolPtr tool) { DefaultRegistry().RegisterTool(std::move(tool)); }
Result<ToolPtr> GetTool(std::string_view name) { return DefaultRegistry().GetTool(name); }
std::vector<ToolDefinition> ListAllTools() { return DefaultRegistry().ListTools(); }
std::vector<ToolDefinition> GetToolsForNames(const std::vector<std::string>& names) {
  return DefaultRegistry().GetToolsForNames(names);
}

std::string GetDisplayName(std::string_view name) {
  auto t = DefaultRegistry().GetTool(name);
  if (!t.ok()) return "";
  return (*t)->DisplayName();
}

std::string GetDynamicDisplayName(std::string_view name, const Json& inputs) {
  auto t = DefaultRegistry().GetTool(name);
  if (!t.ok()) return "";
  // Casts sideways: the provider interface is not derived from Tool, so the result is null unless
  // the concrete class inherits both. The local t keeps the tool alive during the call.
  const auto* provider = dynamic_cast<const DynamicDisplayNameProvider*>(t->get());
  if (!provider) return "";
  return provider->DynamicDisplayName(inputs);
}

// DefaultRegistry already holds a wait tool, so this replaces it with a new instance.
void RegisterWaitTool() { RegisterTool(NewWaitTool()); }

// ---------------------------------------------------------------------------
// Sanitisers

namespace {

// Plain ASCII ranges, independent of locale; a byte of a multi-byte UTF-8 character is refused.
bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Copies every entry of `from` into `to`, replacing keys already there.
void MergeInto(Json& to, const Json& from) {
  // Shallow: a nested object under the same key is replaced whole. Iterator keys exist for objects
  // only, so callers check the type of `from` first.
  for (auto it = from.begin(); it != from.end(); ++it) to[it.key()] = it.value();
}

// Folds combinators first and descends afterwards, so properties and items brought in by an option
// are cleaned too. For example {"description":"d","oneOf":[{"type":"string"},{"type":"null"}]}
// becomes {"description":"d","type":"string"}.
Json SanitizeNestedSchema(const Json& in) {
  Json s = in;  // deep copy
  for (const char* key : {"oneOf", "anyOf"}) {
    auto it = s.find(key);
    if (it != s.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
      // Copied before the erase, which destroys the array that `it` points to.
      Json first = (*it)[0];
      s.erase(key);
      MergeInto(s, first);
    }
  }
  {
    auto it = s.find("allOf");
    if (it != s.end() && it->is_array() && !it->empty()) {
      Json list = *it;
      s.erase("allOf");
      for (const auto& el : list) {
        if (!el.is_object()) continue;
        for (auto e = el.begin(); e != el.end(); ++e) {
          // Keeps an element from putting back a combinator that was just folded away.
          if (e.key() == "allOf" || e.key() == "oneOf" || e.key() == "anyOf") continue;
          s[e.key()] = e.value();
        }
      }
    }
  }
  {
    auto it = s.find("properties");
    if (it != s.end() && it->is_object()) {
      for (auto p = it->begin(); p != it->end(); ++p) {
        // Only the value is replaced, not the key, so the iterator stays valid.
        if (p.value().is_object()) p.value() = SanitizeNestedSchema(p.value());
      }
    }
  }
  {
    auto it = s.find("items");
    // An `items` given as an array is left as it is.
    if (it != s.end() && it->is_object()) *it = SanitizeNestedSchema(*it);
  }
  return s;
}

}  // namespace

// Returns a valid name unchanged; otherwise each refused byte becomes one underscore, so 'my.tool'
// gives 'my_tool' and a two-byte character gives two. Different names can give the same result, so
// the original cannot be recovered from it.
std::string SanitizeToolName(std::string_view name) {
  bool valid = !name.empty() && name.size() <= 128;
  for (size_t i = 0; valid && i < name.size(); ++i) valid = IsNameByte(static_cast<unsigned char>(name[i]));
  if (valid) return std::string(name);
  std::string out;
  out.reserve(std::min<size_t>(name.size(), 128));
  // Cuts at 128 bytes: a 200-byte name keeps its first 128.
  for (size_t i = 0; i < name.size() && out.size() < 128; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    out += IsNameByte(c) ? static_cast<char>(c) : '_';
  }
  if (out.empty()) return "unnamed_tool";
  return out;
}

Json SanitizeSchemaForAnthropic(const Json& schema) {
  if (!schema.is_object()) return Json{{"type", "object"}, {"properties", Json::object()}};
  Json s = schema;  // deep copy; the caller's value is never touched

  struct Combinator {
    const char* key;
    const char* line;
  };
  for (const Combinator& c :
       {Combinator{"oneOf", "⚠️  Schema sanitizer: replacing top-level oneOf with first option"},
        Combinator{"anyOf", "⚠️  Schema sanitizer: replacing top-level anyOf with first option"}}) {
    auto it = s.find(c.key);
    if (it == s.end() || !it->is_array() || it->empty()) continue;
    log::Print(c.line);
    if ((*it)[0].is_object()) {
      Json first = (*it)[0];
      s.erase(c.key);
      MergeInto(s, first);
    }
  }

  {
    auto it = s.find("allOf");
    if (it != s.end() && it->is_array() && !it->empty()) {
      log::Print("⚠️  Schema sanitizer: merging top-level allOf into single schema");
      Json list = *it;
      s.erase("allOf");
      // Unlike the nested form, this joins the elements' properties and required lists: one
      // element with property a, required, and another with b, required, give both properties and
      // ["a","b"]. Other keys of the elements are not carried over.
      Json props = Json::object();
      Json required = Json::array();
      for (const auto& el : list) {
        if (!el.is_object()) continue;
        auto p = el.find("properties");
        if (p != el.end() && p->is_object()) MergeInto(props, *p);
        auto r = el.find("required");
        if (r != el.end() && r->is_array()) {
          for (const auto& name : *r)
            if (name.is_string()) required.push_back(name);
        }
      }
      s["type"] = "object";
      // With nothing collected, the schema keeps the properties it already had; the next line does
      // the same for required.
      if (!props.empty()) s["properties"] = props;
      if (!required.empty()) s["required"] = required;
    }
  }

  {
    // Comes after the folding so that merged properties are cleaned as well.
    auto it = s.find("properties");
    if (it != s.end() && it->is_object()) {
      for (auto p = it->begin(); p != it->end(); ++p) {
        if (p.value().is_object()) p.value() = SanitizeNestedSchema(p.value());
      }
    }
  }
  // Done last, so a type brought in by a folded option is kept.
  if (!s.contains("type")) s["type"] = "object";
  return s;
}

Json SanitizeSchemaForAnthropic(const std::shared_ptr<const Json>& schema) {
  if (!schema) return SanitizeSchemaForAnthropic(Json());
  return SanitizeSchemaForAnthropic(*schema);
}

}  // namespace tolvex::tools
