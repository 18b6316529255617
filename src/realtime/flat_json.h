// A flat reading of one JSON object: its members as spans of the text, found
// in one pass without building a document. The voice relay reads its hot
// messages (audio in both directions) this way; anything the scanner is not
// sure about (escapes, non-ASCII text, deep nesting, invalid JSON) is left to
// the full parser, so a message reads the same either way.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tolvex::realtime {

// Length of the longest prefix of s made of printable ASCII other than '"'
// and '\\' (with `html` also other than '<', '>' and '&'): text that a JSON
// string holds as it is, and that the JSON writer leaves unescaped.
size_t PlainPrefix(std::string_view s, bool html);

class FlatObject {
 public:
  enum class Kind { kString, kNumber, kObject, kArray, kTrue, kFalse, kNull };
  struct Member {
    std::string_view key;
    Kind kind;
    // A string's contents without the quotes; any other value's whole text.
    std::string_view value;
  };

  // True when `text` is a valid JSON object of printable ASCII (and JSON
  // white space) without backslashes and nested at most 16 levels.
  bool Scan(std::string_view text);
  // The member's last occurrence (as the full parser keeps it); null if none.
  const Member* Find(std::string_view key) const;
  // A string member's contents; nullopt when absent or not a string.
  std::optional<std::string_view> String(std::string_view key) const;
  // A number member's value; nullopt when absent or not a number.
  std::optional<double> Number(std::string_view key) const;

 private:
  std::vector<Member> members_;
};

}  // namespace tolvex::realtime
