// A configuration file that failed to load is kept beside itself before the
// first write over it, and temporary files of interrupted writes are removed
// at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/test_util.h"

namespace tolvex::config {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// The copies kept beside the file: of one that could not be read
// (".broken-"), or of one read without all it holds (".hand-edited-").
std::vector<std::filesystem::path> Kept(const std::filesystem::path& dir,
                                        std::string_view mark = "agent-config.json.broken-") {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(mark, 0) == 0) out.push_back(e.path());
  }
  return out;
}
constexpr std::string_view kHandEdited = "agent-config.json.hand-edited-";

bool Logged(const LogCapture& log, const std::string& text) {
  const std::vector<std::string> lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class BrokenConfigFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir.File("agent-config.json");
  ScopedEnv env{{"CONFIG_PATH", path.string()}, {"PUBLIC_URL", std::nullopt}};
};

TEST_F(BrokenConfigFile, FirstWriteKeepsTheFileThatFailedToLoad) {
  const std::string hand_written = "{\"agent\": {\"name\": \"mine\",, }";
  WriteFile(path, hand_written);
  Config store(testing::FixedDefaults());
  EXPECT_TRUE(store.Load());              // runs on the defaults
  EXPECT_TRUE(Kept(dir.path()).empty());  // nothing happens before a write

  LogCapture log;
  AgentConfig c = testing::FixedDefaults();
  c.name = "saved";
  ASSERT_FALSE(store.Update(c));
  auto kept = Kept(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]), hand_written);
  EXPECT_NE(ReadFile(path).find("\"name\": \"saved\""), std::string::npos);
  EXPECT_TRUE(Logged(log, kept[0].string())) << "no log line names " << kept[0];

  // Only the file that failed is kept: later writes replace the new one.
  c.name = "again";
  ASSERT_FALSE(store.Update(c));
  EXPECT_EQ(Kept(dir.path()).size(), 1u);
  EXPECT_NE(ReadFile(path).find("\"name\": \"again\""), std::string::npos);
}

TEST_F(BrokenConfigFile, EveryWriteRouteKeepsIt) {
  // Commit (/config) and Update (config_set, the skills routes) write
  // through the same step.
  for (int route = 0; route < 2; ++route) {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    WriteFile(path, "not json at all");
    Config store(testing::FixedDefaults());
    EXPECT_TRUE(store.Load());
    AgentConfig c = testing::FixedDefaults();
    if (route == 0) {
      ASSERT_FALSE(store.Commit(ConfigChange{.before = *store.Stored(), .after = c}));
    } else {
      ASSERT_FALSE(store.Update(c));
    }
    auto kept = Kept(dir.path());
    ASSERT_EQ(kept.size(), 1u) << "route " << route;
    EXPECT_EQ(ReadFile(kept[0]), "not json at all");
  }
}

// Bytes that are not UTF-8 (a file saved in Latin-1) are not read as
// U+FFFD: the file is set aside like one that does not parse, and its own
// bytes are kept before the first write.
TEST_F(BrokenConfigFile, AFileThatIsNotUTF8IsSetAsideLikeOneThatFailed) {
  const std::string latin1 = "{\"agent\": {\"name\": \"Caf\xe9 agent\", \"description\": \"ok\"}}";
  WriteFile(path, latin1);
  Config store(testing::FixedDefaults());
  Error err = store.Load();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("invalid UTF-8 at byte 23"), std::string::npos) << err.message();
  EXPECT_EQ(store.Get().name, testing::FixedDefaults().name);
  EXPECT_EQ(store.Get().description, testing::FixedDefaults().description);
  EXPECT_TRUE(Kept(dir.path()).empty());

  AgentConfig c = testing::FixedDefaults();
  c.name = "saved";
  ASSERT_FALSE(store.Update(c));
  auto kept = Kept(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]), latin1);
  EXPECT_NE(ReadFile(path).find("\"name\": \"saved\""), std::string::npos);
}

// A configuration path that cannot be a file is said so, naming it.
TEST_F(BrokenConfigFile, APathThatCannotBeAFileIsNamed) {
  EXPECT_FALSE(CheckConfigPath());  // missing: written at the first load
  WriteFile(path, "{}");
  EXPECT_FALSE(CheckConfigPath());
  const std::string folder = dir.File("folder");
  std::filesystem::create_directories(folder);
  const std::string under_file = path.string() + "/agent-config.json";
  struct Case {
    std::string path, says;
  } cases[] = {
      {folder, "the configuration path " + folder + " is a folder, not a file"},
      {under_file, "the configuration path " + under_file + " lies under a file"},
  };
  for (const auto& c : cases) {
    ScopedEnv at{{"CONFIG_PATH", c.path}};
    Error err = CheckConfigPath();
    ASSERT_TRUE(err) << c.path;
    EXPECT_NE(err.message().find(c.says), std::string::npos) << err.message();
  }
}

