/*
 * Serves the /skills HTTP routes: listing, creating, updating, deleting, switching and matching
 * skills. A write checks its input, takes the configuration change lock, edits a copy of the
 * stored record, saves it and only then reinitialises the shared skills manager, so a failed save
 * leaves the manager as it was. Listing reads the stored record, matching asks the manager, and
 * status combines the two. Bodies are decoded by hand, field by field, with null and wrong kinds
 * handled by the small Read functions.
 */
#include "skills/routes.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "config/config.h"
#include "platform/json.h"
#include "platform/log.h"
#include "skills/section/section.h"
#include "skills/skills.h"

namespace tolvex::skills {

namespace {

using json::OrderedJson;
using tolvex::skills::GetManager;
using tolvex::skills::Skill;

void SendJSON(http::ResponseWriter& w, int status, const OrderedJson& body) { json::SendJSON(w, status, body); }

// Returns void so that a handler can send the reply and leave in one statement, as in "return
// SendError(...)".
void SendError(http::ResponseWriter& w, int status, const std::string& message) {
  OrderedJson j = OrderedJson::object();
  j["error"] = message;
  j["success"] = false;
  SendJSON(w, status, j);
}

void MethodNotAllowed(http::ResponseWriter& w) { http::Error(w, "Method not allowed", 405); }

// ---------------------------------------------------------------------------
// Reading request bodies: one JSON value from the start of the body; unknown
// keys ignored; a value of the wrong kind fails the read.

const char* KindName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object:
      return "object";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::null:
      return "null";
    // Signed, unsigned and floating-point numbers are separate kinds in the JSON library; all of
    // them end here.
    default:
      return "number";
  }
}

// Folds ASCII letters only, so "Name" and "NAME" both match "name"; other bytes must be equal as
// they stand.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<OrderedJson> ParseBody(const std::string& body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  // An empty or all-whitespace body is answered here, before the parser sees it.
  if (first == std::string::npos) return Error::New("EOF");
  std::istringstream in(body);
  OrderedJson j;
  try {
    in >> j;  // reads one value; what follows it is not looked at
  } catch (const OrderedJson::parse_error& e) {
    // The library counts bytes from 1. For the body {x} it reports byte 2, which is below the size
    // of 3, so the message names 'x' at offset 1. A position at or past the size is reported as
    // input that ended early.
    if (e.byte >= body.size()) return Error::New("unexpected EOF");
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return Error::New(std::string("invalid character '") + body[at] + "' at offset " + std::to_string(at));
  } catch (const std::exception& e) {
    // Catches what is not a parse_error, such as the out_of_range exception the library throws for
    // a number too large to hold, like 1e999.
    return Error::New(e.what());
  }
  return j;
}

// For the body {"name": 5} the text reads "json: cannot unmarshal number into Go struct field
// Skill.name of type string". With an empty record name, as the enable and match routes pass, the
// field part begins with the dot.
Error WrongKind(const OrderedJson& v, std::string_view record, std::string_view field, std::string_view type) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(v)) + " into Go struct field " +
                    std::string(record) + "." + std::string(field) + " of type " + std::string(type));
}

Error ReadString(const OrderedJson& v, std::string_view record, std::string_view field, std::string* out) {
  // A null leaves the target untouched, so the field keeps its default or the value an earlier
  // spelling of the key gave it: {"name": "a", "Name": null} still yields "a".
  if (v.is_null()) return Error();
  if (!v.is_string()) return WrongKind(v, record, field, "string");
  *out = v.get<std::string>();
  return Error();
}

Error ReadBool(const OrderedJson& v, std::string_view record, std::string_view field, bool* out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return WrongKind(v, record, field, "bool");
  *out = v.get<bool>();
  return Error();
}

Error ReadStrings(const OrderedJson& v, std::string_view record, std::string_view field,
                  std::vector<std::string>* out) {
  // Unlike the scalar readers, a null here empties the list.
  if (v.is_null()) {
    out->clear();
    return Error();
  }
  if (!v.is_array()) return WrongKind(v, record, field, "[]string");
  // Collected apart and moved over at the end, so a bad element leaves the target unchanged. A
  // null inside the list is not a string and fails the read too.
  std::vector<std::string> items;
  for (const auto& el : v) {
    if (!el.is_string()) return WrongKind(el, record, field, "string");
    items.push_back(el.get<std::string>());
  }
  *out = std::move(items);
  return Error();
}

