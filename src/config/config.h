// The agent's configuration: the record with its defaults, the JSON file it
// lives in ("agent-config.json" or $CONFIG_PATH, the record under the key
// "agent"), the process-wide store that hands out copies, and the fixed
// per-provider tables.
//
// Conventions of the record types:
// - Optional sections and sub-records are std::optional (absent = off).
// - std::optional<bool>/<int64_t>/<double> fields are tri-state: absent or a
//   value (an explicit false/0 is a value and is written).
// - std::vector lists are written only when non-empty; NullableList lists are
//   always written, as null when never given a value, [] when given empty.
// - Maps are written only when non-empty, keys in ascending order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/change.h"
#include "config/section.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::config {

// A list that tells "never given a value" (written as null) from "given as
// empty" (written as []). A default-constructed list is null; a list built
// from values (or from an empty std::vector) is not. Otherwise a std::vector.
template <class T>
class NullableList : public std::vector<T> {
 public:
  NullableList() = default;
  NullableList(std::initializer_list<T> init) : std::vector<T>(init), null_(false) {}
  NullableList(std::vector<T> v) : std::vector<T>(std::move(v)), null_(false) {}  // NOLINT
  // True when written as null: never given a value and still empty.
  bool is_null() const { return null_ && this->empty(); }
  void set_null() {
    this->clear();
    null_ = true;
  }
  void set_non_null() { null_ = false; }

 private:
  bool null_ = true;
};
using TextList = NullableList<std::string>;

// ---- llm ------------------------------------------------------------------

struct PDFConfig {
  bool enabled = false;
  int64_t max_file_size = 0;
  int64_t max_pages = 0;
  bool allow_urls = false;
  bool operator==(const PDFConfig&) const = default;
};

struct VisionConfig {
  bool enabled = false;
  int64_t max_images = 0;
  int64_t max_image_size = 0;
  TextList allowed_types;  // always written
  bool resize_images = false;
  int64_t max_dimension = 0;
  std::optional<PDFConfig> pdf;
  bool operator==(const VisionConfig&) const = default;
};

struct ParallelToolsConfig {
  bool enabled = false;
  int64_t max_concurrent = 0;
  bool operator==(const ParallelToolsConfig&) const = default;
};

struct RegexRule {
  std::string pattern;
  TextList tools;
  bool operator==(const RegexRule&) const = default;
};
struct RegexConfig {
  NullableList<RegexRule> rules;
  bool operator==(const RegexConfig&) const = default;
};
struct BM25Config {
  int64_t top_k = 0;
  double threshold = 0;
  bool operator==(const BM25Config&) const = default;
};
struct KeywordRule {
  TextList keywords;
  TextList tools;
  bool operator==(const KeywordRule&) const = default;
};
struct KeywordConfig {
  NullableList<KeywordRule> rules;
  bool operator==(const KeywordConfig&) const = default;
};

struct ToolLoadingConfig {
  std::string mode;
  std::string strategy;
  TextList always_load;  // always written
  int64_t max_tools = 0;
  std::optional<RegexConfig> regex;
  std::optional<BM25Config> bm25;
  std::optional<KeywordConfig> keyword;
  bool operator==(const ToolLoadingConfig&) const = default;
};

struct UserLocationConfig {
  std::string type;
  std::string city;
  std::string region;
  std::string country;
  std::string timezone;
  bool operator==(const UserLocationConfig&) const = default;
};
struct CitationsConfig {
  bool enabled = false;
  bool operator==(const CitationsConfig&) const = default;
};

struct BuiltinToolConfig {
  std::string type;
  std::string name;
  std::optional<int64_t> max_uses;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
  std::optional<UserLocationConfig> user_location;
  std::optional<CitationsConfig> citations;
  std::optional<int64_t> max_content_tokens;
  std::optional<int64_t> display_width_px;
  std::optional<int64_t> display_height_px;
  std::optional<int64_t> display_number;
  bool operator==(const BuiltinToolConfig&) const = default;
};

