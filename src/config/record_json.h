// The JSON form of configuration records, for the files that declare a
// record's fields: a record type lists its fields once, in file order,
//
//   TOLVEX_RECORD(MyConfig) {
//     v("enabled", r.enabled);
//     v("endpoint", r.endpoint, kOmit);            // left out when empty
//     v("api_key", r.api_key, kOmit | kSecret);    // a secret
//     v("peers", r.peers, kOmit);                  // a list of MyPeer, whose
//   }                                              // table marks kIdentity
//
// written in the record's own namespace. Every use of the configuration's
// JSON walks these tables: the encoder (file order, omit-when-empty;
// record_json_encode.h), the decoder (lays a JSON object onto a record by the
// file's reading rules, and for a hand-written file names what it leaves
// out; record_json_decode.h), and, through the one descent
// (record_json_walks.h), the key check of a request body, the key list, and
// the secrets of the configuration API (record_json_secrets.h). The marks
// and what a table says of its record are in record_json_facts.h. The record
// itself is one of them: its own keys and the declared sections, in file
// order (config_json.cpp). This header brings in the parts, the record's own
// table and the functions of config/config.h that the tables serve.
// Heavy (the whole JSON library): include it in .cpp files only.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/record_json_decode.h"
#include "config/record_json_encode.h"
#include "config/record_json_facts.h"
#include "config/record_json_secrets.h"
#include "config/record_json_walks.h"

namespace tolvex::config {

namespace record {

// ---- clearing a key ------------------------------------------------------------

struct KeyClearer {
  std::string_view key;
  bool found = false;
  template <class F>
  void operator()(const char* k, F& field, FieldMark = {}) {
    if (found || key != k) return;
    field = F{};
    found = true;
  }
};

// ---- the record's own table ---------------------------------------------------------

// The field visitors that walk the record itself: those that read it, and
// those that change it. The declared sections take part in each through
// their declaration (config/section_decl.h).
using ReadVisitor = std::variant<Encoder*, FactsFinder*, FieldStep<KeyWalk>*, FieldStep<KeyCollector>*,
                                 FieldStep<SecretHider>*, FieldStep<SecretKeeper>*>;
using WriteVisitor = std::variant<Decoder*, KeyClearer*>;

// The record's own keys and the declared sections, in file order
// (config_json.cpp).
void VisitAgentFields(ReadVisitor v, const AgentConfig& r);
void VisitAgentFields(WriteVisitor v, AgentConfig& r);

}  // namespace record

template <class V, class R>
requires std::is_same_v<std::remove_const_t<R>, AgentConfig>
void VisitFields(V& v, R& r) {
  if constexpr (std::is_const_v<R>) {
    record::VisitAgentFields(record::ReadVisitor(&v), r);
  } else {
    record::VisitAgentFields(record::WriteVisitor(&v), r);
  }
}

// The field table of a record type, written in the type's namespace.
#define TOLVEX_RECORD(Type)                             \
  template <class V, class R>                           \
  requires std::is_same_v<std::remove_const_t<R>, Type> \
  void VisitFields(V& v, R& r)

// Instantiates ToJson, ApplyJson and ClearKey (config/config.h) for a record
// type beside its field table, for the files that only see its header.
// Written at file scope, with the type's full name.
#define TOLVEX_RECORD_JSON(Type)                                                                       \
  template tolvex::json::OrderedJson tolvex::config::ToJson<Type>(const Type&);                        \
  template std::vector<std::string> tolvex::config::ApplyJson<Type>(const tolvex::json::Json&, Type*); \
  template bool tolvex::config::ClearKey<Type>(std::string_view, Type*);

template <class T>
json::OrderedJson ToJson(const T& record) {
  return record::Encode(record);
}

template <class T>
std::vector<std::string> ApplyJson(const json::Json& j, T* record) {
  std::vector<std::string> errors;
  record::DecodeState st{&errors};
  try {
    record::Decode(j, *record, "", st);
  } catch (const std::exception& e) {
    errors.push_back(std::string("decode failed: ") + e.what());
  }
  return errors;
}

template <class T>
bool ClearKey(std::string_view key, T* record) {
  record::KeyClearer clear{key};
  VisitFields(clear, *record);
  return clear.found;
}

// The record and the core's record types: their field tables are in
// config_json.cpp, which instantiates these.
#define TOLVEX_CORE_RECORD(Type)                                                      \
  extern template json::OrderedJson ToJson<Type>(const Type&);                        \
  extern template std::vector<std::string> ApplyJson<Type>(const json::Json&, Type*); \
  extern template bool ClearKey<Type>(std::string_view, Type*);
TOLVEX_CORE_RECORD(PDFConfig)
TOLVEX_CORE_RECORD(VisionConfig)
TOLVEX_CORE_RECORD(ParallelToolsConfig)
TOLVEX_CORE_RECORD(RegexRule)
TOLVEX_CORE_RECORD(RegexConfig)
TOLVEX_CORE_RECORD(BM25Config)
TOLVEX_CORE_RECORD(KeywordRule)
TOLVEX_CORE_RECORD(KeywordConfig)
TOLVEX_CORE_RECORD(ToolLoadingConfig)
TOLVEX_CORE_RECORD(UserLocationConfig)
TOLVEX_CORE_RECORD(CitationsConfig)
TOLVEX_CORE_RECORD(BuiltinToolConfig)
TOLVEX_CORE_RECORD(LLMConfig)
TOLVEX_CORE_RECORD(CompactionConfig)
TOLVEX_CORE_RECORD(ContextConfig)
TOLVEX_CORE_RECORD(AgentConfig)
#undef TOLVEX_CORE_RECORD

}  // namespace tolvex::config
