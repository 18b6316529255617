#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvex::net {

namespace {

std::string_view V4Kind(const uint8_t* b) {
  const uint8_t a0 = b[0], a1 = b[1];
  if (a0 == 0) return "unspecified";  // 0.0.0.0/8, "this network"
  if (a0 == 127) return "loopback";
  if (a0 == 10) return "private";
  if (a0 == 172 && (a1 & 0xf0) == 16) return "private";
  if (a0 == 192 && a1 == 168) return "private";
  if (a0 == 169 && a1 == 254) return "link-local";
  if (a0 == 100 && (a1 & 0xc0) == 64) return "shared";
  if (a0 == 192 && a1 == 0 && b[2] == 0) return "reserved";  // protocol assignments
  if (a0 == 198 && (a1 & 0xfe) == 18) return "reserved";     // benchmarking
  if (a0 >= 224 && a0 < 240) return "multicast";
  if (a0 >= 240) return "reserved";  // includes the broadcast address
  return "";
}

std::mutex g_test_mu;
std::optional<IPAddress> g_test_public;

bool AllZero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IPAddress a;
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  a.v6 = true;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

std::optional<IPAddress> IPAddress::FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IPAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

void TreatAsPublicForTesting(const std::optional<IPAddress>& a) {
  std::lock_guard lk(g_test_mu);
  g_test_public = a;
}

std::string_view NonPublicKind(const IPAddress& a) {
  {
    std::lock_guard lk(g_test_mu);
    if (g_test_public && *g_test_public == a) return "";
  }
  const uint8_t* b = a.bytes.data();
  if (!a.v6) return V4Kind(b);
  if (AllZero(b, 16)) return "unspecified";
  if (AllZero(b, 15) && b[15] == 1) return "loopback";
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible) carry an IPv4 address.
  if (AllZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return V4Kind(b + 12);
  if (AllZero(b, 12)) return V4Kind(b + 12);
  // 64:ff9b::/96 reaches an IPv4 address through a NAT64 gateway.
  static const uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64, 12) == 0) return V4Kind(b + 12);
  if ((b[0] & 0xfe) == 0xfc) return "private";                     // fc00::/7 unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "private";     // fec0::/10 site-local
  if (b[0] == 0xff) return "multicast";
  return "";
}

const Error& ErrNotPublicAddress() {
  static const Error e = Error::New("destination is not a public address");
  return e;
}

Result<std::vector<IPAddress>> Resolve(const Context& ctx, const std::string& host, std::chrono::milliseconds limit) {
  if (auto lit = IPAddress::Parse(host)) return std::vector<IPAddress>{*lit};
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Error::New("lookup " + host + ": no such host");
  }
  if (Error e = ctx.Err()) return Error::Wrap("lookup " + host, e);

  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a
  // caller whose context ends first leaves it to finish alone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<IPAddress> addrs;
  };
  auto st = std::make_shared<State>();
  try {
    std::thread([st, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      std::vector<IPAddress> out;
      for (addrinfo* p = res; p; p = p->ai_next) {
        if (auto a = IPAddress::FromSockaddr(p->ai_addr)) {
          bool seen = false;
          for (const auto& o : out) seen = seen || o == *a;
          if (!seen) out.push_back(*a);
        }
      }
      if (res) freeaddrinfo(res);
      std::lock_guard lk(st->mu);
      st->rc = rc;
      st->addrs = std::move(out);
      st->done = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return Error::New("lookup " + host + ": cannot start the lookup");
  }

  DoneCallback wake(ctx, [st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  auto ready = [&] { return st->done || ctx.Done(); };
  if (limit.count() > 0) {
    if (!st->cv.wait_for(lk, limit, ready)) return Error::New("lookup " + host + ": i/o timeout");
  } else {
    st->cv.wait(lk, ready);
  }
  if (!st->done) {
    lk.unlock();
    Error e = ctx.Err();
    return Error::Wrap("lookup " + host, e ? e : ErrCanceled());
  }
  if (st->rc != 0) {
    std::string why = st->rc == EAI_NONAME || st->rc == EAI_NODATA ? "no such host" : gai_strerror(st->rc);
    for (auto& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error::New("lookup " + host + ": " + why);
  }
  if (st->addrs.empty()) return Error::New("lookup " + host + ": no such host");
  return st->addrs;
}

Result<std::vector<IPAddress>> ResolvePublic(const Context& ctx, const std::string& host,
                                             std::chrono::milliseconds limit) {
  auto addrs = Resolve(ctx, host, limit);
  if (!addrs.ok()) return addrs.error();
  for (const auto& a : *addrs) {
    if (!IsPublic(a)) return ErrNotPublicAddress();
  }
  return addrs;
}

Error CheckPublicURL(const Context& ctx, const std::string& url) {
  size_t sep = url.find("://");
  std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    if (sep == std::string::npos) {
      size_t colon = url.find(':');
      scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    }
    return Error::New("unsupported URL scheme \"" + scheme + "\" (only http and https)");
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f || c == '\\') return Error::New("malformed URL");
  }
  std::string_view rest = std::string_view(url).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || authority.find('%') != std::string_view::npos) {
    return Error::New("malformed URL");
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error::New("malformed URL");
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("malformed URL");
      port = after.substr(1);
    }
    if (!IPAddress::Parse(host)) return Error::New("malformed URL");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Error::New("malformed URL");
  }
  if (host.empty()) return Error::New("malformed URL");
  auto addrs = ResolvePublic(ctx, std::string(host), std::chrono::seconds(10));
  if (!addrs.ok()) return addrs.error();
  return Error();
}

}  // namespace tolvex::net
