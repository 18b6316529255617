#include "filesystem/multipart.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "filesystem/header_values.h"
#include "platform/ids.h"

namespace tolvex::filesystem {

// ---- files --------------------------------------------------------------------------

FormFile::~FormFile() {
  if (spill_) std::fclose(spill_);
}

Error FormFile::Append(std::string_view data, int64_t* memory_left) {
  if (data.empty()) return Error();
  if (body_) {
    auto at = reinterpret_cast<uintptr_t>(data.data());
    auto base = reinterpret_cast<uintptr_t>(body_->data());
    bool inside = at >= base && at + data.size() <= base + body_->size();
    if (inside && (size_ == 0 || at == base + offset_ + static_cast<size_t>(size_))) {
      if (size_ == 0) offset_ = at - base;
      size_ += static_cast<int64_t>(data.size());
      return Error();
    }
    // Not the range's continuation: the part is copied from here on.
    std::shared_ptr<std::string> body = std::move(body_);
    body_.reset();
    std::string_view held(body->data() + offset_, static_cast<size_t>(size_));
    size_ = 0;
    if (auto err = Append(held, memory_left)) return err;
    return Append(data, memory_left);
  }
  if (!spill_ && static_cast<int64_t>(data.size()) <= *memory_left) {
    mem_.append(data);
    *memory_left -= static_cast<int64_t>(data.size());
    size_ += static_cast<int64_t>(data.size());
    return Error();
  }
  if (!spill_) {
    // Over the memory budget: this part goes to an anonymous temporary file
    // (removed by the system when closed).
    spill_ = std::tmpfile();
    if (!spill_) return Error::New("multipart: cannot create temporary file");
    if (!mem_.empty() && std::fwrite(mem_.data(), 1, mem_.size(), spill_) != mem_.size()) {
      return Error::New("multipart: cannot write temporary file");
    }
    *memory_left += static_cast<int64_t>(mem_.size());
    std::string().swap(mem_);
  }
  if (std::fwrite(data.data(), 1, data.size(), spill_) != data.size()) {
    return Error::New("multipart: cannot write temporary file");
  }
  size_ += static_cast<int64_t>(data.size());
  return Error();
}

Result<std::string> FormFile::TakeAll() {
  if (body_) {
    std::string out;
    size_t n = static_cast<size_t>(size_);
    if (body_.use_count() == 1) {
      // The only user of the body: its buffer becomes the content.
      out = std::move(*body_);
      if (offset_ > 0) std::memmove(out.data(), out.data() + offset_, n);
      out.resize(n);
    } else {
      out.assign(body_->data() + offset_, n);
    }
    body_.reset();
    return out;
  }
  if (!spill_) {
    std::string out = std::move(mem_);
    mem_.clear();
    return out;
  }
  return ReadAll();
}

Result<std::string> FormFile::ReadAll() const {
  if (body_) return std::string(body_->data() + offset_, static_cast<size_t>(size_));
  if (!spill_) return mem_;
  std::string out(static_cast<size_t>(size_), '\0');
  if (std::fseek(spill_, 0, SEEK_SET) != 0 || std::fread(out.data(), 1, out.size(), spill_) != out.size()) {
    return Error::New("cannot read temporary file");
  }
  return out;
}

std::string MultipartForm::Value(const std::string& name) const {
  auto it = values.lower_bound(name);  // the first one sent
  return it == values.end() || it->first != name ? "" : it->second;
}

std::shared_ptr<FormFile> MultipartForm::File(const std::string& name) const {
  auto it = files.lower_bound(name);
  return it == files.end() || it->first != name ? nullptr : it->second;
}

using detail::BaseName;
using detail::ParseMediaType;
using detail::Trim;

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!ParseMediaType(content_type, &type, &params)) return Error::New("mime: invalid media parameter");
  if (type.rfind("multipart/", 0) != 0) return Error::New("request Content-Type isn't multipart/form-data");
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) return Error::New("no multipart boundary param in Content-Type");
  if (it->second.size() > 70) return Error::New("multipart: boundary is too long");
  return it->second;
}

// ---- the parser ---------------------------------------------------------------------------

// SHA-256 of one file part, computed beside the reading. Two ways in:
// - Follow: the part's bytes stay where the parser put them (a buffer
//   reserved for the whole part, which does not move while it fills), and
//   the hashing thread reads them there, trailing the reader.
// - Update: the bytes are copied into blocks of 1 MiB handed to the
//   thread (at most a few wait, then the reader waits); blocks are reused.
// The thread starts with the first MiB; smaller parts are hashed in
// HexDigest. A part may start followed and go on copied (StopFollowing),
// never the other way round.
class MultipartParser::PartHasher {
 public:
  ~PartHasher() { Join(); }

