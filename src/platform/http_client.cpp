// Outbound HTTP over libcurl: the requests (Do, Fetch, DoReleasingBody),
// with the public-address pin and the redirects of guarded requests, and the
// error texts of failed transfers.
//
// Every transfer runs on one process-wide curl multi handle driven by a single
// worker thread, so connections are pooled and reused across calls (HTTP/1.1
// keep-alive, HTTP/2 multiplexing). Callers never touch a curl handle: they
// post commands (start, abort, resume) to the worker and wait on the
// transfer's own condition variable.
//
// Body bytes pass through a bounded buffer per transfer. When the reader
// falls behind, curl's write callback pauses the transfer
// (CURL_WRITEFUNC_PAUSE) and the reader resumes it once it has drained half
// of the buffer, so memory stays bounded whatever the body size.
//
// The worker is in http_client_engine.cpp, the set-up of a transfer and
// curl's callbacks in http_client_transfer.cpp, the body reader in
// http_client_body.cpp.
#include "platform/http_client.h"
#include "platform/http_upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/http_client_internal.h"
#include "platform/http_internal.h"
#include "platform/netaddr.h"

namespace tolvex::http {

using client_internal::CurlBody;
using client_internal::Engine;
using client_internal::GlobalInit;
using client_internal::kMaxRedirects;
using client_internal::Setup;
using client_internal::Transfer;

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "POST" -> "Post", as the operation of a request error.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string s = Lower(method);
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The URL as it may appear in an error text: a password in the user info
// and the values of query parameters that look like credentials (API keys
// travel in query strings for some services) are masked, since error texts
// end up in the log.
std::string RedactURL(const std::string& url) {
  std::string out = url;
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t host_start = scheme + 3;
    size_t host_end = out.find_first_of("/?#", host_start);
    if (host_end == std::string::npos) host_end = out.size();
    size_t at = out.rfind('@', host_end);
    if (at != std::string::npos && at >= host_start) {
      size_t colon = out.find(':', host_start);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, "xxxxx");
      }
    }
  }
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t frag = out.find('#', q);
  std::string query = out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string rebuilt;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + pos, amp - pos);
    if (!rebuilt.empty() || pos > 0) rebuilt += '&';
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && internal::LooksSecret(part.substr(0, eq))) {
      rebuilt.append(part.substr(0, eq + 1));
      rebuilt += "REDACTED";
    } else {
      rebuilt.append(part);
    }
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + rebuilt + (frag == std::string::npos ? "" : out.substr(frag));
}

// --- error texts ---

tolvex::Error RequestError(const Transfer& t, const std::string& detail) {
  return tolvex::Error::New(OpName(t.method) + " \"" + RedactURL(t.url) + "\": " + detail);
}

// Text for a transfer that failed before its response head arrived.
std::string FailureDetail(CURLcode rc, long os_errno, const std::string& curl_message) {
  std::string msg = LowerFirst(curl_message);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0 && os_errno != ECONNREFUSED) {
        return "dial tcp: connect: " + Lower(std::strerror(static_cast<int>(os_errno))) +
               " (connection refused or unreachable: " + msg + ")";
      }
      return "dial tcp: connect: connection refused (" + msg + ")";
    case CURLE_OPERATION_TIMEDOUT:
      return "request timeout: " + msg;
    case CURLE_GOT_NOTHING:
      return "EOF (" + msg + ")";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF (" + msg + ")";
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    default:
      return msg;
  }
}

}  // namespace

// Text for a transfer that failed while its body was being read.
tolvex::Error client_internal::BodyError(CURLcode rc, const std::string& curl_message) {
  std::string msg = LowerFirst(curl_message);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return tolvex::Error::New("request timeout while reading body: " + msg);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return tolvex::Error::New("unexpected EOF (" + msg + ")");
    default:
      return tolvex::Error::New(msg);
  }
}

