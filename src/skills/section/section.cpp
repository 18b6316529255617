
/*
 * Ties the skills structs to the configuration code. The two records pair each field with its key,
 * and MergeSkills applies a JSON object to a stored section. Section() declares the section once,
 * with its defaults and that merge function.
 */
#include "config/section_decl.h"
#include "skills/section/section.h"

namespace tolvex::skills {

using config::kIdentity;
using config::kOmit;
using Json = json::Json;

TOLVEX_RECORD(Skill) {
  v("name", r.name, kIdentity);
  v("description", r.description);
  v("instructions", r.instructions);
  v("icon", r.icon, kOmit);
  v("category", r.category, kOmit);
  v("tags", r.tags, kOmit);
  v("tools", r.tools, kOmit);
  v("enabled", r.enabled);
}

TOLVEX_RECORD(SkillsConfig) {
  v("enabled", r.enabled);
  v("definitions", r.definitions, kOmit);
}

namespace {

// A list under "definitions" replaces the stored list as a whole: the result follows the list's
// order, and stored skills it does not name are gone.
void MergeSkills(const Json& s, SkillsConfig& sk, config::AgentConfig&, config::BodyRules& r) {
  r.Bool(s, "enabled", sk.enabled);
  if (r.Removed(s, "definitions")) sk.definitions.clear();
  if (const Json* list = r.List(s, "definitions", "a list of objects")) {
    std::vector<Skill> out;
    for (const Json* ep : r.Objects(s, "definitions", *list)) {
      const Json& e = *ep;
      std::string name;
      r.Str(e, "name", name);
      // Stored skills are found by name alone, so an entry sent under a new name does not pick up
      // the skill's earlier record.
      Skill k = r.StoredOr(sk.definitions, [&](const Skill& x) { return x.name == name; });
      k.name = name;
      r.Str(e, "description", k.description);
      r.Str(e, "instructions", k.instructions);
      r.Str(e, "icon", k.icon);
      r.Str(e, "category", k.category);
      r.Bool(e, "enabled", k.enabled);
      r.StrList(e, "tags", k.tags);
      r.StrList(e, "tools", k.tools);
      out.push_back(std::move(k));
    }
    // Assigned after the loop because each entry's lookup still needs the old definitions.
    sk.definitions = std::move(out);
  }
}

}  // namespace

const config::SectionDecl& SkillsConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<SkillsConfig>({
      .key = "skills",
      .file_place = 20,
      .merge_place = 110,
      .defaults = [] { return std::optional<SkillsConfig>(SkillsConfig{}); },
      .merge = MergeSkills,
      .feature = "skills",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(SkillsConfig)

}  // namespace tolvex::skills

TOLVEX_RECORD_JSON(tolvex::skills::Skill)
TOLVEX_RECORD_JSON(tolvex::skills::SkillsConfig)