  // The followed buffer now holds n bytes from base.
  void Follow(const char* base, size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    base_ = base;
    published_ = n;
    if (!worker_.joinable() && n >= kBlock) Start();
    cv_.notify_all();
  }

  // The followed buffer is about to move or go: returns once nothing in it
  // is read any more.
  void StopFollowing() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!base_) return;
    if (!worker_.joinable()) {  // a small part: hashed here
      hasher_.Update(std::string_view(base_ + hashed_, published_ - hashed_));
      hashed_ = published_;
    }
    cv_.wait(lk, [&] { return hashed_ == published_; });
    base_ = nullptr;
  }

  void Update(std::string_view data) {
    while (!data.empty()) {
      if (block_.capacity() < kBlock) block_.reserve(kBlock);
      size_t n = std::min(data.size(), kBlock - block_.size());
      block_.append(data.data(), n);
      data.remove_prefix(n);
      if (block_.size() == kBlock) Hand();
    }
  }

  std::string HexDigest() {
    StopFollowing();
    if (worker_.joinable()) {
      if (!block_.empty()) Hand();
      Join();
    }
    hasher_.Update(block_);
    block_.clear();
    return hasher_.HexDigest();
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  static constexpr size_t kSlice = size_t{256} << 10;  // followed bytes hashed per turn
  static constexpr size_t kWaiting = 4;

  void Start() {
    done_ = false;
    worker_ = std::thread([this] { Run(); });
  }

  // The full block goes to the hashing thread; an emptied one takes its place.
  void Hand() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!worker_.joinable()) Start();
    cv_.wait(lk, [&] { return queue_.size() < kWaiting; });
    queue_.push_back(std::move(block_));
    block_ = std::string();
    if (!spare_.empty()) {
      block_ = std::move(spare_.back());
      spare_.pop_back();
    }
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || hashed_ < published_ || !queue_.empty(); });
      if (hashed_ < published_) {
        // Followed bytes come first: blocks are only handed over once
        // following has stopped, which waits for these.
        size_t from = hashed_;
        size_t to = std::min(published_, from + kSlice);
        const char* base = base_;
        lk.unlock();
        hasher_.Update(std::string_view(base + from, to - from));
        lk.lock();
        hashed_ = to;
        cv_.notify_all();
        continue;
      }
      if (queue_.empty()) return;  // done, and everything handed over is hashed
      std::string b = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      lk.unlock();
      hasher_.Update(b);
      b.clear();
      lk.lock();
      spare_.push_back(std::move(b));
    }
  }

  void Join() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  ids::Sha256Hasher hasher_;  // the thread's while it runs
  std::string block_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  const char* base_ = nullptr;  // the followed buffer, while followed
  size_t published_ = 0;        // bytes of it ready to hash
  size_t hashed_ = 0;           // bytes of it hashed
  bool done_ = false;
  std::thread worker_;
};

MultipartParser::~MultipartParser() = default;

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : boundary_(std::move(boundary)),
      dash_boundary_("--" + boundary_),
      delimiter_("\r\n--" + boundary_),
      limits_(limits),
      memory_left_(limits.max_memory),
      value_left_(limits.max_value_bytes) {}

void MultipartParser::HashFile(std::string field) {
  hash_field_ = std::move(field);
  if (!hasher_) hasher_ = std::make_unique<PartHasher>();
}

Error MultipartParser::Fail(std::string msg) {
  state_ = State::kFailed;
  if (following_) hasher_->StopFollowing();  // before the part's buffer goes
  following_ = false;
  hashing_ = false;
  err_ = Error::New(std::move(msg));
  form_ = MultipartForm();
  part_file_.reset();
  buf_.clear();
  view_ = std::string_view();
  pos_ = 0;
  return err_;
}

Error MultipartParser::Feed(std::string_view chunk) {
  if (state_ == State::kFailed) return err_;
  if (state_ == State::kDone) return Error();  // the epilogue is ignored
  auto run = [&]() -> Error {
    bool progressed = true;
    while (progressed && state_ != State::kFailed && state_ != State::kDone) {
      progressed = false;
      if (auto err = Step(&progressed)) return err;
    }
    return Error();
  };
  bool first = !fed_;
  fed_ = true;
  if (pos_ >= buf_.size() && (state_ != State::kPreamble || first)) {
    // Nothing pending: read the chunk where it is and keep only its
    // unconsumed tail (large parts are not copied through the buffer). One
    // consumed byte stays with the tail: the preamble asks whether a
    // boundary begins a line.
    buf_.clear();
    pos_ = 0;
    view_ = chunk;
    Error err = run();
    if (!err && state_ != State::kDone && state_ != State::kFailed) {
      size_t from = pos_ > 0 ? pos_ - 1 : 0;
      buf_.assign(view_.substr(from));
      pos_ = pos_ - from;
    } else {
      pos_ = 0;
    }
    view_ = buf_;
    if (err) return err;
    if (state_ == State::kDone) buf_.clear();
    return Error();
  }
  buf_.append(chunk);
  view_ = buf_;
  if (auto err = run()) return err;
  if (state_ == State::kDone) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 1 && (pos_ >= (1u << 16) || pos_ * 2 >= buf_.size())) {
    // One consumed byte stays: the preamble asks whether a boundary begins a line.
    buf_.erase(0, pos_ - 1);
    pos_ = 1;
  }
  view_ = buf_;
  return Error();
}

