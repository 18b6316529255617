/*
 * Cuts a long text into chunks that overlap, so that a thought cut at a border is still found in
 * the next chunk. ChunkText gathers whole paragraphs in a buffer until the next one would make it
 * too long; a paragraph longer than the limit is gathered by sentences instead. Each time a buffer
 * is closed, its tail opens the next one. Lengths count bytes, and positions are added up from the
 * lengths of the pieces rather than looked up in the text.
 */
#include "memory/extract.h"
#include "platform/unicode.h"

namespace tolvex::memory {

namespace {

std::string Trim(std::string_view s) { return unicode::TrimSpace(s); }

std::string NormalizeChunkWhitespace(std::string s) {
  // Repeatedly replacing every run of three LF by two leaves every run of
  // three or more as two.
  if (s.find("\n\n\n") != std::string::npos) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      size_t nl = s.find('\n', i);
      if (nl == std::string::npos) nl = s.size();
      out.append(s, i, nl - i);
      if (nl >= s.size()) break;
      size_t j = nl;
      while (j < s.size() && s[j] == '\n') ++j;
      // Five line breaks in a row become two, while a single one stays single.
      out.append(std::min<size_t>(j - nl, 2), '\n');
      i = j;
    }
    s = std::move(out);
  }
  return Trim(s);
}

// The pieces are views into `s`, so its text must outlive them. There is at least one piece, and
// neighbouring separators give empty ones. `sep` must not be empty, or the loop would consume
// nothing and never end.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + sep.size());
  }
  return out;
}

}  // namespace

std::vector<std::string> DocumentChunker::SplitIntoParagraphs(std::string_view text) {
  // Declared outside the branch because `text` and the pieces below may point into it.
  std::string t;
  if (text.find('\r') != std::string_view::npos) {
    t.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        // The LF that follows is copied in the next round, so CRLF gives one line break and a lone
        // CR becomes LF: "a\r\nb\rc" turns into "a\nb\nc".
        if (i + 1 < text.size() && text[i + 1] == '\n') continue;
        t += '\n';
      } else {
        t += text[i];
      }
    }
    text = t;
  }
  auto pieces = Split(text, "\n\n");
  std::vector<std::string> out;
  // A text over 1000 bytes without a blank line is cut at single line breaks. When that gives no
  // more than one line, the normal way below takes over.
  if (pieces.size() == 1 && pieces[0].size() > 1000) {
    for (auto line : Split(pieces[0], "\n")) {
      std::string l = Trim(line);
      if (!l.empty()) out.push_back(std::move(l));
    }
    if (out.size() > 1) return out;
    out.clear();
  }
  for (auto p : pieces) {
    std::string q = Trim(p);
    if (!q.empty()) out.push_back(std::move(q));
  }
  return out;
}

std::vector<std::string> DocumentChunker::SplitIntoSentences(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < p.size()) {
    size_t start = i;
    char32_t c = unicode::DecodeRune(p, &i);
    cur.append(p.substr(start, i - start));
    if (c != '.' && c != '!' && c != '?') continue;
    if (i >= p.size()) {
      out.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    // Looks ahead with copies of the index, so nothing is consumed unless a sentence ends here.
    // White space must be followed by an upper-case letter: "Version 1.5 is out. It works" is cut
    // only after "out.".
    size_t j = i;
    char32_t next = unicode::DecodeRune(p, &j);
    if (unicode::IsSpace(next) && j < p.size()) {
      size_t k = j;
      char32_t after = unicode::DecodeRune(p, &k);
      if (unicode::IsUpper(after)) {
        out.push_back(Trim(cur));
        cur.clear();
        i = j;  // the white space is skipped
        continue;
      }
    }
    if (next == '"' || next == '\'' || next == ')') {
      out.push_back(Trim(cur));
      cur.clear();
    }
  }
  std::string rest = Trim(cur);
  if (!rest.empty()) out.push_back(std::move(rest));
  return out;
}

