// A streaming reader of multipart/form-data bodies. Bytes are fed in any
// chunking; values and file parts are collected, file parts in memory up to a
// shared budget and beyond it in anonymous temporary files. A body handed
// over whole is read in place: its file parts are ranges of it, not copies. Malformed input
// (no boundary, truncated parts, oversized headers, too many parts, values
// over their cap) ends in an error, never in unbounded memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace tolvex::filesystem {

// One file part of a form.
class FormFile {
 public:
  FormFile() = default;
  ~FormFile();
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  std::string filename;      // base name of the part's file name
  std::string content_type;  // the part's Content-Type ("" when none)
  http::Headers headers;
  // SHA-256 of the content (64 lower-case hexadecimal digits), computed while
  // it was read when the parser was asked to (MultipartParser::HashFile);
  // "" otherwise.
  std::string sha256;
  int64_t size() const { return size_; }
  bool on_disk() const { return spill_ != nullptr; }
  // Whether the content is a range of the body the form was read from.
  bool in_body() const { return body_ != nullptr; }
  // The whole content.
  Result<std::string> ReadAll() const;
  // The whole content, moved out when it is held in memory. A range of the
  // body takes the body's own buffer when no other part still shares it (the
  // bytes are moved to its front, nothing is allocated).
  Result<std::string> TakeAll();

 private:
  friend class MultipartParser;
  Error Append(std::string_view data, int64_t* memory_left);
  // Whether Append(n bytes) adds them to the memory buffer without moving it.
  bool AppendsInPlace(size_t n, int64_t memory_left) const {
    return !body_ && !spill_ && static_cast<int64_t>(n) <= memory_left && mem_.size() + n <= mem_.capacity();
  }
  std::string mem_;
  std::FILE* spill_ = nullptr;
  int64_t size_ = 0;
  // A range [offset_, offset_ + size_) of a body read in place.
  std::shared_ptr<std::string> body_;
  size_t offset_ = 0;
};

struct MultipartForm {
  std::multimap<std::string, std::string> values;
  std::multimap<std::string, std::shared_ptr<FormFile>> files;
  // First value of a field, "" when absent.
  std::string Value(const std::string& name) const;
  // First file of a field, null when absent.
  std::shared_ptr<FormFile> File(const std::string& name) const;
};

struct MultipartLimits {
  int64_t max_memory = 32 << 20;       // file bytes held in memory, all parts together
  int64_t max_value_bytes = 42 << 20;  // non-file values, all together
  size_t max_header_bytes = 16 << 10;  // headers of one part
  int max_parts = 1000;
};

// The boundary parameter of a multipart/form-data content type.
Result<std::string> MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits = {});
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;
  // The first file part of this field is hashed as its bytes are read (see
  // FormFile::sha256); past its first MiB on a thread of its own, beside
  // the reading.
  void HashFile(std::string field);
  // The body's size when known: the first file part (of the hashed field,
  // when one is hashed) reserves room for that much within the memory
  // budget, so it grows without copies.
  void ExpectBodySize(int64_t n) { size_hint_ = n; }
  // Reads a whole body in place: file parts become ranges of it (they cost no
  // memory of their own, so none goes to a temporary file).
  Result<MultipartForm> ParseWhole(std::shared_ptr<std::string> body);
  // Feeds the next bytes of the body; after an error every call fails.
  Error Feed(std::string_view chunk);
  // The end of the body: the form, or an error when it was cut short.
  Result<MultipartForm> Finish();

 private:
  enum class State { kPreamble, kHeaders, kBody, kAfterDelimiter, kDone, kFailed };
  Error Fail(std::string msg);
  Error Step(bool* progressed);
  Error StartPart(std::string_view header_block);
  Error EmitBody(std::string_view data);
  Error EndPart();

  std::string boundary_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::string_view view_;  // what Step reads: buf_, or a chunk read in place
  size_t pos_ = 0;
  bool fed_ = false;
  Error err_;
  MultipartForm form_;
  int parts_ = 0;
  int64_t memory_left_;
  int64_t value_left_;
  // The part being read.
  std::string part_name_;
  bool part_is_file_ = false;
  bool part_skip_ = false;
  std::string part_value_;
  std::shared_ptr<FormFile> part_file_;
  std::shared_ptr<std::string> whole_;  // the body being read in place
  std::string hash_field_;
  bool hashing_ = false;    // the part being read is hashed
  bool following_ = false;  // ... where its bytes lie (PartHasher::Follow)
  bool hash_done_ = false;  // the first file part of hash_field_ has been read
  class PartHasher;
  std::unique_ptr<PartHasher> hasher_;
  int64_t size_hint_ = 0;
  bool reserved_ = false;
};

// Reads a whole body with the content type's boundary; file parts are copied
// out of it.
Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                         MultipartLimits limits = {});
// Reads a whole body that the form takes over: file parts are ranges of it.
Result<MultipartForm> ParseMultipartFormInPlace(std::string_view content_type, std::string body,
                                                MultipartLimits limits = {});

}  // namespace tolvex::filesystem
