/*
 * Decides whether a request may go on, judging by its Host and Origin headers, and answers CORS
 * preflights itself. The policy of allowed origins and known names is built once from the
 * environment; the API key setting and the public URL are read for each request. The Host is
 * judged first, and only while no key is set, then the Origin; the verdict becomes a pass, a 403,
 * a 204 or a reply with CORS headers. Hosts and origins are normalised before they are compared,
 * so letter case and a left-out default port make no difference.
 */
#include "server/origin.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/netaddr.h"
#include "server/env.h"

namespace tolvex::server {
namespace {

// What an allowed origin's page may read of a reply besides the simple
// headers: the chat's ids, which a page needs to go on with a thread.
constexpr const char* kExposedHeaders = "X-Thread-ID, X-Request-ID, X-Trace-ID";
constexpr const char* kAllowedMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
// How long a browser may keep a preflight's answer.
constexpr const char* kPreflightMaxAge = "600";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 0 stands for a scheme without a known default, and elsewhere in this file for a port that was
// not given.
int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// A letter first, then letters, digits, '+', '-' or '.'; the empty text is refused.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// "host[:port]" or "[v6][:port]" (a Host header, an URL's authority): the
// host, lower-case, without brackets, an IP address in its usual text form,
// and the port (0 when absent). False when the text is none of these.
bool SplitHostPort(std::string_view text, std::string* host, int* port) {
  std::string_view h, p;
  bool has_port = false;
  if (text.empty()) return false;
  // "[::1]:8080" has its bracket at index 4, which gives the host "::1", the rest ":8080" and the
  // port text "8080". Brackets around anything but an IPv6 address are refused.
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    h = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      has_port = true;
    }
    auto ip = net::IPAddress::Parse(h);
    if (!ip || !ip->v6) return false;
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      if (text.find(':', colon + 1) != std::string_view::npos) return false;  // IPv6 without brackets
      h = text.substr(0, colon);
      p = text.substr(colon + 1);
      has_port = true;
    } else {
      h = text;
    }
    if (h.empty()) return false;
    bool plain = std::all_of(h.begin(), h.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!plain) return false;
  }
  int value = 0;
  if (has_port) {
    // Five digits at most keep the value at 99999 or below, so the sum cannot overflow before the
    // range test. "host:" fails on the empty port, and "host:0" fails the range, which leaves 0
    // free to mean absent.
    if (p.empty() || p.size() > 5) return false;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  *host = Lower(h);
  // Different spellings of one address end up as the same text, so later comparisons can be plain
  // string equality.
  if (auto ip = net::IPAddress::Parse(*host)) *host = ip->ToString();
  *port = value;
  return true;
}

// The "scheme://authority" of an URL ("" when it has none).
std::string SchemeAndAuthority(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

// The host of an URL ("" when it has none).
std::string HostOfURL(std::string_view url) {
  auto origin = WebOrigin::Parse(SchemeAndAuthority(url));
  return origin ? origin->host : "";
}

// "localhost." and "localhost" name the same host in DNS. One dot is removed at most.
std::string WithoutTrailingDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A name a keyless server answers to.
bool KnownName(const std::string& host, const OriginPolicy& policy, std::string_view public_url) {
  // The names in the policy were stored lower-case and without the final dot, so the host is
  // brought to the same form and has to match in full; a subdomain of a known name does not count.
  const std::string name = WithoutTrailingDot(host);
  // A page cannot make a browser send a Host with an address that is not
  // the one it connects to: only a name can be pointed elsewhere.
  if (net::IPAddress::Parse(name)) return true;
  if (name == "localhost") return true;
  if (std::find(policy.names.begin(), policy.names.end(), name) != policy.names.end()) return true;
  return !public_url.empty() && name == WithoutTrailingDot(HostOfURL(public_url));
}

std::string ForeignOriginMessage(const std::string& origin_text, const std::optional<WebOrigin>& origin) {
  std::string example = "https://app.example.com";
  if (origin) {
    example = origin->scheme + "://" +
              (origin->host.find(':') != std::string::npos ? "[" + origin->host + "]" : origin->host);
    if (origin->port != DefaultPort(origin->scheme) && origin->port != 0) example += ":" + std::to_string(origin->port);
  }
  return "Requests from the web page at " + origin_text +
         " are refused: it is not this server's own page. To allow a page of another origin, start the server "
         "with its origin in " +
         kAllowedOriginsEnv + " (comma-separated), e.g. " + kAllowedOriginsEnv + "=" + example;
}

std::string UnknownHostMessage(const std::string& host) {
  return "This server has no API key, so it answers only to names it knows (a web page could otherwise reach it "
         "under a name of its own), and " +
         host +
         " is not one of them. Reach it as localhost, by an IP address or by this machine's name; or let it answer "
         "to that name: set public_url (or AGENT_URL) to an address with that name, add an origin with that name "
         "to " +
         kAllowedOriginsEnv + ", or set AGENT_API_KEY";
}

// The short reason goes to the log and the longer advice to the client. The message can hold text
// from the request's headers, so it is quoted as JSON rather than pasted in.
void Refuse(http::ResponseWriter& w, const http::Request& r, const std::string& why, const std::string& message) {
  log::Printf("🚫 {} {} refused: {}", r.method, log::Escape(r.path), log::Escape(why));
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(403);
  w.Write(R"({"error":"Forbidden","message":)" + json::Quote(message) + "}");
}

}  // namespace

std::optional<WebOrigin> WebOrigin::Parse(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  WebOrigin o;
  if (!ValidScheme(text.substr(0, sep))) return std::nullopt;
  o.scheme = Lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  if (!SplitHostPort(rest, &o.host, &o.port)) return std::nullopt;
  if (o.port == 0) o.port = DefaultPort(o.scheme);
  return o;
}