Result<std::string> ClientResponse::ReadAll(size_t cap) {
  if (!body) return std::string();
  std::string out;
  for (;;) {
    size_t want = std::min<size_t>(64 * 1024, cap + 1 - std::min(out.size(), cap));
    size_t got = body->Read(&out, want == 0 ? 1 : want);
    if (got == 0) break;
    if (out.size() > cap) {
      body->Close();
      return tolvex::Error::New("response body too large");
    }
  }
  tolvex::Error err = body->error();
  body->Close();
  if (err) return err;
  return out;
}

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsHTTPURL(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (AsciiLower(url[i]) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

namespace {

tolvex::Error Refusal(const Transfer& t) {
  return tolvex::Error::WithCause(
      OpName(t.method) + " \"" + RedactURL(t.url) + "\": " + net::ErrNotPublicAddress().message(),
      net::ErrNotPublicAddress());
}

// Host and port of a URL as curl reads it (port defaulted by scheme).
bool HostAndPort(const std::string& url, std::string* host, std::string* port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* h = nullptr;
  char* p = nullptr;
  unsigned host_flags = 0;
#ifdef CURLU_PUNYCODE
  host_flags = CURLU_PUNYCODE;
#endif
  ok = ok && curl_url_get(u, CURLUPART_HOST, &h, host_flags) == CURLUE_OK;
  ok = ok && curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *host = h;
    *port = p;
  }
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(u);
  return ok && !host->empty();
}

// Looks the transfer's host up once, refuses it unless every address is
// public, and pins the connection to the first address.
tolvex::Error PinPublicAddress(const Context& ctx, Transfer& t, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!HostAndPort(t.url, &host, &port)) return RequestError(t, "malformed URL");
  auto addrs = net::ResolvePublic(ctx, host, timeout.count() > 0 ? timeout : std::chrono::milliseconds(30000));
  if (!addrs.ok()) {
    if (addrs.error().Is(net::ErrNotPublicAddress())) return Refusal(t);
    if (tolvex::Error ce = ctx.Err()) {
      return tolvex::Error::WithCause(OpName(t.method) + " \"" + RedactURL(t.url) + "\": " + ce.message(), ce);
    }
    return RequestError(t, "dial tcp: " + addrs.error().message());
  }
  const net::IPAddress& a = addrs->front();
  // An empty host and port match whatever the URL names.
  t.connect_to = "::" + (a.v6 ? "[" + a.ToString() + "]" : a.ToString()) + ":" + port;
  return tolvex::Error();
}

// The request with `body` in place of its own (a copy of it, or the body
// moved out of a request handed over). One transfer: a guarded request's
// redirects are followed by DoWithBody.
Result<ClientResponse> DoOnce(const Context& ctx, const ClientRequest& req, std::string body,
                              bool release_body = false) {
  GlobalInit();
  auto t = std::make_shared<Transfer>();
  t->method = req.method.empty() ? "GET" : req.method;
  t->url = req.url;
  t->body = std::move(body);
  t->release_body = release_body;
  if (tolvex::Error ce = ctx.Err())
    return tolvex::Error::WithCause(OpName(t->method) + " \"" + RedactURL(t->url) + "\": " + ce.message(), ce);
  if (!IsHTTPURL(t->url)) {
    size_t colon = t->url.find("://");
    if (colon == std::string::npos) {
      return RequestError(*t, "unsupported protocol scheme \"\"");
    }
    return RequestError(*t, "unsupported protocol scheme \"" + t->url.substr(0, colon) + "\"");
  }
  // The scheme in lower case (it is case-insensitive), for every check below.
  for (size_t i = 0; t->url[i] != ':'; ++i) t->url[i] = AsciiLower(t->url[i]);
  if (req.public_only) {
    t->public_only = true;
    if (tolvex::Error e = PinPublicAddress(ctx, *t, req.timeout)) return e;
  }
  t->easy = curl_easy_init();
  if (!t->easy) return RequestError(*t, "cannot create transfer");
  if (tolvex::Error e = Setup(*t, req)) return RequestError(*t, e.message());

  std::weak_ptr<Transfer> weak = t;
  uint64_t cb = ctx.OnDone([weak] {
    auto tr = weak.lock();
    if (!tr) return;
    bool post = false;
    {
      std::lock_guard<std::mutex> lk(tr->mu);
      tr->ctx_done = true;
      if (!tr->finished && !tr->aborted) {
        tr->aborted = true;
        post = true;
      }
      tr->cv.notify_all();
    }
    if (post) Engine::Get().Post(Engine::kAbort, tr);
  });
  Engine::Get().Post(Engine::kStart, t);

  std::unique_lock<std::mutex> lk(t->mu);
  t->cv.wait(lk, [&] { return t->headers_done || t->finished || t->ctx_done; });
  if (t->ctx_done && !t->headers_done) {
    lk.unlock();
    ctx.Unregister(cb);
    tolvex::Error ce = ctx.Err();
    if (!ce) ce = ErrCanceled();
    return tolvex::Error::WithCause(OpName(t->method) + " \"" + RedactURL(t->url) + "\": " + ce.message(), ce);
  }
  if (!t->headers_done) {
    if (t->refused) {
      lk.unlock();
      ctx.Unregister(cb);
      return Refusal(*t);
    }
    CURLcode rc = t->result;
    long oserr = t->os_errno;
    std::string msg = t->curl_message;
    lk.unlock();
    ctx.Unregister(cb);
    return RequestError(*t, FailureDetail(rc, oserr, msg));
  }
  ClientResponse resp;
  resp.status = t->status;
  resp.headers = t->headers;
  lk.unlock();
  resp.body = std::make_unique<CurlBody>(t, ctx, cb);
  return resp;
}

// The target of a redirect, resolved against the URL that answered it; ""
// when it is no http(s) URL.
std::string RedirectTarget(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  if (!IsHTTPURL(out)) return "";
  return out;
}

Result<ClientResponse> DoWithBody(const Context& ctx, const ClientRequest& req, std::string body) {
  if (!req.public_only) return DoOnce(ctx, req, std::move(body));
  // Each hop is a guarded transfer of its own, so every target is looked up
  // and checked before anything is sent to it.
  ClientRequest hop = req;
  hop.body.clear();
  std::string hop_body = std::move(body);
  // The client's time-out covers all hops together.
  const auto started = Clock::now();
  for (long redirects = 0;; ++redirects) {
    if (req.timeout.count() > 0) {
      auto left = req.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      hop.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto resp = DoOnce(ctx, hop, hop_body);
    if (!resp.ok()) return resp;
    const int code = resp->status;
    const std::string location = resp->headers.Get("Location");
    if (code < 300 || code >= 400 || location.empty() ||
        (code != 301 && code != 302 && code != 303 && code != 307 && code != 308)) {
      return resp;
    }
    if (resp->body) resp->body->Close();
    const std::string method = hop.method.empty() ? "GET" : hop.method;
    if (redirects >= kMaxRedirects) {
      return tolvex::Error::New(OpName(method) + " \"" + RedactURL(hop.url) + "\": stopped after 10 redirects");
    }
    std::string next = RedirectTarget(hop.url, location);
    if (next.empty()) {
      return tolvex::Error::New(OpName(method) + " \"" + RedactURL(hop.url) + "\": unsupported redirect target");
    }
    std::string from_host, to_host, port;
    HostAndPort(hop.url, &from_host, &port);
    HostAndPort(next, &to_host, &port);
    if (code == 303 ? method != "HEAD" : ((code == 301 || code == 302) && method == "POST")) {
      hop.method = "GET";
      hop_body.clear();
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    if (from_host != to_host) {
      hop.headers.Del("Authorization");
      hop.headers.Del("Cookie");
    }
    hop.url = std::move(next);
  }
}

Result<SimpleResponse> ReadWhole(Result<ClientResponse> r, size_t cap) {
  if (!r.ok()) return r.error();
  SimpleResponse out;
  out.status = r->status;
  out.headers = r->headers;
  auto body = r->ReadAll(cap);
  if (!body.ok()) return body.error();
  out.body = std::move(*body);
  return out;
}

}  // namespace

bool internal::LooksSecret(std::string_view name) {
  std::string n = Lower(name);
  for (const char* w : {"key", "token", "secret", "password", "passwd", "auth", "sig", "credential"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) { return DoWithBody(ctx, req, req.body); }

Result<ClientResponse> Do(const Context& ctx, ClientRequest&& req) {
  return DoWithBody(ctx, req, std::move(req.body));  // DoWithBody reads everything but req.body
}

Result<ClientResponse> DoReleasingBody(const Context& ctx, ClientRequest&& req) {
  // A guarded request follows its redirects itself, each with the body.
  if (req.public_only) return Do(ctx, std::move(req));
  std::string body = std::move(req.body);
  return DoOnce(ctx, req, std::move(body), /*release_body=*/true);
}

Result<SimpleResponse> Fetch(const Context& ctx, const ClientRequest& req, size_t cap) {
  return ReadWhole(Do(ctx, req), cap);
}

Result<SimpleResponse> Fetch(const Context& ctx, ClientRequest&& req, size_t cap) {
  return ReadWhole(Do(ctx, std::move(req)), cap);
}

}  // namespace tolvex::http
