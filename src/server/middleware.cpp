/*
 * Wraps the router in an API-key check and a request log. The key check marks each request once as
 * the owner's or a guest's, or ends it with 401, so handlers behind it need not look at the key.
 * The log layer hands its handler a recorder in place of the writer, then reads status and byte
 * count from it when the handler returns.
 */
#include "server/middleware.h"

#include <openssl/crypto.h>

#include <chrono>
#include <string_view>

#include "platform/context.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "server/ansi.h"
#include "server/env.h"

namespace tolvex::server {
namespace {

constexpr size_t kMaxLoggedBody = 2000;

// CRYPTO_memcmp looks at every byte wherever the first difference lies, so its timing does not
// show how much of a key matched. It needs equal lengths, hence the size test first.
bool KeysEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const char* MethodColor(const std::string& m) {
  if (m == "GET") return kGreen;
  if (m == "POST") return kYellow;
  if (m == "PUT") return kMagenta;
  if (m == "DELETE") return kRed;
  return kBlue;
}

}  // namespace

bool IsAuthExempt(const http::Request& r, const std::vector<http::KeyFreeRoute>& key_free) {
  for (const auto& route : key_free) {
    if (route.Covers(r.method, r.path) && (!route.when || route.when(r))) return true;
  }
  return false;
}

std::string PresentedKey(const http::Request& r) {
  std::string k = r.headers.Get("X-API-Key");
  if (!k.empty()) return k;
  k = r.headers.Get("X-Agent-Key");
  if (!k.empty()) return k;
  return r.Query("api_key");
}

bool RequestHasValidKey(const http::Request& r) {
  // Read on every request, so the check follows the current environment.
  std::string want = Getenv("AGENT_API_KEY");
  if (want.empty()) return true;
  return KeysEqual(PresentedKey(r), want);
}

http::Handler AuthMiddleware(http::Handler next, std::vector<http::KeyFreeRoute> key_free) {
  return [next = std::move(next), key_free = std::move(key_free)](http::ResponseWriter& w, http::Request& r) {
    // Owner or guest is decided here, once: the handlers read the mark from
    // the request's context and never look at the key themselves.
    if (RequestHasValidKey(r)) {
      next(w, r);
      return;
    }
    // Reached only while a key is set and the request lacks it. A wrong key on a key-free route
    // therefore gives a guest, not a 401.
    if (IsAuthExempt(r, key_free)) {
      r.ctx = r.ctx.WithValue(kGuestKey, true);
      next(w, r);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write(R"({"error": "Unauthorized", "message": "Invalid or missing API key"})");
  };
}

void ResponseRecorder::WriteHeader(int status) {
  status_code_ = status;
  inner_.WriteHeader(status);
}

bool ResponseRecorder::Write(std::string_view data) {
  // The count grows by what the inner writer really took, so a write that fails halfway still adds
  // its sent part. Going from 100 to 140 bytes adds 40.
  int64_t before = inner_.BytesWritten();
  bool ok = inner_.Write(data);
  int64_t after = inner_.BytesWritten();
  written_ += after >= before ? after - before : 0;
  return ok;
}

int64_t ResponseRecorder::WriteWithin(std::string_view data, std::chrono::milliseconds wait) {
  int64_t took = inner_.WriteWithin(data, wait);
  // Zero or negative results add nothing to the count but are passed on unchanged.
  if (took > 0) written_ += took;
  return took;
}

std::string LoggedQuery(const std::string& raw_query) {
  if (http::ParseQuery(raw_query).empty()) return "";
  std::string shown;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    std::string_view seg =
        std::string_view(raw_query).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = seg.find('=');
    std::string key;
    // The name is compared in decoded form, so "api%5Fkey=abc" is caught too; one that cannot be
    // decoded is compared as it stands. "a=1&api_key=abc&b=2" becomes "a=1&api_key=&b=2".
    if (!http::Unescape(seg.substr(0, eq), &key, true)) key = std::string(seg.substr(0, eq));
    if (key == "api_key") {
      shown.append(seg.substr(0, eq));
      shown.append("=");
    } else {
      shown.append(seg);
    }
    if (amp == std::string::npos) break;
    shown.push_back('&');
    start = amp + 1;
  }
  return std::string(" ") + kGray + "?" + log::Escape(shown) + kReset;
}

http::Handler LoggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    ResponseRecorder rec(w);

    std::string body_text;
    if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") && !r.body.empty()) {
      if (r.body.size() > kMaxLoggedBody) {
        // The cut is made on the raw bytes before escaping, so the logged text can be longer than
        // 2000 characters.
        body_text = log::Escape(r.body.substr(0, kMaxLoggedBody)) + "... (truncated)";
      } else {
        body_text = log::Escape(r.body);
      }
    }

    log::Printf("{}{}{:<6}{} {}{}{}{}", kBold, MethodColor(r.method), r.method, kReset, kCyan, log::Escape(r.path),
                kReset, LoggedQuery(r.raw_query));
    if (!body_text.empty() && r.path != "/config") {
      log::Printf("       {}└─ Body: {}{}", kGray, body_text, kReset);
    }

    next(rec, r);

    // Taken after the handler returns, so the time of a streamed reply covers the whole stream.
    auto elapsed = std::chrono::steady_clock::now() - start;
    int code = rec.status_code();
    const char* color = code >= 500 ? kRed : (code >= 400 ? kYellow : kGreen);
    log::Printf("       {}└─ {}{}{} {}{}{} | {} bytes | {}", kGray, color, code, kReset, kGray, http::StatusText(code),
                kReset, rec.written(), FormatDuration(elapsed));
  };
}

}  // namespace tolvex::server
