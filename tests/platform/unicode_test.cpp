/*
 * Runs the UTF-8 and code point helpers against fixed inputs, mostly through tables of input and
 * expected output that one loop walks, printing the input when a row fails. Malformed input gets
 * as much attention as well-formed text: decoding and case mapping turn a bad byte into U+FFFD,
 * while quoting, trimming, splitting and truncating keep the original byte or show it as an
 * escape. Bytes are spelled as hex escapes, so the expected results do not depend on the encoding
 * of the source.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::unicode {
namespace {

TEST(Unicode, CaseMappingPerCodePoint) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  // The invalid byte row is split into adjacent literals because a hex escape takes in as many hex
  // digits as follow: "\xFFB" would be read as one oversized escape, not as the byte FF and the
  // letter B.
  const Case cases[] = {
      {"HeLLo, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},  // ÀÉÎ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83", "\xCE\xA3\xCE\x91\xCE\xA3"},  // ΣΑΣ: no final sigma
      {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},                                                  // ß stays one letter
      {"\xC4\xB0", "i", "\xC4\xB0"},                                                         // İ -> i
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},                                                  // ǅ (title case)
      {"\xD0\x96\xD0\xB6", "\xD0\xB6\xD0\xB6", "\xD0\x96\xD0\x96"},                          // Жж
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b",
       "A\xEF\xBF\xBD"
       "B"},  // invalid byte
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t c;
    bool space, upper, letter, digit;
  };
  // Zero width characters (200B, FEFF) and the control 1C must not count as space. Title case 1C5
  // is a letter but not upper case, superscript two is not a digit, and 110000, one past the last
  // code point, belongs to no class.
  const Case cases[] = {
      {U' ', true, false, false, false},      {U'\t', true, false, false, false},
      {U'\v', true, false, false, false},     {0x85, true, false, false, false},
      {0xA0, true, false, false, false},      {0x1680, true, false, false, false},
      {0x2000, true, false, false, false},    {0x2028, true, false, false, false},
      {0x3000, true, false, false, false},    {0x200B, false, false, false, false},  // zero width space
      {0xFEFF, false, false, false, false},   {0x1C, false, false, false, false},
      {U'A', false, true, true, false},       {U'z', false, false, true, false},
      {0xC9, false, true, true, false},       {0x1C5, false, false, true, false},   // ǅ is Lt
      {0xAA, false, false, true, false},      {0x4E2D, false, false, true, false},  // ª, 中
      {U'7', false, false, false, true},      {0x663, false, false, false, true},   // Arabic-Indic 3
      {0xB2, false, false, false, false},     {U'_', false, false, false, false},   // ², _
      {0x110000, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSpace(c.c), c.space) << std::hex << uint32_t(c.c);
    EXPECT_EQ(IsUpper(c.c), c.upper) << std::hex << uint32_t(c.c);
    EXPECT_EQ(IsLetter(c.c), c.letter) << std::hex << uint32_t(c.c);
    EXPECT_EQ(IsDigit(c.c), c.digit) << std::hex << uint32_t(c.c);
  }
}

TEST(Unicode, QuoteAsStrconv) {
  struct Case {
    // A std::string, not a pointer, so that a row can carry a NUL byte by giving its length, as
    // the three-byte row does.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xFF|\xE2\x82", R"("\xff|\xe2\x82")"},
      {"\xC2\xA0\xC2\xAD\xE2\x80\xA8\xE2\x80\x8B", R"("\u00a0\u00ad\u2028\u200b")"},
      {"\xEE\x80\x80\xF3\xB0\x80\x80", R"("\ue000\U000f0000")"},  // private use
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_FALSE(IsPrint(0x3000));
  EXPECT_TRUE(IsPrint(0x301));  // combining mark
}

TEST(Unicode, TrimSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  \t hi there \n", "hi there"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // NBSP ... ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not space
      {"\xFF ", "\xFF"},
      {" \x80", "\x80"},
      {"   ", ""},
      {"", ""},
      {"a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;

  using V = std::vector<std::string>;
  // NBSP separates fields like a tab does, and a run of separators yields no empty field.
  EXPECT_EQ(Fields("  a bb\t\xC2\xA0"
                   "ccc\n"),
            (V{"a", "bb", "ccc"}));
  EXPECT_EQ(Fields("one"), (V{"one"}));
  EXPECT_EQ(Fields(" \xE3\x80\x80 "), V{});
  EXPECT_EQ(Fields("x\xFFy z"), (V{"x\xFFy", "z"}));
}

TEST(Unicode, DecodeAndAppendRune) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82";
  size_t i = 0;
  std::vector<char32_t> got;
  std::vector<size_t> ends;
  // Ends only if DecodeRune moves i forward on bad input too. Well-formed sequences take 1, 2, 3
  // and 4 bytes, giving the ends 1, 3, 6 and 10; FF, E2 and 82 then take one byte each, up to 13.
  while (i < s.size()) {
    got.push_back(DecodeRune(s, &i));
    ends.push_back(i);
  }
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(ends, (std::vector<size_t>{1, 3, 6, 10, 11, 12, 13}));

  std::string out;
  for (char32_t c : {char32_t(U'a'), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600)}) AppendRune(&out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  // A surrogate and a value past 10FFFF have no UTF-8 form, so each is written as U+FFFD.
  AppendRune(&out, 0xD800);
  AppendRune(&out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Surrogates and overlong forms are invalid.
  for (std::string bad : {"\xED\xA0\x80", "\xC0\x80", "\xE0\x80\xAF", "\xF4\x90\x80\x80"}) {
    size_t k = 0;
    EXPECT_EQ(DecodeRune(bad, &k), char32_t(0xFFFD));
    // One byte is consumed, not the length the lead byte announces, so decoding resumes at the
    // very next byte.
    EXPECT_EQ(k, 1u);
  }
}

TEST(Unicode, TruncateBytesKeepsSequencesWhole) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  // A cut inside a sequence moves back to its start: two bytes of "h\xC3\xA9llo" would split the
  // second letter, so only "h" is left, and three of the emoji's four bytes leave nothing.
  const Case cases[] = {
      {"h\xC3\xA9llo", 1, "h"},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"h\xC3\xA9llo", 100, "h\xC3\xA9llo"},
      {emoji + "x", 1, ""},
      {emoji + "x", 3, ""},
      {emoji + "x", 4, emoji},
      {emoji + "x", 0, ""},
      {"\xFF\xFF\xFF", 2, "\xFF\xFF"},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // stray continuation bytes are cut as bytes
      {"ab\xC3", 2, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateBytes(c.in, c.n), c.out) << c.in << " " << c.n;
}

}  // namespace
}  // namespace tolvex::unicode
