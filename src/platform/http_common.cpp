// Header fields, query and path escaping, HTTP dates, reason phrases and the
// small reply helpers (Error, NotFound, Redirect).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/core.h>

#include "platform/http.h"
#include "platform/http_internal.h"

namespace tolvex::http {

namespace {

// Turns HTTP text into values and back, for requests and replies alike. Header names pass through
// one canonical form before they touch the stored fields, so lookups and changes agree whatever
// case the caller used. Escaping runs through a single routine whose mode picks the characters to
// escape, and query parsing splits the raw text first and decodes each piece afterwards. Dates are
// written in one layout but read in three. The reply helpers set headers, then the status, then
// the body; Redirect first resolves its target against the request path. Apart from the constant
// tables, the functions share no state.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Gives the value of one hex digit in either case, so 'b' and 'B' are both 11. Any other character
// gives -1, which Unescape takes as a malformed escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the escaped text will stand: a whole path whose slashes must survive, one segment of a
// path, or a key or value in a query.
enum class EscapeMode { kPath, kPathSegment, kQueryComponent };

// Letters, digits and "-_.~" stay as they are in every mode. The mode matters only for the
// reserved characters in the second group; whatever is in neither group, such as a space, '%' or
// '*', is escaped.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          // A bare '?' would end the path and start the query; the other reserved characters, '/'
          // among them, may stand in a path.
          return c == '?';
        case EscapeMode::kPathSegment:
          // A segment must not be split, so '/' is escaped here too: "a/b" becomes "a%2Fb".
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kQueryComponent:
          return true;
      }
      // Reached only if mode holds none of the three enumerators, since each case above returns.
      return true;
    default:
      return true;
  }
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. The loop variable is
// unsigned because a negative char would give a wrong index into kHex after the shift.
std::string Escape(std::string_view s, EscapeMode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Only queries write a space as '+'; in the path modes it falls through to the next branch and
    // becomes "%20". A real '+' in a query is escaped to "%2B", so the two stay distinct.
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The order of these tables is fixed: they are indexed by tm_wday (Sunday is 0) and tm_mon
// (January is 0), and OneOf returns the same indexes when parsing.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A tiny cursor for the fixed date layouts.
struct Scan {
  // The cursor i never passes the end of s, which keeps the substr call in Lit from throwing. The
  // view does not own its text, which must outlive the Scan.
  std::string_view s;
  size_t i = 0;
  // Moves on only after a full match, so OneOf can try one name after another from the same place.
  bool Lit(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // Reads exactly the given number of digits. With space_pad a blank may stand for the first one,
  // so " 2" gives 2. On failure *v is left alone, but the cursor may already have moved, so the
  // Scan cannot be reused for another layout.
  bool Num(int digits, int* v, bool space_pad = false) {
    int r = 0;
    for (int k = 0; k < digits; ++k) {
      if (i >= s.size()) return false;
      char c = s[i];
      if (space_pad && k == 0 && c == ' ') {
        ++i;
        continue;
      }
      if (c < '0' || c > '9') return false;
      r = r * 10 + (c - '0');
      ++i;
    }
    *v = r;
    return true;
  }
  bool OneOf(const char* const* names, int n, int* idx) {
    for (int k = 0; k < n; ++k) {
      if (Lit(names[k])) {
        *idx = k;
        return true;
      }
    }
    return false;
  }
  // Checked last in each layout, so that text with anything after the date is refused.
  bool End() const { return i == s.size(); }
};

// There are no lower bounds for hour, minute and second because Num cannot produce a negative
// number. Second 60 is let through for leap seconds; timegm carries it into the next minute.
bool ValidDate(const std::tm& tm) {
  return tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour < 24 && tm.tm_min < 60 &&
         tm.tm_sec < 61;
}

}  // namespace

// ---- Headers ---------------------------------------------------------------

std::string Headers::CanonicalKey(std::string_view name) {
  // A name with a character outside the token set is kept exactly as given, so such a name matches
  // only in the same spelling.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // Upper case applies to the first letter and to each letter right after a '-': "x-api-KEY"
  // becomes "X-Api-Key".
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<unsigned char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c - 'A' + 'a');
    }
    ch = static_cast<char>(c);
    upper = c == '-';
  }
  return out;
}

