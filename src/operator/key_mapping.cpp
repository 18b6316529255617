/*
 * Turns key names into DevTools key definitions, modifier bits or the names that two command paths
 * expect. ParseKeyCombo splits a combination, gathers its modifiers and resolves the last piece
 * through LookupKey or, for a single character, by computing the definition. The two translate
 * functions work on whole names instead, each with its own alias table, and pass unknown names
 * through unchanged. The tables are built on first use and not changed afterwards, so lookups need
 * no lock.
 */
#include "operator/key_mapping.h"

#include <cctype>
#include <map>
#include <vector>

#include "platform/log.h"
#include "platform/unicode.h"

namespace tolvex::operator_ {

namespace {

using KeyTable = std::map<std::string, KeyDef, std::less<>>;

// The one code fills both KeyCode and WindowsVirtualKeyCode, so the two cannot drift apart. Text
// stays empty for keys that type nothing, such as the arrows.
KeyDef K(std::string key, std::string code, int kc, std::string text = "") {
  return KeyDef{std::move(key), std::move(code), kc, std::move(text), kc};
}

const KeyTable& Keys() {
  // Allocated once and never freed, so the pointers that LookupKey hands out stay valid until the
  // process ends, even during static destruction.
  static const KeyTable* t = [] {
    auto* m = new KeyTable{
        {"Return", K("Enter", "Enter", 13, "\r")},
        {"Enter", K("Enter", "Enter", 13, "\r")},
        {"Tab", K("Tab", "Tab", 9, "\t")},
        {"Escape", K("Escape", "Escape", 27)},
        {"space", K(" ", "Space", 32, " ")},
        {"Space", K(" ", "Space", 32, " ")},
        {"BackSpace", K("Backspace", "Backspace", 8)},
        {"Backspace", K("Backspace", "Backspace", 8)},
        {"Delete", K("Delete", "Delete", 46)},
        {"Insert", K("Insert", "Insert", 45)},
        {"Up", K("ArrowUp", "ArrowUp", 38)},
        {"Down", K("ArrowDown", "ArrowDown", 40)},
        {"Left", K("ArrowLeft", "ArrowLeft", 37)},
        {"Right", K("ArrowRight", "ArrowRight", 39)},
        {"Home", K("Home", "Home", 36)},
        {"End", K("End", "End", 35)},
        {"Page_Up", K("PageUp", "PageUp", 33)},
        {"PageUp", K("PageUp", "PageUp", 33)},
        {"Page_Down", K("PageDown", "PageDown", 34)},
        {"PageDown", K("PageDown", "PageDown", 34)},
        {"Shift_L", K("Shift", "ShiftLeft", 16)},
        {"Shift_R", K("Shift", "ShiftRight", 16)},
        {"Control_L", K("Control", "ControlLeft", 17)},
        {"Control_R", K("Control", "ControlRight", 17)},
        {"Alt_L", K("Alt", "AltLeft", 18)},
        {"Alt_R", K("Alt", "AltRight", 18)},
        {"Meta_L", K("Meta", "MetaLeft", 91)},
        {"Meta_R", K("Meta", "MetaRight", 92)},
        {"Super_L", K("Meta", "MetaLeft", 91)},
    };
    // Function keys have consecutive codes: F1 gets 111 + 1 = 112 and F12 gets 123.
    for (int i = 1; i <= 12; ++i) {
      std::string n = "F" + std::to_string(i);
      (*m)[n] = K(n, n, 111 + i);
    }
    return m;
  }();
  return *t;
}

// Names must be entered here in lower case, because ParseKeyCombo lowers each piece before the
// lookup; "Ctrl" and "CTRL" both reach "ctrl".
const std::map<std::string, int, std::less<>>& Modifiers() {
  static const std::map<std::string, int, std::less<>> m = {
      {"alt", kModAlt},  {"ctrl", kModControl}, {"control", kModControl}, {"meta", kModMeta},
      {"cmd", kModMeta}, {"command", kModMeta}, {"super", kModMeta},      {"shift", kModShift},
  };
  return m;
}

// Matched with exact case, which is why several spellings of one key are listed side by side. A
// name absent from this table is sent on as it was written.
const std::map<std::string, std::string, std::less<>>& QuillmontAliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"up", "ArrowUp"},
      {"down", "ArrowDown"},
      {"left", "ArrowLeft"},
      {"right", "ArrowRight"},
      {"Return", "Enter"},
      {"return", "Enter"},
      {"enter", "Enter"},
      {"space", " "},
      {"Space", " "},
      {"BackSpace", "Backspace"},
      {"backspace", "Backspace"},
      {"escape", "Escape"},
      {"Esc", "Escape"},
      {"esc", "Escape"},
      {"delete", "Delete"},
      {"tab", "Tab"},
      {"page_up", "PageUp"},
      {"Page_Up", "PageUp"},
      {"pageup", "PageUp"},
      {"page_down", "PageDown"},
      {"Page_Down", "PageDown"},
      {"pagedown", "PageDown"},
      {"home", "Home"},
      {"end", "End"},
      {"insert", "Insert"},
      {"ctrl", "Control"},
      {"control", "Control"},
      {"Control", "Control"},
      {"alt", "Alt"},
      {"shift", "Shift"},
      {"super", "Meta"},
      {"Super", "Meta"},
      {"meta", "Meta"},
      {"cmd", "Meta"},
      {"command", "Meta"},
  };
  return m;
}

