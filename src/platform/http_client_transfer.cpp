// One transfer on its curl handle: the options, headers and callbacks a
// request is set up with (Setup), and the callbacks, which curl calls on the
// worker thread, that fill the transfer's record: the request body sent, the
// response head parsed, the body bytes buffered (the transfer paused when the
// reader falls behind), and the addresses of guarded transfers checked.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/http_client_internal.h"
#include "platform/netaddr.h"

namespace tolvex::http {

namespace {

std::mutex g_ca_mu;
std::string g_extra_ca_file;

std::string ExtraCAFile() {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  return g_extra_ca_file;
}

}  // namespace

void SetExtraCAFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  g_extra_ca_file = path;
}

namespace client_internal {

namespace {

bool BadHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// --- curl callbacks (worker thread) ---

// The body of a transfer that gives it back once sent, read by curl.
size_t OnRead(char* buffer, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->body_released) return 0;
  const size_t take = std::min(size * n, t->body.size() - t->body_sent);
  std::memcpy(buffer, t->body.data() + t->body_sent, take);
  t->body_sent += take;
  if (t->body_sent == t->body.size()) {
    std::string().swap(t->body);
    t->body_released = true;
  }
  return take;
}

// Sending the body again (after a redirect, or on a new connection) works
// only while it is still held.
int OnSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->body_released || origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard<std::mutex> lk(t->mu);
  if (t->aborted) return 0;
  if (t->headers_done) return len;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    t->pending_status = 0;
    t->pending_headers = Headers();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->pending_status = code;
    }
    return len;
  }
  if (line.empty()) {
    int code = t->pending_status;
    if (code >= 100 && code < 200) return len;  // interim response
    // A redirect with a target is followed by curl: its head is not ours.
    // Guarded transfers follow redirects themselves and get every head.
    if (!t->public_only && code >= 300 && code < 400 && !t->pending_headers.Get("Location").empty()) return len;
    t->PublishLocked();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->pending_headers.Add(name, std::string(value));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::lock_guard<std::mutex> lk(t->mu);
  if (t->aborted) return len == 0 ? 1 : 0;  // anything but len fails the transfer
  t->PublishLocked();
  if (len == 0) return 0;
  if (t->Unread() > 0 && t->Unread() + len > kBodyBufferCap) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->off > 0 && (t->off >= t->buf.size() / 2 || t->buf.size() + len > kBodyBufferCap)) {
    t->buf.erase(0, t->off);
    t->off = 0;
  }
  t->buf.append(data, len);
  t->body_seen = true;
  t->cv.notify_all();
  return len;
}

// Guarded transfers: every socket curl opens, and the connection a request
// is about to be sent on, must lead to a public address.
curl_socket_t OnOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  auto ip = net::IPAddress::FromSockaddr(&addr->addr);
  if (!ip || !net::IsPublic(*ip)) {
    std::lock_guard<std::mutex> lk(t->mu);
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int OnPrereq(void* ud, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  auto ip = net::IPAddress::Parse(primary_ip ? primary_ip : "");
  if (!ip || !net::IsPublic(*ip)) {
    std::lock_guard<std::mutex> lk(t->mu);
    t->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

tolvex::Error Setup(Transfer& t, const ClientRequest& req) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Aborting a transfer during name resolution must not make the worker wait
  // for the resolver thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = ExtraCAFile();
  if (!ca.empty()) {
    // The extra bundle replaces the default file; the system directory
    // stays trusted.
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (t.public_only) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    t.connect_to_list = curl_slist_append(nullptr, t.connect_to.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to_list);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }

  const std::string& m = t.method;
  bool send_body = !t.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body && t.release_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (send_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& h) { list = curl_slist_append(list, h.c_str()); };
  for (const auto& [name, values] : req.headers.All()) {
    if (BadHeaderText(name) || name.empty() || name.find(':') != std::string::npos) {
      if (list) curl_slist_free_all(list);
      return tolvex::Error::New("net/http: invalid header field name \"" + name + "\"");
    }
    for (const auto& v : values) {
      if (BadHeaderText(v)) {
        if (list) curl_slist_free_all(list);
        return tolvex::Error::New("net/http: invalid header field value for \"" + name + "\"");
      }
      // "Name;" is curl's way to send a header with an empty value.
      add(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  if (!req.headers.Has("Expect")) add("Expect:");
  if (send_body && !req.headers.Has("Content-Type")) add("Content-Type:");
  if (!req.headers.Has("User-Agent")) add("User-Agent: Go-http-client/1.1");
  t.header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return tolvex::Error();
}

}  // namespace client_internal

}  // namespace tolvex::http
