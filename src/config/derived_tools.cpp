// What follows from the declared sections: the tool names (and built-in
// tools) they add to the copies while on, and the feature flags.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/section_decl.h"

namespace tolvex::config {

namespace {

// The declared sections' derivations for one copy, by their places.
void Derive(const AgentConfig& c, DerivedTools& out) {
  // The same derive functions serve both callers; this flag only selects which of a section's two
  // places orders them.
  const bool llm = out.which() == DerivedFor::kLLM;
  std::vector<const SectionDecl*> steps;
  for (const SectionDecl* d : DeclaredSections()) {
    if (d->derive) steps.push_back(d);
  }
  auto place = [llm](const SectionDecl* d) { return llm ? d->llm_derive_place : d->derive_place; };
  // Sections with equal places keep their declared order, so the result is the same on each call.
  std::stable_sort(steps.begin(), steps.end(),
                   [&](const SectionDecl* a, const SectionDecl* b) { return place(a) < place(b); });
  // Each section reads the untouched stored record and writes through out, so no section sees in c
  // what an earlier one added.
  for (const SectionDecl* d : steps) d->derive(c, out);
}

// A substring test, case-sensitive: a prefix or date suffix around "opus-4-6" still matches, while
// "claude-sonnet-4-5" does not.
bool IsNewComputerModel(std::string_view model) {
  return model.find("opus-4-6") != std::string_view::npos || model.find("sonnet-4-6") != std::string_view::npos ||
         model.find("opus-4-5") != std::string_view::npos;
}

}  // namespace

bool IsDerivedToolName(std::string_view name) {
  for (const SectionDecl* d : DeclaredSections()) {
    for (const std::string& n : d->derived_names) {
      if (name == n) return true;
    }
  }
  return false;
}

void DropDerivedToolNames(std::vector<std::string>& tools) {
  std::erase_if(tools, [](const std::string& n) { return IsDerivedToolName(n); });
}

AgentConfig WithDerivedTools(const AgentConfig& stored) {
  AgentConfig c = stored;
  // out is given the address of the copy's llm, so what Derive adds lands in c and the stored
  // record stays as it was.
  DerivedTools out(DerivedFor::kRecord, &c.llm);
  Derive(stored, out);
  return c;
}

LLMConfig DerivedLLMConfig(const AgentConfig& stored) {
  // Only the llm part is copied, and the sections run in their llm order.
  LLMConfig llm = stored.llm;
  DerivedTools out(DerivedFor::kLLM, &llm);
  Derive(stored, out);
  return llm;
}

std::string ComputerToolVersion(std::string_view model) {
  return IsNewComputerModel(model) ? "computer_20251124" : "computer_20250124";
}

std::string ComputerUseBetaFlag(std::string_view model) {
  return IsNewComputerModel(model) ? "computer-use-2025-11-24" : "computer-use-2025-01-24";
}

std::map<std::string, bool> BuildFeatures(const AgentConfig& c) {
  std::map<std::string, bool> f;
  for (const SectionDecl* d : DeclaredSections()) {
    if (d->features) d->features(c, f);
  }
  return f;
}

}  // namespace tolvex::config