// Returns the first value added under the name. A missing field and an empty value both give an
// empty string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalKey(name));
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalKey(name));
  if (it == fields_.end()) return {};
  return it->second;
}

bool Headers::Has(std::string_view name) const { return fields_.count(CanonicalKey(name)) > 0; }

// Replaces all earlier values of the field, where Add keeps them and appends.
void Headers::Set(std::string_view name, std::string value) {
  auto& v = fields_[CanonicalKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { fields_[CanonicalKey(name)].push_back(std::move(value)); }

void Headers::Del(std::string_view name) { fields_.erase(CanonicalKey(name)); }

// ---- Query and path text ---------------------------------------------------

bool Unescape(std::string_view in, std::string* out, bool plus_as_space) {
  // The result is built aside and moved to *out only at the end, so a failed call leaves *out as
  // it was.
  std::string r;
  r.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%41" has size 3 and passes with i = 0, while "%4"
      // has size 2 and fails.
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]);
      int lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      r.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits, and the decoded byte is not looked at again: "%2B" gives 2 * 16 + 11
      // = 43, a '+', which stays a plus even when plus_as_space is set.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      r.push_back(' ');
    } else {
      r.push_back(c);
    }
  }
  *out = std::move(r);
  return true;
}

// Splitting comes before decoding, so an escaped '&' or '=' stays part of its key or value. A key
// may occur several times, and a pair with a malformed escape is dropped without affecting the
// others.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw_query) {
  std::multimap<std::string, std::string> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    // Semicolons are no separators; a pair holding one is dropped.
    if (pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' separates: "a=b=c" gives the value "b=c". Without one, the whole pair is
    // the key and the value is empty.
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string key, value;
    if (!Unescape(k, &key, true)) continue;
    if (!Unescape(v, &value, true)) continue;
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }
std::string EscapePath(std::string_view path) { return Escape(path, EscapeMode::kPath); }

// ---- HTTP dates ------------------------------------------------------------

std::string FormatHTTPTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries the three layouts in turn, each with a fresh cursor. The weekday must be a known name but
// is not compared with the date. *unix_seconds is written only on success.
bool ParseHTTPTime(std::string_view text, int64_t* unix_seconds) {
  std::tm tm{};
  int wd = 0, mon = 0, year = 0;
  auto finish = [&]() {
    tm.tm_mon = mon;
    // struct tm counts years from 1900.
    tm.tm_year = year - 1900;
    if (!ValidDate(tm)) return false;
    *unix_seconds = static_cast<int64_t>(timegm(&tm));
    return true;
  };
  {  // "Mon, 02 Jan 2006 15:04:05 GMT"
    Scan sc{text};
    if (sc.OneOf(kDays, 7, &wd) && sc.Lit(", ") && sc.Num(2, &tm.tm_mday) && sc.Lit(" ") &&
        sc.OneOf(kMonths, 12, &mon) && sc.Lit(" ") && sc.Num(4, &year) && sc.Lit(" ") && sc.Num(2, &tm.tm_hour) &&
        sc.Lit(":") && sc.Num(2, &tm.tm_min) && sc.Lit(":") && sc.Num(2, &tm.tm_sec) && sc.Lit(" GMT") && sc.End()) {
      return finish();
    }
  }
  {  // "Monday, 02-Jan-06 15:04:05 GMT"
    // "Monday" gets here because the first layout matches "Mon" and then finds "day" where it
    // needs a comma.
    Scan sc{text};
    int yy = 0;
    if (sc.OneOf(kLongDays, 7, &wd) && sc.Lit(", ") && sc.Num(2, &tm.tm_mday) && sc.Lit("-") &&
        sc.OneOf(kMonths, 12, &mon) && sc.Lit("-") && sc.Num(2, &yy) && sc.Lit(" ") && sc.Num(2, &tm.tm_hour) &&
        sc.Lit(":") && sc.Num(2, &tm.tm_min) && sc.Lit(":") && sc.Num(2, &tm.tm_sec) && sc.Lit(" GMT") && sc.End()) {
      // Two-digit years turn at 69: 68 is read as 2068 and 69 as 1969.
      year = yy < 69 ? 2000 + yy : 1900 + yy;
      return finish();
    }
  }
  {  // "Mon Jan _2 15:04:05 2006"
    Scan sc{text};
    // The day is padded with a blank in this layout, hence the space_pad argument, and the year
    // comes last with no zone after it.
    if (sc.OneOf(kDays, 7, &wd) && sc.Lit(" ") && sc.OneOf(kMonths, 12, &mon) && sc.Lit(" ") &&
        sc.Num(2, &tm.tm_mday, true) && sc.Lit(" ") && sc.Num(2, &tm.tm_hour) && sc.Lit(":") && sc.Num(2, &tm.tm_min) &&
        sc.Lit(":") && sc.Num(2, &tm.tm_sec) && sc.Lit(" ") && sc.Num(4, &year) && sc.End()) {
      return finish();
    }
  }
  return false;
}