struct LLMConfig {
  std::string provider;
  std::string model;
  std::string base_url;
  int64_t max_tokens = 0;
  int64_t max_turns = 0;
  std::optional<double> temperature;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::vector<BuiltinToolConfig> builtin_tools;
  std::optional<VisionConfig> vision;
  std::optional<ParallelToolsConfig> parallel_tools;
  std::optional<ToolLoadingConfig> tool_loading;
  bool operator==(const LLMConfig&) const = default;
};

// ---- context ----------------------------------------------------------------

struct CompactionConfig {
  bool enabled = false;
  double trigger_ratio = 0;
  int64_t keep_recent = 0;
  int64_t summary_max_tokens = 0;
  std::string model;
  bool operator==(const CompactionConfig&) const = default;
};

struct ContextConfig {
  int64_t max_messages = 0;
  int64_t max_tokens = 0;
  int64_t keep_images = 0;
  std::optional<CompactionConfig> compaction;
  std::string summary_model;
  bool operator==(const ContextConfig&) const = default;
};

// ---- the whole record -------------------------------------------------------

struct AgentConfig {
  std::string id;
  std::string name;
  std::string description;
  bool test_mode = false;
  bool setup_mode = false;
  std::string public_url;
  LLMConfig llm;
  std::optional<ContextConfig> context;
  std::string version;
  // The sections capabilities declare in their packages (config/section.h),
  // each found by its type.
  template <class T>
  const std::optional<T>& section() const {
    return sections.Get<T>();
  }
  template <class T>
  std::optional<T>& section() {
    return sections.Mut<T>();
  }
  SectionSet sections;
  bool operator==(const AgentConfig&) const = default;
};

// The declared sections, in file order.
std::vector<const SectionDecl*> DeclaredSections();

// Stands for a stored secret in what the configuration API shows; sent back,
// it keeps the stored value. A secret is a key its field table marks
// kSecret (config/record_json.h), in a declared section or the core's
// records alike: HideSecrets shows it so, and KeepStoredSecrets puts the
// stored value back into a body before any section merges it.
inline constexpr const char* kSecretPlaceholder = "********";

// ---- defaults ---------------------------------------------------------------

// A fresh record with every default: a new random id and GetVersion().
AgentConfig DefaultAgentConfig();

// ---- JSON form --------------------------------------------------------------
// Defined for AgentConfig and every record type above; a declared section's
// record types get them from config/record_json.h.

// The record as the configuration file writes it (declared key order,
// omitted-when-empty keys left out, absent optionals as the tables say).
template <class T>
json::OrderedJson ToJson(const T& record);

// Applies a JSON object onto the record by the file's reading rules: present
// keys overwrite, lists replace, maps gain entries, null clears optionals,
// lists and maps (plain values keep theirs), absent keys and unknown keys leave
// the record alone. A value of the wrong type is skipped (that key keeps its
// value); one message per skipped key is returned ("llm.max_tokens: ...").
template <class T>
std::vector<std::string> ApplyJson(const json::Json& j, T* record);

// Empties the record's key `key` (exact name): the value a new record has,
// as when the key is removed from its JSON form. False when the record has
// no such key.
template <class T>
bool ClearKey(std::string_view key, T* record);

// The whole file text: {"agent": record}, two-space indent, no final newline.
std::string EncodeFile(const AgentConfig& cfg);
// Applies file text onto the record. An error when the text is not valid JSON
// (record untouched); what is not read (values of the wrong kind, keys the
// record does not have, keys written twice, of which the last is read, and
// list entries that are not objects, or lack their identity, or repeat one,
// each left out alone) is logged by its place in the file and does not fail.
Error ApplyFileText(std::string_view text, AgentConfig* cfg);
// The same, also handing back one message per thing the record does not
// take ("agent.llm.max_tokens: expected integer, got string",
// "agent.llm.zz is not a configuration key: not read").
Error ApplyFileText(std::string_view text, AgentConfig* cfg, std::vector<std::string>* skipped);

// The keys of a JSON object laid onto the record (an /config body) that the
// record does not have, as dotted paths with list positions
// ("llm.api_key", "agents.available_agents[0].token"). Keys match exactly;
// values of the wrong kind are not looked at.
std::vector<std::string> UnknownKeys(const json::Json& j);

