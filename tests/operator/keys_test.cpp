/*
 * Checks how key names and combos become key events, table by table. ParseKeyCombo splits a string
 * such as "ctrl+a" into a modifier mask and one key description, while the two translate functions
 * only map alias names, one for the Quillmont command API and one for DevTools. The second test
 * feeds the DevTools translation back into ParseKeyCombo, so the two have to agree on names.
 */
#include <gtest/gtest.h>

#include "operator/key_mapping.h"
#include "test_env.h"

namespace tolvex::operator_ {
namespace {

TEST(KeyMapping, ParseKeyComboTable) {
  struct Case {
    const char* in;
    int mods;
    const char* key;
    const char* code;
    int keycode;
    const char* text;
    bool found;
  };
  // Modifiers add up as bits: Control+Shift is 2 + 8 = 10 and alt+meta is 1 + 4 = 5. An unknown
  // prefix such as hyper adds 0, and x is still found.
  const Case cases[] = {
      {"Cmd + Return", 4, "Enter", "Enter", 13, "\r", true},
      {"5", 0, "5", "Digit5", 53, "5", true},
      {"ArrowUp", 0, "ArrowUp", "ArrowUp", 0, "", false},
      {"\xc3\xa9", 0, "\xc3\xa9", "\xc3\xa9", 0, "", false},
      {"ctrl+a", 2, "a", "KeyA", 65, "a", true},
      {"Control+Shift+t", 10, "t", "KeyT", 84, "t", true},
      {"alt+meta+F5", 5, "F5", "F5", 116, "", true},
      {"space", 0, " ", "Space", 32, " ", true},
      {"Up", 0, "ArrowUp", "ArrowUp", 38, "", true},
      {"Page_Down", 0, "PageDown", "PageDown", 34, "", true},
      {"Super_L", 0, "Meta", "MetaLeft", 91, "", true},
      {"Meta_R", 0, "Meta", "MetaRight", 92, "", true},
      {"hyper+x", 0, "x", "KeyX", 88, "x", true},
      {"Shift", 0, "Shift", "Shift", 0, "", false},
      {"Tab", 0, "Tab", "Tab", 9, "\t", true},
      {"F12", 0, "F12", "F12", 123, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    KeyCombo k = ParseKeyCombo(c.in);
    EXPECT_EQ(k.modifiers, c.mods);
    EXPECT_EQ(k.key.Key, c.key);
    EXPECT_EQ(k.key.Code, c.code);
    EXPECT_EQ(k.key.KeyCode, c.keycode);
    EXPECT_EQ(k.key.WindowsVirtualKeyCode, c.keycode);
    EXPECT_EQ(k.key.Text, c.text);
    // A name missing from the table is echoed as key and code with key code 0, and found is the
    // only sign of it.
    EXPECT_EQ(k.found, c.found);
  }
}

TEST(KeyMapping, TranslationTables) {
  testing::LogCapture logs;
  EXPECT_EQ(translateKeyForQuillmont("up"), "ArrowUp");
  EXPECT_EQ(translateKeyForQuillmont("space"), " ");
  EXPECT_EQ(translateKeyForQuillmont("command"), "Meta");
  EXPECT_EQ(translateKeyForQuillmont("Up"), "Up");  // not an alias
  EXPECT_TRUE(logs.Contains("⌨️  Key translate: \"up\" → \"ArrowUp\""));
  EXPECT_TRUE(logs.Contains("⌨️  Key passthrough (no translation): \"Up\""));

  // The DevTools path always ends on a name of the key table, so the key is
  // really pressed (the command API's " " and "ArrowUp" are not).
  for (const char* name : {"space", " ", "Space", "up", "Up", "ArrowUp", "down", "ArrowLeft", "right", "enter",
                           "Return", "esc", "backspace", "pagedown", "Page_Up", "tab", "home", "end"}) {
    SCOPED_TRACE(name);
    std::string t = translateKeyForCDP(name);
    KeyCombo k = ParseKeyCombo(t);
    EXPECT_TRUE(k.found);
    EXPECT_NE(k.key.WindowsVirtualKeyCode, 0);
  }
  EXPECT_EQ(translateKeyForCDP("a"), "a");
  EXPECT_EQ(translateKeyForCDP("Return"), "Return");
}

}  // namespace
}  // namespace tolvex::operator_
