// Reading requests off a connection. The head is gathered whole before it is
// parsed, so it can be checked strictly (obsolete line folding, transfer
// codings, Host) before anything acts on it; fields are kept as plain
// strings, so a field of any size up to the head limit is accepted. No input
// makes this throw: every failure is a status for the connection loop to
// answer.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/core.h>

#include <cstring>

#include "platform/http.h"
#include "platform/http_internal.h"

namespace tolvex::http::internal {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// The read function as Beast's synchronous read stream.
struct FnStream {
  // Borrowed from Impl, which outlives the stream built for each request.
  RequestReader::ReadFn* read;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    // Only the first buffer with room is filled. A short read is enough, since Beast calls again
    // while the parser needs more.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      long r = (*read)(static_cast<char*>(b.data()), b.size());
      if (r > 0) return static_cast<size_t>(r);
      // A return of 0 is an orderly end and a negative one a failure. Next turns both into status
      // -1 when they cut a body short.
      ec = r == 0 ? beast::error_code(net::error::eof) : beast::error_code(net::error::connection_reset);
      return 0;
    }
    return 0;
  }

  // Beast's synchronous stream concept asks for this throwing form too; Next uses the one with an
  // error code.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Stores the request line, the header fields and the body in a RawRequest.
class Parser : public bhttp::basic_parser<true> {
 public:
  Parser(RawRequest* out, size_t max_body) : out_(out), max_body_(max_body) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    out_->method.assign(method.data(), method.size());
    out_->target.assign(target.data(), target.size());
    out_->version = version;
  }
  // The base class demands this override, though a request parser has no status line to report.
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    // Fields after the body must not join the list, since Next has already checked Host on it and
    // on_head has seen it.
    if (header_done_) return;  // trailers are read and dropped
    out_->fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    // A declared length over the limit is refused before any of the body is stored. A chunked body
    // declares none and is bounded in Append alone.
    if (length && *length > max_body_) {
      ec = bhttp::error::body_limit;
      return;
    }
    if (length) out_->body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // Both body callbacks end here, so one running total covers plain and chunked bodies. With a
  // limit of 10 and 8 received, a piece of 3 makes 11 and is refused whole: none of it is stored
  // or passed on.
  size_t Append(beast::string_view body, beast::error_code& ec) {
    if (received_ + body.size() > max_body_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    received_ += body.size();
    if (sink_) {
      sink_(std::string_view(body.data(), body.size()));
    } else {
      out_->body.append(body.data(), body.size());
    }
    // Beast takes the result as the number of bytes consumed, so a piece is taken entirely or not
    // at all.
    return body.size();
  }

 public:
  // From here on the body goes to the sink, what was read of it already
  // first.
  void SetSink(RequestReader::BodySink sink) {
    sink_ = std::move(sink);
    // Earlier bytes go first so that the sink sees the body in order. They are already in
    // received_, which is not reset, so the limit holds for the body as a whole.
    if (!out_->body.empty()) sink_(out_->body);
    std::string().swap(out_->body);  // its reservation too
  }

 private:
  RawRequest* out_;
  size_t max_body_;
  // Body bytes accepted so far, whether stored or given to the sink.
  size_t received_ = 0;
  RequestReader::BodySink sink_;
  bool header_done_ = false;
};

// Strips spaces and tabs only, the optional whitespace HTTP allows around a field value. The
// result points into the caller's memory.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a look over the raw head finds before it is parsed.
struct HeadScan {
  bool obs_fold = false;
  bool bad_te = false;  // a transfer coding other than one "chunked"
};

// Works on the raw lines because a folded line can no longer be told apart once the parser has
// joined it to its field.
HeadScan ScanHead(std::string_view head) {
  HeadScan s;
  // The request line is skipped; fields start behind its line end.
  size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return s;
  pos += 2;
  int te = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // A last line without its line end runs to the end of the head, and pos then lies past it,
    // which ends the loop.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      s.obs_fold = true;
      continue;
    }
    size_t colon = line.find(':');
    // A line without a colon is left for the parser to judge.
    if (colon == std::string_view::npos) continue;
    if (!beast::iequals(line.substr(0, colon), "transfer-encoding")) continue;
    ++te;
    // "Chunked" passes, as case is ignored. "gzip, chunked" does not, nor does a second
    // Transfer-Encoding line, even if both say "chunked".
    if (te > 1 || !beast::iequals(Trim(line.substr(colon + 1)), "chunked")) s.bad_te = true;
  }
  return s;
}

}  // namespace

struct RequestReader::Impl {
  ReadFn read;
  size_t max_header;
  size_t max_body;
  // Outlives a single request: bytes read past the end of one are the start of the next, or are
  // handed out by TakeBuffered.
  beast::flat_buffer buf;
  // Set by every failure. Where the next request would begin is then unknown, so Next refuses to
  // parse this connection again.
  bool broken = false;

  // Reads until the buffer holds a whole head. 0 when it does, else the status.
  int FillHead(size_t* head_len) {
    size_t scanned = 0;
    for (;;) {
      // Taken afresh on each turn, since prepare below may move the buffer's memory.
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      // The blank line may straddle two reads, so the search steps back three bytes: after 100
      // scanned bytes it resumes at 97.
      size_t from = scanned >= 3 ? scanned - 3 : 0;
      size_t eom = data.find("\r\n\r\n", from);
      if (eom != std::string_view::npos) {
        // The closing four bytes count towards the limit. With a limit of 100, a head ending at
        // eom 96 passes and one at 97 gets 431.
        if (eom + 4 > max_header) return 431;
        *head_len = eom + 4;
        return 0;
      }
      scanned = data.size();
      if (data.size() >= max_header) return 431;
      // The check above keeps the subtraction from wrapping. With a limit of 1000 and 990 bytes
      // held, at most 14 more are asked for.
      size_t want = std::min<size_t>(65536, max_header - data.size() + 4);
      auto space = buf.prepare(want);
      long r = read(static_cast<char*>(space.data()), space.size());
      if (r <= 0) return -1;  // gone, before or part-way through a head
      buf.commit(static_cast<size_t>(r));
    }
  }