// Every key of the record, as dotted paths in file order: the keys of a
// sub-record under its own ("llm.tool_loading.mode"), of the elements of a
// list of records under "[]" ("mcp.servers[].url"), of the entries of a map
// of records under "{}" ("mcp.credentials{}.provider"). A list or map of
// plain values is one key.
std::vector<std::string> KeyPaths();
// The key paths (as KeyPaths writes them) that the field tables mark as
// secrets; a map of texts whose values are secrets is one path.
std::vector<std::string> SecretKeyPaths();
// The key paths of the keys that tell the entries of a list apart
// ("mcp.servers[].name").
std::vector<std::string> IdentityKeyPaths();

// Replaces every secret in the record's JSON form (ToJson) by the
// placeholder, as the configuration API shows it.
void HideSecrets(json::OrderedJson& record_json);
// In a partial record (a POST /config body), every secret sent as the
// placeholder becomes the value stored at its place in `stored` (the
// entry of a list found by its identity). Where nothing is stored (an
// entry renamed or new, a secret never set or set empty), the placeholder
// stands for nothing: it is a problem named by its path in `problems` (when
// given), and leaves the body. An entry of a list without its identity, or
// repeating one, is a problem too, whatever the section's merge.
void KeepStoredSecrets(json::Json& body, const AgentConfig& stored, std::vector<std::string>* problems = nullptr);

// ---- version ----------------------------------------------------------------

// The program's version: the build value (TOLVEX_VERSION) when there is one,
// else the trimmed contents of ./VERSION, else "1.0.0".
std::string GetProgramVersion();
// Stores the program's version for the configuration (start-up, before the
// first GetConfig).
void SetVersion(std::string version);
// The stored version when non-empty, else ./VERSION trimmed, else "1.0.0".
std::string GetVersion();

// The configuration file's path: $CONFIG_PATH when non-empty, else
// "agent-config.json".
std::string ConfigPath();

// Whether ConfigPath() can be a file: an error that names it when it is a
// folder, or lies under a file (no read or write of it could succeed);
// empty otherwise (a missing file is written at the first load). Start-up
// ends on the error.
Error CheckConfigPath();

// ---- the store --------------------------------------------------------------

// Derived copies (the tool names and computer tool the configuration implies,
// appended to llm.tools / llm.builtin_tools without repeats).
AgentConfig WithDerivedTools(const AgentConfig& stored);
LLMConfig DerivedLLMConfig(const AgentConfig& stored);
// True for a tool name that a capability section adds to the copies (the
// task, operator session, browser, agent and subscription tools): such a
// name follows its section and is never kept as a chosen tool.
bool IsDerivedToolName(std::string_view name);
// A list of chosen tools without the derived names (which may come back from
// a copy that shows them: GET /config, the setup prompt).
void DropDerivedToolNames(std::vector<std::string>& tools);

class Config {
 public:
  explicit Config(AgentConfig initial);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads the file onto the record; writes the file when it is missing. On a
  // successful read the version becomes GetVersion() and a non-empty
  // $PUBLIC_URL replaces public_url. Temporary files left by an interrupted
  // write are removed first. A file that exists but cannot be read or
  // parsed is left alone, and the first write over it keeps a copy beside it
  // ("<path>.broken-<UTC time>"); a write that cannot keep that copy fails.
  // A file that was read but holds what the record does not keep (values of
  // the wrong kind, keys it does not have, keys written twice, list entries
  // left out: the log names each) is kept the same way, as edited by hand
  // ("<path>.hand-edited-<UTC time>"). A write creates the file's folder
  // when it is missing.
  Error Load();

  // A private deep copy with the derived tool names.
  AgentConfig Get() const;
  // The same derived record, shared and read-only (hot read paths).
  std::shared_ptr<const AgentConfig> Snapshot() const;
  // The llm section with the derived tool names in GetLLMConfig's order.
  LLMConfig GetLLMConfig() const;
  std::shared_ptr<const LLMConfig> LLMSnapshot() const;
  // The stored record as it is, without derived names.
  std::shared_ptr<const AgentConfig> Stored() const;