// Takes the last `overlap_` bytes and drops a leading broken word when a blank lies in their first
// half. With an overlap of 12, "the quick brown fox" gives "ck brown fox", then "brown fox". A
// shorter text comes back whole.
std::string DocumentChunker::GetOverlapText(std::string_view text) const {
  size_t n = static_cast<size_t>(overlap_ > 0 ? overlap_ : 0);
  if (text.size() <= n) return std::string(text);
  std::string_view tail = text.substr(text.size() - n);
  size_t i = tail.find(' ');
  if (i != std::string_view::npos && i > 0 && i < n / 2) tail.remove_prefix(i + 1);
  return Trim(tail);
}

std::vector<Chunk> DocumentChunker::ChunkText(std::string_view text) const {
  std::vector<Chunk> chunks;
  std::string t = Trim(text);
  if (t.empty()) return chunks;
  // Negative settings count as 0 before the cast, which would otherwise make them huge.
  const size_t size = static_cast<size_t>(size_ > 0 ? size_ : 0);
  const size_t min = static_cast<size_t>(min_ > 0 ? min_ : 0);
  // A text that fits is one chunk, even when it is shorter than the minimum.
  if (t.size() <= size) {
    chunks.push_back({t, 0, 0, static_cast<int64_t>(t.size())});
    return chunks;
  }
  auto emit = [&](std::string content, int64_t s, int64_t e) {
    // The index is the number of chunks so far, so indexes stay without gaps when a short buffer
    // is not emitted.
    chunks.push_back({std::move(content), static_cast<int64_t>(chunks.size()), s, e});
  };
  // Closes a buffer: emits it when long enough and leaves the overlap tail
  // (followed by `sep`) in it; returns the tail's length.
  auto close = [&](std::string& buffer, int64_t s, int64_t e, std::string_view sep) -> int64_t {
    std::string trimmed = Trim(buffer);
    if (trimmed.size() >= min) emit(trimmed, s, e);
    buffer.clear();
    std::string tail = GetOverlapText(trimmed);
    if (!tail.empty()) {
      buffer = tail;
      buffer += sep;
    }
    return static_cast<int64_t>(tail.size());
  };

  auto split_large = [&](const std::string& q, int64_t p0) {
    std::string buffer;
    int64_t s = p0, b = p0;
    for (const auto& raw : SplitIntoSentences(q)) {
      std::string sentence = Trim(raw);
      // With a limit of 100, a buffer of 60 and a sentence of 40 make 101 with the blank, so the
      // buffer is closed first. A single sentence over the limit is not cut further.
      if (!buffer.empty() && buffer.size() + sentence.size() + 1 > size) {
        int64_t tl = close(buffer, s, b, " ");
        // The new buffer begins with the tail, so its start moves back by the tail's length.
        s = b - tl;
      }
      if (!buffer.empty()) buffer += ' ';
      buffer += sentence;
      b += static_cast<int64_t>(sentence.size()) + 1;
    }
    if (buffer.size() >= min) emit(Trim(buffer), s, b);
  };

  std::string buffer;
  int64_t s = 0, p = 0;
  for (const auto& q : SplitIntoParagraphs(t)) {
    if (!buffer.empty() && buffer.size() + q.size() + 1 > size) {
      int64_t tl = close(buffer, s, p, "\n\n");
      s = p - tl;
    }
    if (q.size() > size) {
      // What was gathered before a large paragraph goes out first, which keeps the chunks in text
      // order.
      if (buffer.size() >= min) {
        emit(Trim(buffer), s, p);
        buffer.clear();
      }
      split_large(q, p);
      s = p + static_cast<int64_t>(q.size());
    } else {
      if (!buffer.empty()) buffer += "\n\n";
      buffer += q;
    }
    p += static_cast<int64_t>(q.size()) + 2;
  }
  if (buffer.size() >= min) emit(Trim(buffer), s, p);
  // Needed after the joins: the overlap tail already ends in "\n\n" and the next paragraph adds
  // another, so four line breaks shrink to two here.
  for (auto& c : chunks) c.content = NormalizeChunkWhitespace(std::move(c.content));
  return chunks;
}

}  // namespace tolvex::memory
