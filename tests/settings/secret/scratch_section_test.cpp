// A secret is marked once, in a section's field table: a scratch section
// that keeps the default merge gets it hidden by GET /config and kept when
// the placeholder comes back, as the sections that merge by hand do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/section_decl.h"
#include "settings/capability.h"
#include "support/host/capability_host.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolvex::scratch {

using config::kOmit;
using config::kSecret;

struct ScratchPeer {
  std::string url;
  std::string token;
  bool operator==(const ScratchPeer&) const = default;
};

struct ScratchConfig {
  bool enabled = false;
  std::string endpoint;
  std::string api_key;
  std::map<std::string, std::string> headers;
  std::vector<ScratchPeer> peers;
  static const config::SectionDecl& Section();
  bool operator==(const ScratchConfig&) const = default;
};

TOLVEX_RECORD(ScratchPeer) {
  v("url", r.url);
  v("token", r.token, kOmit | kSecret);
}

TOLVEX_RECORD(ScratchConfig) {
  v("enabled", r.enabled);
  v("endpoint", r.endpoint, kOmit);
  v("api_key", r.api_key, kOmit | kSecret);
  v("headers", r.headers, kOmit | kSecret);
  v("peers", r.peers, kOmit);
}

// Only the key and the places: the default merge, nothing said of secrets
// beyond the field table.
const config::SectionDecl& ScratchConfig::Section() {
  static const config::SectionDecl& decl =
      config::DeclareSection<ScratchConfig>({.key = "scratch", .file_place = 140, .merge_place = 140});
  return decl;
}
TOLVEX_REGISTER_SECTION(ScratchConfig)

// A list whose entries are told apart by their name, marked once in the
// field table, with the default merge.
struct ScratchEntry {
  std::string name;
  std::string url;
  std::string token;
  bool operator==(const ScratchEntry&) const = default;
};

struct ScratchNamedConfig {
  bool enabled = false;
  std::vector<ScratchEntry> entries;
  static const config::SectionDecl& Section();
  bool operator==(const ScratchNamedConfig&) const = default;
};

TOLVEX_RECORD(ScratchEntry) {
  v("name", r.name, config::kIdentity);
  v("url", r.url);
  v("token", r.token, kSecret);
}

TOLVEX_RECORD(ScratchNamedConfig) {
  v("enabled", r.enabled);
  v("entries", r.entries, kOmit);
}

const config::SectionDecl& ScratchNamedConfig::Section() {
  static const config::SectionDecl& decl =
      config::DeclareSection<ScratchNamedConfig>({.key = "scratch_named", .file_place = 150, .merge_place = 150});
  return decl;
}
TOLVEX_REGISTER_SECTION(ScratchNamedConfig)