Error MultipartParser::Step(bool* progressed) {
  std::string_view b = view_;
  b.remove_prefix(pos_);
  switch (state_) {
    case State::kPreamble: {
      // A boundary line: "--boundary" at the start of the body or of a line,
      // then optional blanks and CRLF (or "--" for an empty form).
      size_t from = 0;
      while (true) {
        size_t at = b.find(dash_boundary_, from);
        if (at == std::string_view::npos) {
          // Keep only what could still begin a boundary.
          size_t keep = dash_boundary_.size() + 1;
          if (b.size() > keep) {
            pos_ += b.size() - keep;
            *progressed = true;
          }
          return Error();
        }
        bool line_start = (pos_ + at == 0) || view_[pos_ + at - 1] == '\n';
        std::string_view after = b.substr(at + dash_boundary_.size());
        if (line_start) {
          if (after.size() < 2) return Error();  // need more
          if (after.substr(0, 2) == "--") {
            state_ = State::kDone;
            return Error();
          }
          size_t i = 0;
          while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
          if (i >= after.size()) return Error();  // need more
          if (after.substr(i, 2) == "\r\n") {
            pos_ += at + dash_boundary_.size() + i + 2;
            state_ = State::kHeaders;
            *progressed = true;
            return Error();
          }
          if (after.size() - i < 2) return Error();  // need more
        }
        from = at + 1;
      }
    }
    case State::kHeaders: {
      if (b.size() >= 2 && b.substr(0, 2) == "\r\n") {
        pos_ += 2;
        *progressed = true;
        return StartPart("");
      }
      size_t end = b.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (b.size() > limits_.max_header_bytes) return Fail("multipart: message too large");
        return Error();
      }
      if (end > limits_.max_header_bytes) return Fail("multipart: message too large");
      std::string block(b.substr(0, end));
      pos_ += end + 4;
      *progressed = true;
      return StartPart(block);
    }
    case State::kBody: {
      size_t at = b.find(delimiter_);
      if (at == std::string_view::npos) {
        size_t keep = delimiter_.size() - 1;
        if (b.size() > keep) {
          size_t n = b.size() - keep;
          if (auto err = EmitBody(b.substr(0, n))) return err;
          pos_ += n;
          *progressed = true;
        }
        return Error();
      }
      if (auto err = EmitBody(b.substr(0, at))) return err;
      pos_ += at + delimiter_.size();
      state_ = State::kAfterDelimiter;
      *progressed = true;
      return Error();
    }
    case State::kAfterDelimiter: {
      if (b.empty()) return Error();
      char c = b[0];
      if (c == '-') {
        if (b.size() < 2) return Error();
        if (b[1] == '-') {
          if (auto err = EndPart()) return err;
          state_ = State::kDone;
          *progressed = true;
          return Error();
        }
      } else if (c == ' ' || c == '\t' || c == '\r') {
        size_t i = 0;
        while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
        if (b.size() - i < 2) {
          if (i > 64) return Fail("multipart: malformed boundary line");
          return Error();
        }
        if (b.substr(i, 2) == "\r\n") {
          if (auto err = EndPart()) return err;
          pos_ += i + 2;
          state_ = State::kHeaders;
          *progressed = true;
          return Error();
        }
      }
      // Not a boundary after all: the delimiter's bytes are content (read
      // where they are when still in view, so a part read in place stays
      // one range).
      std::string_view delim = delimiter_;
      if (pos_ >= delimiter_.size() && view_.substr(pos_ - delimiter_.size(), delimiter_.size()) == delimiter_) {
        delim = view_.substr(pos_ - delimiter_.size(), delimiter_.size());
      }
      if (auto err = EmitBody(delim)) return err;
      state_ = State::kBody;
      *progressed = true;
      return Error();
    }
    case State::kDone:
    case State::kFailed:
      return Error();
  }
  return Error();
}