// ---- Request ---------------------------------------------------------------

std::string Request::Query(std::string_view key) const {
  // The query is parsed anew on each call, so a caller that needs many parameters does better with
  // one ParseQuery. A missing key gives an empty string, as an empty value does; HasQuery tells
  // them apart.
  auto q = ParseQuery(raw_query);
  auto it = q.find(std::string(key));
  return it == q.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view key) const {
  auto q = ParseQuery(raw_query);
  return q.count(std::string(key)) > 0;
}

std::string Request::RequestURI() const {
  // The raw path is preferred because it keeps the escapes as they were; escaping the decoded path
  // could not tell "%2F" from a plain slash.
  std::string uri = raw_path.empty() ? EscapePath(path) : raw_path;
  // The target "*" names no path and must stay bare; EscapePath would have made it "%2A".
  if (path == "*") uri = "*";
  if (!raw_query.empty()) {
    uri.push_back('?');
    uri.append(raw_query);
  }
  return uri;
}

// The object owns its socket and closes it here; a negative fd_ means there is none to close.
HijackedConn::~HijackedConn() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Replies ---------------------------------------------------------------

void WriteText(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set earlier for the intended body would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the plain text type, so that a message holding markup is not shown
  // as HTML.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

namespace {

// Covers both kinds of quotes as well, since Redirect puts the result inside a quoted href
// attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Touches only bytes from 0x80 up, so escapes already in the URL are not escaped twice: the UTF-8
// bytes C3 A9 become "%C3%A9", and "%20" stays.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// True when the URL starts with a scheme ("http:") or an authority ("//").
bool IsAbsoluteURL(std::string_view url) {
  if (url.rfind("//", 0) == 0) return true;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    // The first character that cannot belong to a scheme decides: "http:" stops at ':' and is
    // absolute, while "a/b:c" stops at '/' and is relative. A ':' in first place has no scheme
    // before it.
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

// An absolute target is used as it is. Otherwise it is joined to the request path and cleaned:
// from "/a/b", the target "../c?x=1" becomes "/a/../c?x=1" before cleaning.
void Redirect(ResponseWriter& w, Request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  if (!IsAbsoluteURL(url)) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // Relative to the directory of the request path.
      size_t slash = oldpath.rfind('/');
      // If the path holds no slash, npos + 1 wraps to 0 and nothing is put in front.
      url = oldpath.substr(0, slash + 1) + url;
    }
    // The query is set aside so that CleanPath works on the path alone and dots or slashes in a
    // parameter stay untouched.
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Whether the target ended in a slash is noted before cleaning and restored afterwards, since
    // "/dir" and "/dir/" are different targets.
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    if (!trailing && url.size() > 1 && url.back() == '/') url.pop_back();
    url += query;
  }
  Headers& h = w.Header();
  // Must be read before the type is set below. A type set by the caller means that neither the
  // default type nor the short HTML body is written.
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // A HEAD reply gets the same Content-Type as GET but no body.
  if (!had_ct && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

// Long on purpose: one case per registered status code.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An unknown code gives an empty text, not an error, so a caller that needs a phrase must
      // check for it.
      return "";
  }
}

// ---- Internal helpers ------------------------------------------------------

namespace internal {

std::string PeerAddress(int fd) {
  // Large enough for an address of either family; the family field then tells which structure it
  // holds.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails for instance when the socket is not connected; the caller then gets an empty string.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, reinterpret_cast<const char*>(&a->sin6_addr) + 12, 4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // The brackets keep the colons of the address apart from the one before the port.
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  // Other families, such as Unix sockets, have no ip and port to show.
  return "";
}

}  // namespace internal

}  // namespace tolvex::http