// Spellings of keys that the key table knows under another name.
const std::map<std::string, std::string, std::less<>>& CDPAliases() {
  // Each value must be a name in Keys(), since translateKeyForCDP returns it without checking
  // again. Modifiers named without a side go to the left key, so "shift" becomes "Shift_L".
  static const std::map<std::string, std::string, std::less<>> m = {
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"return", "Return"},
      {"enter", "Enter"},
      {" ", "space"},
      {"backspace", "BackSpace"},
      {"escape", "Escape"},
      {"Esc", "Escape"},
      {"esc", "Escape"},
      {"delete", "Delete"},
      {"Del", "Delete"},
      {"tab", "Tab"},
      {"page_up", "Page_Up"},
      {"pageup", "Page_Up"},
      {"page_down", "Page_Down"},
      {"pagedown", "Page_Down"},
      {"home", "Home"},
      {"end", "End"},
      {"insert", "Insert"},
      {"ctrl", "Control_L"},
      {"control", "Control_L"},
      {"Control", "Control_L"},
      {"alt", "Alt_L"},
      {"Alt", "Alt_L"},
      {"shift", "Shift_L"},
      {"Shift", "Shift_L"},
      {"super", "Super_L"},
      {"Super", "Super_L"},
      {"meta", "Meta_L"},
      {"Meta", "Meta_L"},
      {"cmd", "Meta_L"},
      {"command", "Meta_L"},
  };
  return m;
}

std::string Trim(std::string_view s) {
  // The casts to unsigned char matter: std::isspace is undefined for negative char values, which
  // UTF-8 bytes can be. For blank input b reaches e and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const KeyDef* LookupKey(std::string_view name) {
  auto it = Keys().find(name);
  return it == Keys().end() ? nullptr : &it->second;
}

// Each piece before the last can only add modifier bits, and the last one is the key.
// "ctrl+shift+t" gives the pieces "ctrl", "shift" and "t", so the bits are 2 | 8 = 10 and the key
// comes from the single-character branch below.
KeyCombo ParseKeyCombo(std::string_view combo) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = combo.find('+', start);
    if (plus == std::string_view::npos) {
      // The rest after the last "+" is pushed even when empty, so parts has at least one element
      // and parts.back() below is valid.
      parts.push_back(combo.substr(start));
      break;
    }
    parts.push_back(combo.substr(start, plus - start));
    start = plus + 1;
  }
  KeyCombo out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = Modifiers().find(Lower(Trim(parts[i])));
    // A piece that names no modifier adds no bits, and a repeated modifier changes nothing because
    // the bits are combined with OR.
    if (it != Modifiers().end()) out.modifiers |= it->second;
  }
  std::string last = Trim(parts.back());
  if (const KeyDef* k = LookupKey(last)) {
    out.key = *k;
    out.found = true;
    return out;
  }
  if (last.size() == 1) {
    unsigned char c = static_cast<unsigned char>(last[0]);
    if (c >= '0' && c <= '9') {
      // A digit's key code is its ASCII value: "5" gives "Digit5" and 53.
      out.key = KeyDef{last, "Digit" + last, c, last, c};
    } else {
      unsigned char up = static_cast<unsigned char>(std::toupper(c));
      // The code and key code use the upper-case letter while key and text keep the case as
      // written: "t" gives "KeyT" and 84 but still types "t".
      out.key = KeyDef{last, std::string("Key") + static_cast<char>(up), up, last, up};
    }
    out.found = true;
    return out;
  }
  // An unknown name is still returned as key and code, with no key code and no text; found = false
  // is how the caller tells it from a resolved key.
  out.key = KeyDef{last, last, 0, "", 0};
  out.found = false;
  return out;
}

std::string translateKeyForQuillmont(const std::string& name) {
  auto it = QuillmontAliases().find(name);
  if (it != QuillmontAliases().end()) {
    log::Printf("⌨️  Key translate: {} → {}", unicode::Quote(name), unicode::Quote(it->second));
    return it->second;
  }
  log::Printf("⌨️  Key passthrough (no translation): {}", unicode::Quote(name));
  return name;
}

std::string translateKeyForCDP(const std::string& name) {
  // Names the table already knows return at once without a log line. A combination such as
  // "ctrl+a" is not split here; it matches neither table and comes back unchanged.
  if (LookupKey(name)) return name;
  auto it = CDPAliases().find(name);
  if (it == CDPAliases().end()) return name;
  log::Printf("⌨️  Key translate: {} → {}", unicode::Quote(name), unicode::Quote(it->second));
  return it->second;
}

}  // namespace tolvex::operator_
