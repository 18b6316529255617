/*
 * Checks that the object elements of a list in the body carry a non-empty string under their
 * identity key, with no string used twice. It only appends to the problem list; the body is left
 * unchanged.
 */
#include "config/body_rules.h"

namespace tolvex::config {

void BodyRules::KeptByIdentity(const Json& owner, const char* key, const Json& list, const char* id, const char* what) {
  if (!problems_) return;
  const std::string path = PathOf(owner, key);
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& e = list[i];
    if (!e.is_object()) continue;  // named as not an object
    const Json* v = Key(e, id);
    if (v && !v->is_string() && !v->is_null()) continue;  // named as of the wrong kind
    const std::string at = path + "[" + std::to_string(i) + "]";
    if (!v || v->is_null() || v->get_ref<const std::string&>().empty()) {
      problems_->push_back(fmt::format("{} has no {}: a {} is kept by its {}", at, id, what, id));
      continue;
    }
    const std::string& name = v->get_ref<const std::string&>();
    // A repeat does not replace the stored index, so names a, b, a, a report [2] and [3], both
    // against [0].
    auto [first, fresh] = seen.emplace(name, i);
    if (!fresh) {
      problems_->push_back(fmt::format("{} has the {} \"{}\" of {}[{}]: a {} is kept by its {}, once", at, id, name,
                                       path, first->second, what, id));
    }
  }
}

}  // namespace tolvex::config