Error MultipartParser::StartPart(std::string_view header_block) {
  if (++parts_ > limits_.max_parts) return Fail("multipart: message too large");
  http::Headers headers;
  std::string last;
  size_t start = 0;
  while (start < header_block.size()) {
    size_t end = header_block.find("\r\n", start);
    if (end == std::string_view::npos) end = header_block.size();
    std::string_view line = header_block.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !last.empty()) {
      auto vals = headers.Values(last);
      std::string v = vals.empty() ? "" : vals.back();
      v += " " + std::string(Trim(line));
      headers.Set(last, v);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("malformed MIME header line: " + std::string(line.substr(0, 100)));
    }
    last = std::string(Trim(line.substr(0, colon)));
    headers.Add(last, std::string(Trim(line.substr(colon + 1))));
  }

  part_name_.clear();
  part_value_.clear();
  part_file_.reset();
  part_is_file_ = false;
  part_skip_ = false;
  std::string disp_type;
  std::map<std::string, std::string> params;
  std::string disp = headers.Get("Content-Disposition");
  if (!disp.empty() && ParseMediaType(disp, &disp_type, &params) && disp_type == "form-data") {
    part_name_ = params["name"];
  }
  if (part_name_.empty()) {
    part_skip_ = true;  // parts without a form name are read past
  } else if (auto fn = params.find("filename"); fn != params.end() && !fn->second.empty()) {
    part_is_file_ = true;
    part_file_ = std::make_shared<FormFile>();
    part_file_->filename = BaseName(fn->second);
    part_file_->content_type = headers.Get("Content-Type");
    part_file_->headers = headers;
    part_file_->body_ = whole_;
    if (hasher_ && !hash_done_ && part_name_ == hash_field_) hashing_ = true;
    if (!reserved_ && size_hint_ > 0 && !whole_ && (hash_field_.empty() || part_name_ == hash_field_)) {
      reserved_ = true;
      part_file_->mem_.reserve(static_cast<size_t>(std::min(size_hint_, memory_left_)));
      // The reserved buffer does not move while the part fits: the hash
      // reads the bytes there.
      following_ = hashing_;
    }
  }
  state_ = State::kBody;
  return Error();
}

Error MultipartParser::EmitBody(std::string_view data) {
  if (part_skip_ || data.empty()) return Error();
  if (part_is_file_) {
    if (following_ && !part_file_->AppendsInPlace(data.size(), memory_left_)) {
      // The buffer would move (or the part go to a file): the hash takes
      // copies from here on.
      hasher_->StopFollowing();
      following_ = false;
    }
    if (hashing_ && !following_) hasher_->Update(data);
    if (auto err = part_file_->Append(data, &memory_left_)) return Fail(err.message());
    if (following_) hasher_->Follow(part_file_->mem_.data(), part_file_->mem_.size());
    return Error();
  }
  value_left_ -= static_cast<int64_t>(data.size());
  if (value_left_ < 0) return Fail("multipart: message too large");
  part_value_.append(data);
  return Error();
}

Error MultipartParser::EndPart() {
  if (!part_skip_) {
    if (part_is_file_) {
      if (hashing_) {
        part_file_->sha256 = hasher_->HexDigest();
        hashing_ = false;
        following_ = false;
        hash_done_ = true;
      }
      if (part_file_->size_ == 0) part_file_->body_.reset();  // nothing of the body to keep
      form_.files.emplace(part_name_, std::move(part_file_));
    } else {
      form_.values.emplace(part_name_, std::move(part_value_));
    }
  }
  part_file_.reset();
  part_value_.clear();
  part_skip_ = false;
  part_is_file_ = false;
  return Error();
}

Result<MultipartForm> MultipartParser::Finish() {
  if (state_ == State::kFailed) return err_;
  if (state_ == State::kDone) {
    state_ = State::kFailed;
    err_ = Error::New("multipart: form already read");
    return std::move(form_);
  }
  if (state_ == State::kPreamble) return Fail("multipart: NextPart: EOF");
  return Fail("multipart: NextPart: unexpected EOF");
}

Result<MultipartForm> MultipartParser::ParseWhole(std::shared_ptr<std::string> body) {
  whole_ = std::move(body);
  Error err = Feed(*whole_);
  whole_.reset();  // the parts read in place hold it now
  if (err) return err;
  return Finish();
}

Result<MultipartForm> ParseMultipartFormInPlace(std::string_view content_type, std::string body,
                                                MultipartLimits limits) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary.ok()) return boundary.error();
  MultipartParser p(*boundary, limits);
  return p.ParseWhole(std::make_shared<std::string>(std::move(body)));
}

Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body, MultipartLimits limits) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary.ok()) return boundary.error();
  MultipartParser p(*boundary, limits);
  // The whole body at once: it is read in place.
  if (auto err = p.Feed(body)) return err;
  return p.Finish();
}

}  // namespace tolvex::filesystem
