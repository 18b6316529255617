// Unicode helpers (ICU): case mapping code point by code point (no
// context-dependent or length-changing rules), and character classes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::unicode {

// Lower- or upper-cases ASCII and Unicode letters; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII blanks (\t \n \v \f \r, space), U+0085, U+00A0 and the Unicode
// spaces (White_Space property).
bool IsSpace(char32_t c);
bool IsUpper(char32_t c);
bool IsLetter(char32_t c);
bool IsDigit(char32_t c);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space.
bool IsPrint(char32_t c);
// A text quoted for messages: double quotes, \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// code points that are not printable.
std::string Quote(std::string_view s);
// Without leading and trailing spaces (IsSpace); the words between runs of
// spaces.
std::string TrimSpace(std::string_view s);
std::vector<std::string> Fields(std::string_view s);
// Decodes one code point at s[i], advancing i (U+FFFD for invalid bytes).
char32_t DecodeRune(std::string_view s, size_t* i);
void AppendRune(std::string* out, char32_t c);
// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string_view TruncateBytes(std::string_view s, size_t n);

}  // namespace tolvex::unicode