namespace {

using nlohmann::json;
using test_support::ScopedEnv;

const ScratchConfig& Stored() {
  static ScratchConfig none;
  const auto& s = config::GetConfig().Stored()->section<ScratchConfig>();
  return s ? *s : none;
}

TEST(ScratchSection, SecretOfTheFieldTableIsHiddenAndKeptWithTheDefaultMerge) {
  const std::string& dir = test_support::PrivateConfigDir("tolvex-scratch");
  ScopedEnv port("PORT", std::nullopt);
  ScopedEnv key("AGENT_API_KEY", std::nullopt);
  test_support::CapabilityHost host({settings::MakeSettingsCapability()});
  ASSERT_FALSE(host.Start());

  auto set = host.Call("POST", "/config",
                       R"({"scratch":{"enabled":true,"endpoint":"http://127.0.0.1:9/a","api_key":"s3cret-key",
                           "headers":{"Authorization":"Bearer s3cret-h"},
                           "peers":[{"url":"http://127.0.0.1:9/p","token":"s3cret-p"},{"url":"http://127.0.0.1:9/q"}]}})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body.find("s3cret"), std::string::npos) << set.body;

  // GET shows none of them.
  auto got = host.Call("GET", "/config");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.find("s3cret"), std::string::npos) << got.body;
  const json shown = json::parse(got.body);
  EXPECT_EQ(shown["scratch"]["api_key"], "********");
  EXPECT_EQ(shown["scratch"]["headers"]["Authorization"], "********");
  EXPECT_EQ(shown["scratch"]["peers"][0]["token"], "********");
  EXPECT_FALSE(shown["scratch"]["peers"][1].contains("token"));

  // What GET showed, posted back whole or a secret alone, keeps every
  // stored value, in force and in the file.
  const ScratchConfig want = Stored();
  for (const std::string& body :
       {shown.dump(), std::string(R"({"scratch":{"api_key":"********","headers":{"Authorization":"********"}}})"),
        json{{"scratch", {{"peers", shown["scratch"]["peers"]}}}}.dump()}) {
    auto posted = host.Call("POST", "/config", body);
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(config::ToJson(Stored()).dump(), config::ToJson(want).dump()) << body;
  }
  std::ifstream in(dir + "/agent-config.json");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("\"api_key\": \"s3cret-key\""), std::string::npos) << file;
  EXPECT_EQ(file.find("********"), std::string::npos) << file;

  // The placeholder where nothing is stored stands for nothing: the body is
  // refused, naming it, and nothing is saved.
  auto refused = host.Call("POST", "/config", R"({"scratch":{"api_key":"new-key","peers":[
      {"url":"http://127.0.0.1:9/p","token":"********"},{"url":"http://127.0.0.1:9/q","token":"********"}]}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("scratch.peers[1].token is \"********\""), std::string::npos) << refused.body;
  EXPECT_EQ(config::ToJson(Stored()).dump(), config::ToJson(want).dump());
  // A new value replaces the secret; a placeholder where one is stored keeps it.
  auto changed = host.Call("POST", "/config", R"({"scratch":{"api_key":"new-key","peers":[
      {"url":"http://127.0.0.1:9/p","token":"********"},{"url":"http://127.0.0.1:9/q"}]}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Stored().api_key, "new-key");
  ASSERT_EQ(Stored().peers.size(), 2u);
  EXPECT_EQ(Stored().peers[0].token, "s3cret-p");
  EXPECT_EQ(Stored().peers[1].token, "");
  host.Stop();
}

// The identity the field table marks is checked for a section that merges
// by default: two entries of one name, or one without a name, are refused
// and nothing is saved; distinct names each keep their own secret when what
// GET shows is posted back.
TEST(ScratchSection, IdentityOfTheFieldTableIsCheckedWithTheDefaultMerge) {
  test_support::PrivateConfigDir("tolvex-scratch");
  ScopedEnv port("PORT", std::nullopt);
  ScopedEnv key("AGENT_API_KEY", std::nullopt);
  test_support::CapabilityHost host({settings::MakeSettingsCapability()});
  ASSERT_FALSE(host.Start());
  auto stored = [] {
    const auto& s = config::GetConfig().Stored()->section<ScratchNamedConfig>();
    return s ? s->entries : std::vector<ScratchEntry>{};
  };
  const std::vector<ScratchEntry> before = stored();

  struct Case {
    const char* entries;
    const char* named;
  } refused[] = {
      {R"([{"name":"one","url":"http://127.0.0.1:9/one","token":"token-ONE"},
           {"name":"one","url":"http://127.0.0.1:9/two","token":"token-TWO"}])",
       "scratch_named.entries[1] has the name \"one\" of scratch_named.entries[0]"},
      {R"([{"url":"http://127.0.0.1:9/one","token":"token-ONE"}])", "scratch_named.entries[0] has no name"},
  };
  for (const auto& k : refused) {
    auto r = host.Call("POST", "/config", std::string(R"({"scratch_named":{"entries":)") + k.entries + "}}");
    EXPECT_EQ(r.status, 400) << k.entries << "\n" << r.body;
    EXPECT_NE(r.body.find(k.named), std::string::npos) << r.body;
    EXPECT_EQ(stored(), before);
  }

  auto set = host.Call("POST", "/config", R"({"scratch_named":{"entries":[
      {"name":"one","url":"http://127.0.0.1:9/one","token":"token-ONE"},
      {"name":"two","url":"http://127.0.0.1:9/two","token":"token-TWO"}]}})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto got = host.Call("GET", "/config");
  ASSERT_EQ(got.status, 200);
  auto back = host.Call("POST", "/config", got.body);
  ASSERT_EQ(back.status, 200) << back.body;
  const std::vector<ScratchEntry> want = {{"one", "http://127.0.0.1:9/one", "token-ONE"},
                                          {"two", "http://127.0.0.1:9/two", "token-TWO"}};
  EXPECT_EQ(stored(), want);
  host.Stop();
}

}  // namespace
}  // namespace tolvex::scratch