  // The one way a change is saved. Writes `change.after`, a change of the
  // stored record `change.before`, to the file, and makes it the record
  // only when that worked: a failed save leaves memory and file as they
  // were, and the error is returned. The listener hears the change before
  // the file is written and, once it is in force, after `saved` has run.
  Error Commit(const ConfigChange& change, const std::function<void()>& saved = nullptr);
  // Commit of `cfg` as a change of the stored record (nothing given).
  Error Update(AgentConfig cfg);
  // Replaces the record in memory only, for a record a test sets up: the
  // file is not written and nobody hears of it (a change is saved through
  // Commit).
  void Set(AgentConfig cfg);

  // Who hears the changes saved through Commit
  // (empty functions: nobody). Each change is heard whole, in save order:
  // before_save before the file is written, after_save once the record is
  // in force, both under the change lock, so a change is in force in the
  // running capabilities before the next one is merged.
  void SetChangeListener(ChangeListener listener);

  // Held across a read-modify-write of the record (read Stored(), change it,
  // Update), so that concurrent changes are applied one after another and
  // none is lost. The same thread may take it again.
  std::unique_lock<std::recursive_mutex> LockChanges() const {
    return std::unique_lock<std::recursive_mutex>(change_mu_);
  }

 private:
  struct State;
  void Publish(AgentConfig cfg);  // caller holds write_mu_
  Error SaveUnsafe(const AgentConfig& cfg);
  std::shared_ptr<const State> Current() const;

  std::shared_ptr<const ChangeListener> Listener() const;

  mutable std::recursive_mutex change_mu_;  // read-modify-write by callers
  mutable std::mutex write_mu_;             // Load/Commit/Set, whole run
  // The path of a file that failed to load, or loaded with text left out
  // (values of the wrong kind, unknown keys, ...), and has not been kept yet (under write_mu_; empty
  // when none).
  std::string unloaded_path_;
  bool partly_loaded_ = false;   // the second case
  mutable std::mutex state_mu_;  // guards state_ (pointer swap only)
  std::shared_ptr<const State> state_;
  mutable std::mutex listener_mu_;  // guards listener_ (pointer swap only)
  std::shared_ptr<const ChangeListener> listener_;
};

// The process-wide store, created, filled with defaults and loaded on the
// first call (exactly once).
Config& GetConfig();

// ---- helpers ------------------------------------------------------------------

// The features the declared sections advertise to peers (name -> enabled).
std::map<std::string, bool> BuildFeatures(const AgentConfig& cfg);
// "computer_20251124" for models containing "opus-4-6", "sonnet-4-6" or
// "opus-4-5" (case-sensitive), else "computer_20250124".
std::string ComputerToolVersion(std::string_view model);
// "computer-use-2025-11-24" under the same test, else "computer-use-2025-01-24".
std::string ComputerUseBetaFlag(std::string_view model);

// ---- per-provider tables ------------------------------------------------------

// Provider -> small model for side tasks.
const std::map<std::string, std::string, std::less<>>& SmallModels();
// Embedding service -> default embedding model.
const std::map<std::string, std::string, std::less<>>& DefaultEmbeddingModels();
// Provider or service -> API-key environment variable (18 rows, no "ollama").
const std::map<std::string, std::string, std::less<>>& APIKeyEnvVars();
// Provider -> full chat endpoint URL (gemini's holds "%s" for the model).
const std::map<std::string, std::string, std::less<>>& ProviderChatEndpoints();
// The decision providers in order of preference.
const std::vector<std::string>& DecisionProviders();

// The variable name for a provider ("" when none).
std::string APIKeyEnvVar(std::string_view provider);
// The value of that variable ("" when none or unset).
std::string ProviderAPIKey(std::string_view provider);

std::string GetSmallModel(std::string_view provider);
std::string GetAvailableDecisionProvider(std::string_view preferred);
int64_t GetModelContextWindow(std::string_view provider, std::string_view model);

}  // namespace tolvex::config
