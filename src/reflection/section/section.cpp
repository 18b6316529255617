
/*
 * Ties ReflectionConfig to the configuration system: the field list under its JSON names, the
 * defaults, and the merge of a JSON body into existing settings. Section() hands the defaults and
 * the merge to DeclareSection as callbacks. The field list, the merge and the defaults name the
 * same six fields, so a new setting has to be added to all three.
 */
#include "config/section_decl.h"
#include "reflection/section/section.h"

namespace tolvex::reflection {

using config::kOmit;
using Json = json::Json;

TOLVEX_RECORD(ReflectionConfig) {
  v("enabled", r.enabled);
  v("interval", r.interval);
  v("prompt", r.prompt);
  v("after_task", r.after_task);
  v("conversation_min", r.conversation_min);
  v("lookback_hours", r.lookback_hours);
}

const std::string& DefaultReflectionPrompt() {
  // The string is allocated once and never freed, so the reference stays valid even for code that
  // runs while static objects are being destroyed at exit.
  static const std::string& prompt = *new std::string(
      "You are performing a self-reflection session. No human user is present. Review your "
      "recent activity and think deeply about what you've learned.\n"
      "\n"
      "Analyze:\n"
      "1. What tasks/conversations went well and why\n"
      "2. What could have been handled better\n"
      "3. Patterns in user requests or issues\n"
      "4. Knowledge gaps you noticed\n"
      "5. Strategies that worked effectively\n"
      "\n"
      "After your analysis, take action: if you identify recurring patterns or preferences "
      "that should change your default behavior, use config_set to update your system_prompt "
      "accordingly. You can also adjust this reflection prompt itself via config_set if you "
      "want future reflections to focus differently.\n"
      "\n"
      "Don't just observe \u2014 adapt.");
  return prompt;
}

namespace {

// Each reader gets the key and the field to fill. Give runs once for each reader that returns
// true, so a body can cause it up to six times, or not at all.
void MergeReflection(const Json& s, ReflectionConfig& x, config::AgentConfig&, config::BodyRules& r) {
  if (r.Bool(s, "enabled", x.enabled)) r.Give("reflection");
  if (r.Str(s, "interval", x.interval)) r.Give("reflection");
  if (r.Str(s, "prompt", x.prompt)) r.Give("reflection");
  if (r.Bool(s, "after_task", x.after_task)) r.Give("reflection");
  if (r.Int(s, "conversation_min", x.conversation_min)) r.Give("reflection");
  if (r.Int(s, "lookback_hours", x.lookback_hours)) r.Give("reflection");
}

}  // namespace

const config::SectionDecl& ReflectionConfig::Section() {
  // Declared on the first call only; later calls return the same reference.
  static const config::SectionDecl& decl = config::DeclareSection<ReflectionConfig>({
      .key = "reflection",
      .file_place = 120,
      .merge_place = 30,
      .defaults =
          [] {
            // A plain ReflectionConfig has an empty interval and prompt and a lookback of 0. The
            // working values, such as "24h" and 24 hours, come from here.
            return std::optional<ReflectionConfig>({.enabled = false,
                                                    .interval = "24h",
                                                    .prompt = DefaultReflectionPrompt(),
                                                    .after_task = false,
                                                    .conversation_min = 0,
                                                    .lookback_hours = 24});
          },
      .merge = MergeReflection,
      .given_on_null = true,
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(ReflectionConfig)

}  // namespace tolvex::reflection

TOLVEX_RECORD_JSON(tolvex::reflection::ReflectionConfig)
