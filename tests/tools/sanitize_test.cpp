/*
 * Runs tables of tool names and JSON input schemas through SanitizeToolName and
 * SanitizeSchemaForAnthropic and compares the whole results. Schemas are compared as parsed JSON,
 * so key order plays no part. Absent schemas, combinators at the top level and combinators inside
 * properties are tested apart because the expected rules differ: a top-level schema without a type
 * gains type object, while a nested one is left without.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.h"
#include "tools/tool.h"

namespace tolvex::tools {
namespace {

// Bytes outside the accepted set turn into one underscore each, and the result is cut to 128
// bytes. The 130 dots give 128 underscores, so the limit also holds for replaced bytes. An empty
// name gets a fixed substitute.
TEST(SanitizeToolName, Table) {
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"", "unnamed_tool"},
      {"get_time", "get_time"},
      {"mcp-server__tool", "mcp-server__tool"},
      {"a.b/c", "a_b_c"},
      {"caf\xc3\xa9", "caf__"},  // two UTF-8 bytes, two underscores
      {"with space", "with_space"},
      {std::string(200, 'a'), std::string(128, 'a')},
      {std::string(130, '.'), std::string(128, '_')},
  };
  for (const auto& r : rows) EXPECT_EQ(SanitizeToolName(r.in), r.want) << r.in;
}

// A JSON null and a null shared_ptr both give the empty object schema. An existing type is kept,
// so the array schema gains no properties, while a missing type is filled in as object.
TEST(SanitizeSchema, AbsentAndNonObjectSchemas) {
  Json want = Json::parse(R"({"type":"object","properties":{}})");
  EXPECT_EQ(SanitizeSchemaForAnthropic(Json()), want);
  EXPECT_EQ(SanitizeSchemaForAnthropic(std::shared_ptr<const Json>()), want);
  EXPECT_EQ(SanitizeSchemaForAnthropic(Json::parse(R"({"type":"array"})")), Json::parse(R"({"type":"array"})"));
  EXPECT_EQ(SanitizeSchemaForAnthropic(Json::parse(R"({"properties":{}})")),
            Json::parse(R"({"type":"object","properties":{}})"));
}

// An option's keys are laid over the existing ones: with anyOf, type string becomes object while
// description stays. allOf gathers properties and required and forces type object, even over
// array; the branch's title, the number 3 in required and the "junk" branch are dropped.
TEST(SanitizeSchema, TopLevelCombinators) {
  struct Row {
    const char* name;
    const char* in;
    const char* want;
    const char* log;  // expected log fragment, "" for none
  } rows[] = {
      {"oneOf first option replaces",
       R"({"oneOf":[{"type":"object","properties":{"a":{"type":"string"}}},{"type":"string"}]})",
       R"({"type":"object","properties":{"a":{"type":"string"}}})", "replacing top-level oneOf with first option"},
      {"oneOf non-map first stays", R"({"oneOf":["x"],"type":"object"})", R"({"oneOf":["x"],"type":"object"})",
       "replacing top-level oneOf with first option"},
      {"anyOf replaces existing keys", R"({"description":"d","type":"string","anyOf":[{"type":"object"}]})",
       R"({"description":"d","type":"object"})", "replacing top-level anyOf with first option"},
      {"empty oneOf untouched", R"({"oneOf":[]})", R"({"oneOf":[],"type":"object"})", ""},
      {"allOf merges properties and required",
       R"({"allOf":[{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]},
                     {"type":"object","properties":{"b":{"type":"integer"}},"required":["b",3]}, "junk"]})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}},"required":["a","b"]})",
       "merging top-level allOf into single schema"},
      {"allOf without properties keeps existing",
       R"({"type":"array","properties":{"p":{"type":"string"}},"allOf":[{"title":"t"}]})",
       R"({"type":"object","properties":{"p":{"type":"string"}}})", "merging top-level allOf"},
      {"top-level items untouched", R"({"type":"array","items":{"oneOf":[{"type":"string"}]}})",
       R"({"type":"array","items":{"oneOf":[{"type":"string"}]}})", ""},
  };
  for (const auto& r : rows) {
    // A capture per row keeps one row's messages out of the next row's check for an empty log.
    testing::LogCapture logs;
    Json in = Json::parse(r.in);
    // A deep copy taken before the call, so that a change made in place to the argument shows up.
    Json before = in;
    EXPECT_EQ(SanitizeSchemaForAnthropic(in), Json::parse(r.want)) << r.name;
    EXPECT_EQ(in, before) << r.name << ": the argument changed";
    if (*r.log) {
      EXPECT_TRUE(logs.Contains(r.log)) << r.name;
    } else {
      EXPECT_TRUE(logs.Lines().empty()) << r.name;
    }
  }
}

// Nested allOf differs from the top level: later branches win, so title ends as "b" while minimum
// 1 survives from the first branch. The oneOf inside a branch and the number 7 are left out.
TEST(SanitizeSchema, NestedProperties) {
  struct Row {
    const char* name;
    const char* in;
    const char* want;
  } rows[] = {
      {"anyOf text or null keeps description",
       R"({"type":"object","properties":{"p":{"description":"d","anyOf":[{"type":"string"},{"type":"null"}]}}})",
       R"({"type":"object","properties":{"p":{"description":"d","type":"string"}}})"},
      {"items oneOf replaced inside items",
       R"({"type":"object","properties":{"list":{"type":"array","items":{"oneOf":[{"type":"object","properties":{"q":{"anyOf":[{"type":"integer"}]}}}]}}}})",
       R"({"type":"object","properties":{"list":{"type":"array","items":{"type":"object","properties":{"q":{"type":"integer"}}}}}})"},
      {"nested allOf merges every key but combinators, no type forced",
       R"({"properties":{"p":{"allOf":[{"title":"a","minimum":1},{"title":"b","oneOf":[{"x":1}]},7]}}})",
       R"({"type":"object","properties":{"p":{"title":"b","minimum":1}}})"},
      {"non-map property values stay", R"({"properties":{"p":true,"q":"x"}})",
       R"({"type":"object","properties":{"p":true,"q":"x"}})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(SanitizeSchemaForAnthropic(Json::parse(r.in)), Json::parse(r.want)) << r.name;
  }
}

}  // namespace
}  // namespace tolvex::tools
