// The response writer of one request on a connection of the HTTP server
// (http_server.cpp), and the raw sends the server also answers with before a
// handler runs. Not for use outside src/platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/http.h"
#include "platform/http_internal.h"

namespace tolvex::http::internal {

using Millis = std::chrono::milliseconds;

enum class Sent { kAll, kFailed, kTimedOut };

// Writes every byte of the pieces, waiting no longer than `timeout` at a time
// for the client to take more.
Sent SendAll(int fd, Millis timeout, std::initializer_list<std::string_view> pieces);

// A plain-text answer with `status` (and `detail` after it) that closes the
// connection.
void WriteSimpleError(int fd, Millis timeout, int status, std::string_view detail = {});

// The response writer of one request on a connection: keeps back what the
// handler writes until kBufferBeforeCommit bytes, then commits the header
// (Content-Length when the handler ended first, chunked once it flushes) and
// sends from the handler's own buffer.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, Millis write_timeout, bool head, bool http10, bool keep_alive, RequestReader* inbuf,
             std::function<void()> on_hijack, CancelFunc cancel)
      : fd_(fd),
        write_timeout_(write_timeout),
        head_(head),
        http10_(http10),
        close_after_(!keep_alive),
        keep_alive_requested_(keep_alive && http10),
        inbuf_(inbuf),
        on_hijack_(std::move(on_hijack)),
        cancel_(std::move(cancel)) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  int64_t WriteWithin(std::string_view data, Millis wait) override;
  bool AwaitWritable() override;
  bool Flush() override;
  std::unique_ptr<HijackedConn> Hijack() override;

  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return written_; }

  bool hijacked() const { return hijacked_; }

  // Completes the response after the handler returned. True when the
  // connection may serve another request.
  bool Finish();

 private:
  int64_t DeclaredLength() const;
  void AppendFields(std::string* out) const;

  // Fixes the framing and builds the status line and header into head_text_.
  // final: the handler has returned and `body_size` is the whole body.
  void Commit(bool final, size_t body_size);

  // Sends what is pending and then `more` (committing the header first when
  // needed).
  bool Push(bool final, std::string_view more = {});

  // Sends the pieces within the write deadline; a client that takes nothing
  // for that long is cut off. False (and the writer broken) on failure.
  bool Send(std::initializer_list<std::string_view> pieces);

  // Ends the connection of a client that stopped taking bytes: the reads and
  // writes on it end, and the request's context is cancelled.
  void CutOff();

  int fd_;
  Millis write_timeout_;
  bool head_;
  bool http10_;
  bool close_after_;
  bool keep_alive_requested_;
  RequestReader* inbuf_;
  std::function<void()> on_hijack_;
  CancelFunc cancel_;

  Headers headers_;
  int status_ = 0;
  int64_t written_ = 0;
  int64_t content_length_ = -1;
  bool committed_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
  std::string pending_;
  std::string head_text_;
};

}  // namespace tolvex::http::internal
