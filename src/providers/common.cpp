/*
 * Helpers for provider clients: a POST that hands back the response body still open for streaming,
 * the display size for a computer tool, and small text and environment functions. PostStreaming
 * reports failures as Result errors worded with the caller's ErrorNames. The display functions
 * read the configuration only when the entry sets no value itself.
 */
#include "providers/common.h"

#include <fmt/core.h>

#include <cstdlib>

#include "config/config.h"
#include "platform/http_client.h"

namespace tolvex::providers {

Result<stream::RawStream> PostStreaming(const Context& ctx, const std::string& url, http::Headers headers,
                                        std::string body, const ErrorNames& names,
                                        const std::function<void(const http::ClientResponse&)>& on_ok,
                                        const std::function<void(int status, const std::string& body)>& on_error_body) {
  // rfind with position 0 tests the prefix only. The match is case-sensitive, and a refused URL
  // never reaches the network.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return Error::Wrap("error creating request", Error::New("unsupported protocol scheme in URL"));
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = std::chrono::milliseconds(0);  // a streamed answer may run for minutes

  auto resp = http::Do(ctx, std::move(req));
  if (!resp.ok()) return Error::Wrap(names.calling, resp.error());

  if (resp->status != 200) {
    std::string text;
    if (resp->body) {
      auto all = resp->ReadAll();
      // If reading the body fails, text stays empty and the error still reports the status.
      if (all.ok()) text = std::move(*all);
      resp->body->Close();
    }
    if (on_error_body) on_error_body(resp->status, text);
    return Error::New(fmt::format("{}: {} - {}", names.api, resp->status, text));
  }
  // The callback runs while the response still owns its body; the next line moves the body out to
  // the caller.
  if (on_ok) on_ok(*resp);
  return std::move(resp->body);
}

namespace {

int64_t OperatorDimension(bool width) {
  auto snap = config::GetConfig().Snapshot();
  if (snap && snap->operator_) {
    int64_t v = width ? snap->operator_->display_width : snap->operator_->display_height;
    // Zero or a negative size counts as unset and falls through to the default.
    if (v >= 1) return v;
  }
  return width ? 1024 : 768;
}

}  // namespace

int64_t ComputerDisplayWidth(const std::optional<int64_t>& entry_value) {
  return entry_value ? *entry_value : OperatorDimension(true);
}

int64_t ComputerDisplayHeight(const std::optional<int64_t>& entry_value) {
  return entry_value ? *entry_value : OperatorDimension(false);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int exp = 0;
  // 1536 skips the loop and prints "1.5 KB"; 5242880 gives q = 5120, goes round once and prints
  // "5.0 MB". The bound on exp keeps the index inside "KMGTPE".
  for (int64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace tolvex::providers