Error NotAnObject(const OrderedJson& v, std::string_view type) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(v)) + " into Go value of type " +
                    std::string(type));
}

Result<Skill> DecodeSkill(const std::string& body) {
  auto parsed = ParseBody(body);
  if (!parsed.ok()) return parsed.error();
  const OrderedJson& j = *parsed;
  Skill s;
  // A body of null is accepted and gives a default Skill; the callers' check for an empty name
  // then turns it away.
  if (j.is_null()) return s;
  if (!j.is_object()) return NotAnObject(j, "skills.Skill");
  // Keys are taken in the order of the body, so of two spellings such as "name" and "NAME" the
  // later one wins. The first value of a wrong kind ends the read.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const OrderedJson& v = it.value();
    Error err;
    if (SameKey(k, "name")) {
      err = ReadString(v, "Skill", "name", &s.name);
    } else if (SameKey(k, "description")) {
      err = ReadString(v, "Skill", "description", &s.description);
    } else if (SameKey(k, "instructions")) {
      err = ReadString(v, "Skill", "instructions", &s.instructions);
    } else if (SameKey(k, "icon")) {
      err = ReadString(v, "Skill", "icon", &s.icon);
    } else if (SameKey(k, "category")) {
      err = ReadString(v, "Skill", "category", &s.category);
    } else if (SameKey(k, "tags")) {
      err = ReadStrings(v, "Skill", "tags", &s.tags);
    } else if (SameKey(k, "tools")) {
      err = ReadStrings(v, "Skill", "tools", &s.tools);
    } else if (SameKey(k, "enabled")) {
      err = ReadBool(v, "Skill", "enabled", &s.enabled);
    }
    if (err) return err;
  }
  return s;
}

// {"<field>": bool} or {"<field>": text} bodies.
template <class T>
Result<T> DecodeField(const std::string& body, std::string_view record, std::string_view field) {
  auto parsed = ParseBody(body);
  if (!parsed.ok()) return parsed.error();
  const OrderedJson& j = *parsed;
  // A body of null, or one without the field, yields this initial value: false for a bool, empty
  // text for a string. Posting {} to the enable route therefore switches skills off.
  T value{};
  if (j.is_null()) return value;
  if (!j.is_object()) return NotAnObject(j, "struct { " + std::string(field) + " }");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!SameKey(it.key(), field)) continue;
    Error err;
    // The branch not taken must be discarded at compile time: with a plain if, a std::string*
    // would be passed to ReadBool and the template would not compile.
    if constexpr (std::is_same_v<T, bool>) {
      err = ReadBool(it.value(), record, field, &value);
    } else {
      err = ReadString(it.value(), record, field, &value);
    }
    if (err) return err;
  }
  return value;
}

OrderedJson SkillsList(const std::vector<Skill>& skills) {
  // An empty list is sent as JSON null, not as [].
  if (skills.empty()) return OrderedJson();
  OrderedJson list = OrderedJson::array();
  for (const auto& s : skills) list.push_back(config::ToJson(s));
  return list;
}

// Saves the changed record and hands its skills section to the manager.
// False (reply sent) when saving failed.
bool SaveAndReload(http::ResponseWriter& w, const config::AgentConfig& cfg, bool log_failure = false) {
  // Only the save happens here. After true the caller itself passes the section to the manager's
  // Initialize; after false it must return at once, since the 500 reply has been sent.
  if (Error err = config::GetConfig().Update(cfg)) {
    if (log_failure) log::Printf("❌ Skills: Failed to save config: {}", err.message());
    SendError(w, 500, "Failed to save config: " + err.message());
    return false;
  }
  return true;
}

// The stored record: changes must not carry the derived tool names into the file.
config::AgentConfig StoredCopy() { return *config::GetConfig().Stored(); }

void HandleGetSkills(http::ResponseWriter& w, http::Request&) {
  // Reads the stored record and not the manager, so the definitions are listed even while skills
  // are switched off. Without a section the reply has count 0, enabled false and a null list.
  auto stored = config::GetConfig().Stored();
  std::vector<Skill> defs;
  bool enabled = false;
  if (stored->section<skills::SkillsConfig>()) {
    defs = stored->section<skills::SkillsConfig>()->definitions;
    enabled = stored->section<skills::SkillsConfig>()->enabled;
  }
  OrderedJson j = OrderedJson::object();
  j["count"] = defs.size();
  j["enabled"] = enabled;
  j["skills"] = SkillsList(defs);
  j["success"] = true;
  SendJSON(w, 200, j);
}

