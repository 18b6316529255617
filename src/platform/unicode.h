// Unicode helpers (ICU): per-code-point case mapping as Go's strings package
// does it, and character classes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::unicode {

std::string ToLower(std::string_view s);  // strings.ToLower
std::string ToUpper(std::string_view s);  // strings.ToUpper
bool IsSpace(char32_t c);                 // unicode.IsSpace
bool IsUpper(char32_t c);
bool IsLetter(char32_t c);
bool IsDigit(char32_t c);
// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t c);
// strconv.Quote, the "%q" of a text: double quotes, \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// code points that are not printable.
std::string Quote(std::string_view s);
// strings.TrimSpace / strings.Fields
std::string TrimSpace(std::string_view s);
std::vector<std::string> Fields(std::string_view s);
// Decodes one code point at s[i], advancing i (U+FFFD for invalid bytes).
char32_t DecodeRune(std::string_view s, size_t* i);
void AppendRune(std::string* out, char32_t c);
// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string_view TruncateBytes(std::string_view s, size_t n);

}  // namespace tolvex::unicode
