// The guard in front of every route: which web pages may talk to the
// server, and by which names a server without an API key may be reached.
//
// A browser tells the server which page a request comes from (Origin), and
// lets a page of any site send form and text posts, open event streams and
// WebSockets without asking the server first. So a request that carries an
// Origin must come from the server's own page (the Origin names the host and
// port the request was sent to, or the public URL) or from an origin the
// owner allows (AGENT_ALLOWED_ORIGINS); any other is refused with 403. A
// request without an Origin (curl, SDKs, peers, the server's own calls) is
// not a page's and goes on.
//
// A site can also point a name of its own at 127.0.0.1 and have its page
// talk to the server as its "own" page (DNS rebinding): both Host and Origin
// then carry the site's name. Without an API key the server therefore
// answers only to names it knows: IP addresses, "localhost", the machine's
// own names, the hosts of public_url and AGENT_URL, and the hosts of the
// allowed origins. With a key set, the key protects and any Host goes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace tolvex::server {

// The environment variable of the origins an owner allows.
inline constexpr const char* kAllowedOriginsEnv = "AGENT_ALLOWED_ORIGINS";

// An origin: scheme, host and port ("https://app.example.com" is https,
// app.example.com, 443). Scheme and host are lower-case, an IPv6 host is
// kept without its brackets, and a port left out is the scheme's default
// (80 for http, 443 for https, 0 for any other scheme).
struct WebOrigin {
  std::string scheme;
  std::string host;
  int port = 0;

  // "scheme://host[:port]", a trailing "/" allowed; none for anything else
  // (a path, user info, a bad port, "null").
  static std::optional<WebOrigin> Parse(std::string_view text);
  bool operator==(const WebOrigin&) const = default;
};

// What the guard knows besides the request: the allowed origins, and the
// names (lower-case, without a trailing dot) a keyless server answers to
// besides IP addresses, "localhost" and public_url's host.
struct OriginPolicy {
  std::vector<WebOrigin> allowed;
  std::vector<std::string> names;
};

// The policy of this process: the origins of AGENT_ALLOWED_ORIGINS (an entry
// that is not an origin is logged and left out), and as names the machine's
// own (its host name, its first label and that label under ".local"), the
// host of AGENT_URL and the hosts of the allowed origins.
OriginPolicy OriginPolicyFromEnv();

enum class OriginVerdict {
  kPass,           // no Origin, or the server's own page
  kAllowed,        // an allowed origin: answered with its own origin
  kPreflight,      // an allowed origin's preflight: answered here
  kForeignOrigin,  // refused
  kUnknownHost,    // refused (a keyless server, a name it does not know)
};

struct OriginDecision {
  OriginVerdict verdict = OriginVerdict::kPass;
  // The reason of a refusal, for the 403 reply and the log.
  std::string message;
};

// Decides one request. `public_url`: the configuration's (its origin counts
// as the server's own, and its host as a known name). `keyless`: no API key
// is set, so the request's Host must be a known name.
OriginDecision CheckRequestOrigin(const http::Request& r, const OriginPolicy& policy, std::string_view public_url,
                                  bool keyless);

// The guard around `next`: refusals get 403 with
// {"error":"Forbidden","message":...} and never reach `next`; an allowed
// origin's preflight gets 204 with what the browser asks for; every other
// request of an allowed origin goes on with its origin in
// Access-Control-Allow-Origin. Reads AGENT_API_KEY and public_url at every
// request.
http::Handler OriginGuard(http::Handler next, OriginPolicy policy);

}  // namespace tolvex::server