void HandleCreateSkill(http::ResponseWriter& w, http::Request& r) {
  auto decoded = DecodeSkill(r.body);
  if (!decoded.ok()) return SendError(w, 400, "Invalid JSON: " + decoded.error().message());
  Skill skill = std::move(*decoded);
  if (skill.name.empty()) return SendError(w, 400, "name is required");
  if (skill.description.empty()) return SendError(w, 400, "description is required");
  if (skill.instructions.empty()) return SendError(w, 400, "instructions is required");

  // Held until the handler returns, and taken before the copy is read. If the copy came first, a
  // change saved in between would be overwritten by it, and two requests could both pass the
  // duplicate check below.
  auto change = config::GetConfig().LockChanges();
  config::AgentConfig cfg = StoredCopy();
  // The first skill ever created brings the section into being already switched on. An existing
  // section keeps its switch, so a skill added while skills are off does not turn them on.
  if (!cfg.section<skills::SkillsConfig>()) cfg.section<skills::SkillsConfig>() = skills::SkillsConfig{true, {}};
  for (const auto& s : cfg.section<skills::SkillsConfig>()->definitions) {
    // Names are compared exactly, case included. Update and delete find a skill by name alone, so
    // it has to stay unique.
    if (s.name == skill.name) return SendError(w, 409, "skill with name '" + skill.name + "' already exists");
  }
  // A new skill starts enabled whatever the body says; only an update can store it as disabled.
  skill.enabled = true;
  cfg.section<skills::SkillsConfig>()->definitions.push_back(skill);
  if (!SaveAndReload(w, cfg)) return;
  // Comes after the save, so that the manager does not run with skills that the stored record
  // lacks.
  GetManager().Initialize(cfg.section<skills::SkillsConfig>());

  OrderedJson j = OrderedJson::object();
  j["skill"] = config::ToJson(skill);
  j["success"] = true;
  SendJSON(w, 201, j);
}

void HandleUpdateSkill(http::ResponseWriter& w, http::Request& r) {
  auto decoded = DecodeSkill(r.body);
  if (!decoded.ok()) return SendError(w, 400, "Invalid JSON: " + decoded.error().message());
  Skill skill = std::move(*decoded);
  if (skill.name.empty()) return SendError(w, 400, "name is required");

  auto change = config::GetConfig().LockChanges();
  config::AgentConfig cfg = StoredCopy();
  if (!cfg.section<skills::SkillsConfig>()) return SendError(w, 404, "no skills configured");
  Skill* found = nullptr;
  // The match is replaced whole, not merged: a field left out of the body takes the default of
  // Skill, so a client has to send the full skill. The pointer goes into cfg's own vector and
  // stays valid because nothing is added or removed before the assignment.
  for (auto& s : cfg.section<skills::SkillsConfig>()->definitions) {
    if (s.name == skill.name) {
      found = &s;
      break;
    }
  }
  if (!found) return SendError(w, 404, "skill not found: " + skill.name);
  *found = skill;
  if (!SaveAndReload(w, cfg)) return;
  GetManager().Initialize(cfg.section<skills::SkillsConfig>());

  OrderedJson j = OrderedJson::object();
  j["skill"] = config::ToJson(skill);
  j["success"] = true;
  SendJSON(w, 200, j);
}

void HandleDeleteSkill(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.Query("name");
  if (name.empty()) return SendError(w, 400, "name query parameter is required");

  auto change = config::GetConfig().LockChanges();
  config::AgentConfig cfg = StoredCopy();
  if (!cfg.section<skills::SkillsConfig>() || cfg.section<skills::SkillsConfig>()->definitions.empty())
    return SendError(w, 404, "no skills configured");
  // Copies all skills but those with the given name. With three skills, one match leaves two and
  // the change is saved; no match leaves three, the sizes are equal, and the 404 goes out with
  // nothing saved.
  std::vector<Skill> kept;
  for (const auto& s : cfg.section<skills::SkillsConfig>()->definitions)
    if (s.name != name) kept.push_back(s);
  if (kept.size() == cfg.section<skills::SkillsConfig>()->definitions.size())
    return SendError(w, 404, "skill not found: " + name);
  cfg.section<skills::SkillsConfig>()->definitions = std::move(kept);
  if (!SaveAndReload(w, cfg)) return;
  GetManager().Initialize(cfg.section<skills::SkillsConfig>());

  OrderedJson j = OrderedJson::object();
  j["message"] = "skill deleted: " + name;
  j["success"] = true;
  SendJSON(w, 200, j);
}

}  // namespace