TEST_F(BrokenConfigFile, AFileWithValuesOfTheWrongKindIsKeptAsEditedByHand) {
  // It parses, so the server runs on what it could read; the values it left
  // out are still only in the file, which the first write would replace: it
  // is kept under a name that says it was edited by hand.
  const std::string hand_written =
      R"({"agent": {"name": "mine", "llm": {"provider": "openai", "max_tokens": "4000"}, "memory": {"enabled": "yes"}}})";
  WriteFile(path, hand_written);
  Config store(testing::FixedDefaults());
  ASSERT_FALSE(store.Load());
  EXPECT_EQ(store.Get().name, "mine");
  EXPECT_EQ(store.Get().llm.provider, "openai");
  EXPECT_TRUE(Kept(dir.path(), kHandEdited).empty());

  LogCapture log;
  AgentConfig c = *store.Stored();
  c.description = "saved";
  ASSERT_FALSE(store.Update(c));
  auto kept = Kept(dir.path(), kHandEdited);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]), hand_written);
  EXPECT_TRUE(Kept(dir.path()).empty());  // it was read: not "broken"
  // One line, which says each thing once.
  ASSERT_EQ(log.Lines().size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_NE(log.Lines()[0].find("⚠️  Config file " + path.string() +
                                " held text that was not read at start (named in the log then); kept it as " +
                                kept[0].string() + " before writing the configuration\n"),
            std::string::npos)
      << log.Lines()[0];
  EXPECT_NE(ReadFile(path).find("\"description\": \"saved\""), std::string::npos);
  ASSERT_FALSE(store.Update(c));
  EXPECT_EQ(Kept(dir.path(), kHandEdited).size(), 1u);
}

TEST_F(BrokenConfigFile, AMissingFolderIsMadeAtTheFirstWrite) {
  const auto nested = std::filesystem::path(dir.path()) / "etc" / "tolvex" / "agent-config.json";
  ScopedEnv in_folder{{"CONFIG_PATH", nested.string()}};
  // The start writes the defaults there; later writes find the folder.
  Config store(testing::FixedDefaults());
  ASSERT_FALSE(store.Load());
  EXPECT_TRUE(std::filesystem::exists(nested));
  std::filesystem::remove_all(std::filesystem::path(dir.path()) / "etc");
  AgentConfig c = testing::FixedDefaults();
  c.name = "after";
  ASSERT_FALSE(store.Update(c));
  EXPECT_NE(ReadFile(nested).find("\"name\": \"after\""), std::string::npos);
}

TEST_F(BrokenConfigFile, GoodOrMissingFilesAreNotKept) {
  // A missing file is written with the defaults; a good one is read.
  {
    Config store(testing::FixedDefaults());
    ASSERT_FALSE(store.Load());
    ASSERT_FALSE(store.Update(testing::FixedDefaults()));
  }
  {
    Config store(testing::FixedDefaults());
    ASSERT_FALSE(store.Load());
    ASSERT_FALSE(store.Update(testing::FixedDefaults()));
  }
  // A broken file removed by hand before the write: nothing to keep.
  WriteFile(path, "{");
  Config store(testing::FixedDefaults());
  EXPECT_TRUE(store.Load());
  std::filesystem::remove(path);
  ASSERT_FALSE(store.Update(testing::FixedDefaults()));
  EXPECT_TRUE(Kept(dir.path()).empty());
}

TEST_F(BrokenConfigFile, LoadRemovesTemporariesOfInterruptedWrites) {
  WriteFile(path, R"({"agent": {"name": "x"}})");
  const std::vector<std::string> stale = {"agent-config.json.tmp-a1B2c3", "agent-config.json.tmp-ZZZZZZ"};
  const std::vector<std::string> others = {"agent-config.json.tmp-abc", "agent-config.json.tmp-abcdefg",
                                           "other.json.tmp-a1B2c3", "agent-config.json.broken-20260101T000000Z"};
  for (const auto& n : stale) WriteFile(dir.File(n), "{\"agent\":");
  for (const auto& n : others) WriteFile(dir.File(n), "x");
  LogCapture log;
  Config store(testing::FixedDefaults());
  ASSERT_FALSE(store.Load());
  EXPECT_EQ(store.Get().name, "x");
  for (const auto& n : stale) {
    EXPECT_FALSE(std::filesystem::exists(dir.File(n))) << n;
    EXPECT_TRUE(Logged(log, dir.File(n))) << n;
  }
  for (const auto& n : others) EXPECT_TRUE(std::filesystem::exists(dir.File(n))) << n;
}

}  // namespace
}  // namespace tolvex::config