  // The order matters: the raw head is complete and scanned before it is parsed, on_head sees only
  // a head that passed every check, and the body is read last.
  RawRequest Next(const std::function<void()>& on_continue,
                  const std::function<BodySink(const RawRequest& head)>& on_head) {
    RawRequest out;
    // Failures return a fresh record with just status and reason, so nothing half parsed gets out.
    auto fail = [&](int status, std::string reason = {}) {
      broken = true;
      RawRequest r;
      r.status = status;
      r.reason = std::move(reason);
      return r;
    };
    // The connection loop sends no answer for a negative status; it just ends the connection.
    if (broken) return fail(-1);

    size_t head_len = 0;
    if (int st = FillHead(&head_len)) return fail(st);
    HeadScan scan = ScanHead(std::string_view(static_cast<const char*>(buf.data().data()), head_len));
    if (scan.obs_fold) return fail(400);

    Parser parser(&out, max_body);
    parser.eager(true);
    // Beast's limit is 32 bits wide, hence the clamp. The four spare bytes leave the decision to
    // FillHead.
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header + 4, UINT32_MAX)));
    parser.body_limit(max_body);
    FnStream stream{&read};
    beast::error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    bool http11 = out.version >= 11;
    // Tested before the general error so that the client gets 501 and not 400. An unknown coding
    // leaves the body's end unknown, so HTTP/1.1 is refused even where the parser accepted the
    // head.
    if (scan.bad_te && (http11 || ec == bhttp::error::bad_transfer_encoding)) return fail(501);
    if (ec == bhttp::error::body_limit) return fail(413);
    if (ec) return fail(ec == bhttp::error::header_limit ? 431 : 400);
    if (out.version != 10 && out.version != 11) return fail(400);  // HTTP/0.9, 1.2 and the like

    if (http11) {
      int hosts = 0;
      // Counted rather than looked up, because a second Host could name another host. HTTP/1.0
      // requests may come without one.
      for (const auto& [name, value] : out.fields) {
        if (beast::iequals(name, "host")) ++hosts;
      }
      if (hosts == 0) return fail(400, "missing required Host header");
      if (hosts > 1) return fail(400, "too many Host headers");
    }
    if (on_head) {
      // An empty sink leaves the body to be collected in out.body.
      if (BodySink sink = on_head(out)) parser.SetSink(std::move(sink));
    }

    if (!parser.is_done()) {
      // Such a client holds its body back until told to go on, so this must come before the read
      // below or both sides would wait. A request without a body skips it.
      if (http11 && on_continue) {
        for (const auto& [name, value] : out.fields) {
          if (beast::iequals(name, "expect") && beast::iequals(Trim(value), "100-continue")) {
            on_continue();
            break;
          }
        }
      }
      bhttp::read(stream, buf, parser, ec);
      if (ec == bhttp::error::body_limit) return fail(413);
      // The client went away in the middle of the body. A read that ran out of time also ends
      // here, and ServeRequests turns that -1 into 408.
      if (ec == net::error::eof || ec == net::error::connection_reset || ec == bhttp::error::partial_message ||
          ec == bhttp::error::end_of_stream) {
        return fail(-1);
      }
      if (ec) return fail(400);
    }
    out.keep_alive = parser.keep_alive();
    return out;
  }
};

RequestReader::RequestReader(ReadFn read, size_t max_header_bytes, size_t max_body_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->read = std::move(read);
  impl_->max_header = max_header_bytes;
  impl_->max_body = max_body_bytes;
}

RequestReader::~RequestReader() = default;

RawRequest RequestReader::Next(const std::function<void()>& on_continue,
                               const std::function<BodySink(const RawRequest& head)>& on_head) {
  try {
    // Exceptions from the callbacks and the body sink are caught here too, not just the parser's.
    return impl_->Next(on_continue, on_head);
  } catch (...) {
    // Out of memory or a parser fault: this connection cannot go on.
    impl_->broken = true;
    RawRequest r;
    r.status = 400;
    return r;
  }
}

// ServeRequests asks this before each request, to start its clock at once when part of the request
// is already here.
bool RequestReader::Buffered() const { return impl_->buf.size() > 0; }

// Copies before it consumes; afterwards Buffered is false and the bytes belong to the caller.
std::string RequestReader::TakeBuffered() {
  std::string rest = beast::buffers_to_string(impl_->buf.data());
  impl_->buf.consume(impl_->buf.size());
  return rest;
}

// The reason appears in both the status line and the body. No Content-Length is sent: the body
// ends when the connection closes.
std::string RequestErrorResponse(int status, std::string_view reason) {
  constexpr std::string_view kHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (status == 501) {
    return fmt::format("HTTP/1.1 501 {}{}Unsupported transfer encoding", StatusText(501), kHeaders);
  }
  std::string text = fmt::format("{} {}", status, StatusText(status));
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return fmt::format("HTTP/1.1 {}{}{}", text, kHeaders, text);
}

}  // namespace tolvex::http::internal