void HandleSkills(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return HandleGetSkills(w, r);
  if (r.method == "POST") return HandleCreateSkill(w, r);
  if (r.method == "PUT") return HandleUpdateSkill(w, r);
  if (r.method == "DELETE") return HandleDeleteSkill(w, r);
  MethodNotAllowed(w);
}

void HandleSkillsStatus(http::ResponseWriter& w, http::Request&) {
  auto& m = GetManager();
  auto stored = config::GetConfig().Stored();
  OrderedJson data = OrderedJson::object();
  // The config part comes from the stored record, while count, enabled and summary come from the
  // running manager, so the two halves need not agree. A missing section is sent as null.
  data["config"] = stored->section<skills::SkillsConfig>() ? config::ToJson(*stored->section<skills::SkillsConfig>())
                                                           : OrderedJson();
  data["count"] = m.Count();
  data["enabled"] = m.IsEnabled();
  data["summary"] = m.GetSkillsSummary();
  OrderedJson j = OrderedJson::object();
  j["data"] = std::move(data);
  j["success"] = true;
  SendJSON(w, 200, j);
}

void HandleSkillsEnable(http::ResponseWriter& w, http::Request& r) {
  log::Print("🎯 Skills: HandleSkillsEnable called");
  auto decoded = DecodeField<bool>(r.body, "", "enabled");
  if (!decoded.ok()) {
    log::Printf("❌ Skills: Failed to decode request: {}", decoded.error().message());
    return SendError(w, 400, "Invalid JSON: " + decoded.error().message());
  }
  bool enabled = *decoded;
  log::Printf("🎯 Skills: Setting enabled to {}", enabled);

  auto change = config::GetConfig().LockChanges();
  config::AgentConfig cfg = StoredCopy();
  // Only the switch changes; the definitions stay in the record, so turning skills off and on
  // again loses none. Without a section one is created with an empty list.
  if (cfg.section<skills::SkillsConfig>()) {
    cfg.section<skills::SkillsConfig>()->enabled = enabled;
  } else {
    cfg.section<skills::SkillsConfig>() = skills::SkillsConfig{enabled, {}};
  }
  if (!SaveAndReload(w, cfg, /*log_failure=*/true)) return;
  log::Printf("✅ Skills: Config saved, enabled={}", enabled);
  GetManager().Initialize(cfg.section<skills::SkillsConfig>());

  OrderedJson j = OrderedJson::object();
  j["enabled"] = enabled;
  j["success"] = true;
  SendJSON(w, 200, j);
}

void HandleSkillsStatusRouter(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return HandleSkillsStatus(w, r);
  if (r.method == "POST") return HandleSkillsEnable(w, r);
  MethodNotAllowed(w);
}

void HandleSkillsMatch(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return MethodNotAllowed(w);
  auto decoded = DecodeField<std::string>(r.body, "", "input");
  if (!decoded.ok()) return SendError(w, 400, "Invalid JSON: " + decoded.error().message());
  std::string input = *decoded;
  auto matches = GetManager().MatchSkills(input);

  OrderedJson names;  // null when nothing matches
  // The library turns a null value into an array on the first push_back, so one match is enough to
  // make this a list.
  for (const auto& s : matches) names.push_back(s.name);
  OrderedJson j = OrderedJson::object();
  j["input"] = input;
  j["matched"] = names;
  j["skills"] = SkillsList(matches);
  j["success"] = true;
  SendJSON(w, 200, j);
}

// The router is given paths only. Methods are told apart inside the handlers, so a new method on
// one of these paths belongs there, ahead of the 405 reply.
void RegisterRoutes(http::Router& router) {
  router.HandleFunc("/skills", HandleSkills);
  router.HandleFunc("/skills/status", HandleSkillsStatusRouter);
  router.HandleFunc("/skills/match", HandleSkillsMatch);
}

}  // namespace tolvex::skills
