// Key names as the model writes them (X11 names, DOM names, single
// characters, modifier combinations joined by "+") to DevTools key
// definitions and modifier bits, and the alias table of the command API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::operator_ {

struct KeyDef {
  std::string Key;
  std::string Code;
  int KeyCode = 0;
  std::string Text;
  int WindowsVirtualKeyCode = 0;
};

// DevTools modifier bits.
inline constexpr int kModAlt = 1;
inline constexpr int kModControl = 2;
inline constexpr int kModMeta = 4;
inline constexpr int kModShift = 8;

struct KeyCombo {
  int modifiers = 0;
  KeyDef key;
  bool found = false;
};

// "ctrl+shift+t" -> modifier bits 10 and the key "t".
KeyCombo ParseKeyCombo(std::string_view combo);

// The name the Quillmont command API is sent ("up" -> "ArrowUp",
// "space" -> " "); names without an alias pass unchanged. Logs each step.
std::string translateKeyForQuillmont(const std::string& name);

// The name the DevTools key command is sent: a name of the key table stays as
// it is; the aliases the model also writes ("up", "ArrowUp", "space", " ",
// "enter", "esc", ...) become the key table's name for that key, so the
// DevTools path never loses a key to the command API's spelling.
std::string translateKeyForCDP(const std::string& name);

// The key table's entry for a name (exact match), or null.
const KeyDef* LookupKey(std::string_view name);

}  // namespace tolvex::operator_
