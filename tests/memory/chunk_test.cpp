// Document chunking edge cases (size 1000, overlap 200, minimum 50 unless said).
#include <gtest/gtest.h>

#include "memory/extract.h"

namespace tolvex::memory {
namespace {

// Puts a blank at every fifth position (index 4, 9, 14), so the text offers word breaks but no
// sentence end. bytes must be at least 1, because back() on an empty string is undefined.
std::string Words(size_t bytes, char letter = 'w') {
  // "wwww wwww ..." of exactly `bytes` bytes, no sentence end.
  std::string s;
  while (s.size() < bytes) s += (s.size() % 5 == 4) ? ' ' : letter;
  // A size divisible by five ends on a blank: Words(30) has one at index 29. Trimming would cut
  // such a text to 29 bytes, so a letter takes its place.
  if (s.back() == ' ') s.back() = letter;
  return s;
}

TEST(Chunker, SmallTextsAndTheSingleChunkRule) {
  DocumentChunker c(1000, 200, 50);
  EXPECT_TRUE(c.ChunkText("").empty());
  EXPECT_TRUE(c.ChunkText(" \n\t ").empty());
  auto one = c.ChunkText("  " + Words(30) + "  ");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].content.size(), 30u);
  // The input has 34 bytes, so an end of 30 counts within the trimmed text.
  EXPECT_EQ(one[0].end_pos, 30);
  EXPECT_EQ(c.ChunkText(Words(1000)).size(), 1u);
  // A paragraph of 5000 bytes without a sentence end stays one chunk.
  auto big = c.ChunkText(Words(5000));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].content.size(), 5000u);
}

TEST(Chunker, TwoParagraphsWithOverlap) {
  DocumentChunker c(1000, 200, 50);
  std::string a = Words(600, 'a'), b = Words(600, 'b');
  auto ch = c.ChunkText(a + "\n\n" + b);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].content, a);
  EXPECT_EQ(ch[0].start_pos, 0);
  EXPECT_EQ(ch[0].end_pos, 602);
  std::string tail = c.GetOverlapText(a);
  EXPECT_LE(tail.size(), 200u);
  EXPECT_EQ(tail[0], 'a');                      // starts after a blank: a whole word
  EXPECT_EQ(ch[1].content, tail + "\n\n" + b);  // four LF reduced to two
  // Both paragraphs count with a two-byte separator, the last one too: 602 + 600 + 2 = 1204,
  // although the input has 1202 bytes.
  EXPECT_EQ(ch[1].end_pos, 1204);
  EXPECT_EQ(ch[1].index, 1);
}

TEST(Chunker, LinesOfOneBlockAndSentencePacking) {
  DocumentChunker c(1000, 200, 50);
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += Words(99) + "\n";
  auto ch = c.ChunkText(lines);
  ASSERT_GT(ch.size(), 1u);
  EXPECT_NE(ch[0].content.find("\n\n"), std::string::npos);  // lines packed like paragraphs
  std::string sentences;
  // Ten sentences of 47 bytes and twenty of 48 make 1430 bytes, over the size of 1000, so this one
  // paragraph has to be cut at sentence ends.
  for (int i = 0; i < 30; ++i) sentences += "This is sentence number " + std::to_string(i) + " of a long paragraph. ";
  auto sc = c.ChunkText(sentences);
  ASSERT_GT(sc.size(), 1u);
  for (const auto& x : sc) {
    EXPECT_LE(x.content.size(), 1000u);
    EXPECT_EQ(x.content.back(), '.');
  }
  // The overlap tail is followed by two blanks, which stay.
  EXPECT_NE(sc[1].content.find(".  This"), std::string::npos);
}

TEST(Chunker, Sentences) {
  EXPECT_EQ(DocumentChunker::SplitIntoSentences("Ask Dr. Smith. See e.g. the notes."),
            (std::vector<std::string>{"Ask Dr.", "Smith.", "See e.g. the notes."}));
  EXPECT_EQ(DocumentChunker::SplitIntoSentences("He said \"Stop.\" Then left."),
            (std::vector<std::string>{"He said \"Stop.", "\" Then left."}));
  EXPECT_EQ(DocumentChunker::SplitIntoSentences("Wait! Über alles? ja"),
            (std::vector<std::string>{"Wait!", "Über alles? ja"}));
}

TEST(Chunker, ShortRestIsDroppedAndALongOneKept) {
  DocumentChunker c(100, 10, 50);
  std::string p1 = Words(90, 'a');
  // 90 + 2 + 30 bytes exceed 100, so the b text starts a new chunk. With at most 10 bytes of
  // overlap and a separator it has 42, under the minimum of 50.
  auto dropped = c.ChunkText(p1 + "\n\n" + Words(30, 'b'));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].content, p1);
  auto kept = c.ChunkText(p1 + "\n\n" + Words(60, 'b'));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[1].content.find(Words(60, 'b')), std::string::npos);
}

}  // namespace
}  // namespace tolvex::memory