OriginPolicy OriginPolicyFromEnv() {
  OriginPolicy p;
  const std::string list = Getenv(kAllowedOriginsEnv);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // For an entry of blanks only, the search finds nothing and the erase empties the string. The
    // next line then computes npos + 1, which is 0, and erases nothing more.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty()) {
      if (auto o = WebOrigin::Parse(entry)) {
        // The host is copied before the origin is moved from on the next line. An allowed origin
        // thus also counts as a name this server answers to.
        p.names.push_back(WithoutTrailingDot(o->host));
        p.allowed.push_back(std::move(*o));
        log::Printf("🌐 Allowed origin: {}", log::Escape(entry));
      } else {
        log::Printf("⚠️  {}: {} is not an origin (scheme://host[:port]); left out", kAllowedOriginsEnv,
                    log::Escape(entry));
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts it
  // short.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) {
    // A machine called "Box.lan" adds "box.lan", "box" and "box.local"; one called "box" adds
    // "box" and "box.local".
    const std::string name = WithoutTrailingDot(Lower(buf));
    const std::string label = name.substr(0, name.find('.'));
    p.names.push_back(name);
    if (label != name) p.names.push_back(label);
    p.names.push_back(label + ".local");
  }
  const std::string agent_url_host = HostOfURL(Getenv("AGENT_URL"));
  if (!agent_url_host.empty()) p.names.push_back(WithoutTrailingDot(agent_url_host));
  return p;
}

OriginDecision CheckRequestOrigin(const http::Request& r, const OriginPolicy& policy, std::string_view public_url,
                                  bool keyless) {
  std::string host;
  int port = 0;
  const bool host_ok = !r.host.empty() && SplitHostPort(r.host, &host, &port);
  // A Host that cannot be parsed is refused like an unknown one, while an absent Host is let
  // through. With a key set, this test is skipped altogether.
  if (keyless && !r.host.empty() && !(host_ok && KnownName(host, policy, public_url))) {
    return {OriginVerdict::kUnknownHost, UnknownHostMessage(r.host)};
  }
  const std::string origin_text = r.headers.Get("Origin");
  // A request without an Origin header is not judged further; programs other than browsers usually
  // send none.
  if (origin_text.empty()) return {};
  const auto origin = WebOrigin::Parse(origin_text);
  if (origin) {
    if (std::find(policy.allowed.begin(), policy.allowed.end(), *origin) != policy.allowed.end()) {
      // A preflight is an OPTIONS request that also names the method to come. A plain OPTIONS from
      // an allowed origin goes on to the handler.
      const bool preflight = r.method == "OPTIONS" && r.headers.Has("Access-Control-Request-Method");
      return {preflight ? OriginVerdict::kPreflight : OriginVerdict::kAllowed, ""};
    }
    // The server's own page: the Origin names where the request went.
    if (host_ok && host == origin->host && (port ? port : DefaultPort(origin->scheme)) == origin->port) return {};
    // Or the public URL, which a proxy in front may reach under another Host.
    if (!public_url.empty()) {
      auto own = WebOrigin::Parse(SchemeAndAuthority(public_url));
      if (own && *own == *origin) return {};
    }
  }
  // Also the end for an Origin that did not parse, such as the "null" that browsers send for
  // sandboxed pages.
  return {OriginVerdict::kForeignOrigin, ForeignOriginMessage(origin_text, origin)};
}

http::Handler OriginGuard(http::Handler next, OriginPolicy policy) {
  return [next = std::move(next), policy = std::move(policy)](http::ResponseWriter& w, http::Request& r) {
    const bool keyless = Getenv("AGENT_API_KEY").empty();
    const auto cfg = config::GetConfig().Snapshot();
    // The view parameter may point into a temporary string; that string lives until the end of
    // this statement, which covers the call.
    const OriginDecision d = CheckRequestOrigin(r, policy, cfg ? cfg->public_url : std::string(), keyless);
    switch (d.verdict) {
      case OriginVerdict::kPass:
        next(w, r);
        return;
      case OriginVerdict::kUnknownHost:
        Refuse(w, r, "Host " + r.host + " is not a name this server knows", d.message);
        return;
      case OriginVerdict::kForeignOrigin:
        Refuse(w, r, "Origin " + r.headers.Get("Origin") + " is not allowed", d.message);
        return;
      case OriginVerdict::kPreflight: {
        auto& h = w.Header();
        // The page's own origin is sent back instead of "*", so the reply holds for that origin
        // alone. The Vary header below tells caches to keep replies for different origins apart.
        h.Set("Access-Control-Allow-Origin", r.headers.Get("Origin"));
        h.Set("Access-Control-Allow-Methods", kAllowedMethods);
        const std::string asked = r.headers.Get("Access-Control-Request-Headers");
        // The requested headers are granted as asked, without a list of their own. With none asked
        // for, the header is left out.
        if (!asked.empty()) h.Set("Access-Control-Allow-Headers", asked);
        h.Set("Access-Control-Max-Age", kPreflightMaxAge);
        h.Set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        // The preflight ends here with an empty reply and never reaches the inner handler.
        w.WriteHeader(204);
        return;
      }
      case OriginVerdict::kAllowed: {
        auto& h = w.Header();
        h.Set("Access-Control-Allow-Origin", r.headers.Get("Origin"));
        h.Set("Access-Control-Expose-Headers", kExposedHeaders);
        // Set before the handler runs, since headers cannot be added once the reply has begun.
        // Add, unlike Set, leaves other Vary values in place.
        h.Add("Vary", "Origin");
        next(w, r);
        return;
      }
    }
  };
}

}  // namespace tolvex::server
