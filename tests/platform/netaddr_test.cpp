// The public-address rule, and the HTTP client's guarded requests against
// servers on loopback. Nothing here sends traffic beyond loopback: refusals
// of other addresses happen before any connection is made.
#include "platform/netaddr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/http_client.h"

namespace tolvex::net {
namespace {

using namespace std::chrono_literals;

TEST(NetAddr, KindsOfAddresses) {
  struct Case {
    const char* addr;
    // Empty for an address that counts as public.
    const char* kind;
  } cases[] = {
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"10.0.0.1", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"192.168.1.1", "private"},
      {"169.254.169.254", "link-local"},
      {"100.64.0.1", "shared"},
      {"224.0.0.251", "multicast"},
      {"255.255.255.255", "reserved"},
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"[::1]", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:10.1.2.3", "private"},
      {"::ffff:169.254.169.254", "link-local"},
      {"::ffff:0.0.0.0", "unspecified"},
      {"::127.0.0.1", "loopback"},
      {"64:ff9b::a9fe:a9fe", "link-local"},
      {"fc00::1", "private"},
      {"fd12:3456::1", "private"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"fec0::1", "private"},
      {"ff02::fb", "multicast"},
      // Public ones.
      {"8.8.8.8", ""},
      {"172.32.0.1", ""},
      {"100.128.0.1", ""},
      {"169.255.0.1", ""},
      {"2001:4860:4860::8888", ""},
      {"::ffff:8.8.8.8", ""},
      {"fbff::1", ""},
  };
  for (const auto& c : cases) {
    auto a = IPAddress::Parse(c.addr);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(NonPublicKind(*a), c.kind) << c.addr;
  }
  // Parse takes numeric addresses alone: a host name, too few or too many parts, a digit that is
  // not hexadecimal and an unclosed bracket all give an empty result.
  for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4.5", "::g", "[::1", "example.com"}) {
    EXPECT_FALSE(IPAddress::Parse(bad)) << bad;
  }
  // The mapped form is kept when printed, although the table above has the same address judged as
  // 10.1.2.3.
  EXPECT_EQ(IPAddress::Parse("::ffff:10.1.2.3")->ToString(), "::ffff:10.1.2.3");
}

// Resolve reports whatever the lookup finds, while ResolvePublic turns a non-public result into
// ErrNotPublicAddress. Running both on localhost shows that the refusal comes from the check and
// not from a failed lookup.
TEST(NetAddr, NamesAreResolvedOnceAndEveryAddressChecked) {
  auto local = Resolve(Context::Background(), "localhost");
  ASSERT_TRUE(local.ok()) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_EQ(NonPublicKind(a), "loopback") << a.ToString();
  auto refused = ResolvePublic(Context::Background(), "localhost");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrNotPublicAddress()));
  // Numeric forms that the resolver reads as addresses are judged as such.
  for (const char* host : {"2130706433", "127.1", "0x7f.0.0.1", "0"}) {
    auto r = ResolvePublic(Context::Background(), host);
    EXPECT_FALSE(r.ok()) << host;
  }
  // The .invalid top-level domain is reserved and never resolves.
  auto missing = Resolve(Context::Background(), "no-such-host.invalid");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a prefix test. What follows the prefix is left out of the comparison
  // because resolvers word it differently.
  EXPECT_EQ(missing.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u) << missing.error().message();
  // A literal public address needs no lookup.
  auto pub = ResolvePublic(Context::Background(), "8.8.8.8");
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ((*pub)[0].ToString(), "8.8.8.8");
}

TEST(NetAddr, URLsHandedOnToABrowser) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://8.8.8.8/", true},
      {"HTTPS://8.8.8.8:8443/path?q#f", true},
      {"https://[2001:4860:4860::8888]/", true},
      {"http://127.0.0.1:4015/", false},
      {"http://[::1]/", false},
      {"http://10.1.2.3/", false},
      {"http://169.254.169.254/latest/meta-data/", false},
      {"http://localhost:4015/", false},
      {"http://localhost./", false},
      {"http://0.0.0.0/", false},
      {"http://[::]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[fd00::1]/", false},
      {"http://2130706433/", false},
      {"file:///etc/hostname", false},
      {"chrome://settings", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"ftp://8.8.8.8/", false},
      {"http://user@8.8.8.8/", false},
      {"http://8.8.8.8\\@127.0.0.1/", false},
      {"http://%31%32%37.0.0.1/", false},
      {"http:// 8.8.8.8/", false},
      {"http://8.8.8.8:80x/", false},
      {"http:///x", false},
  };
  for (const auto& c : cases) {
    Error e = CheckPublicURL(Context::Background(), c.url);
    // An Error converts to true when it holds a failure, so !e means the URL was accepted.
    EXPECT_EQ(!e, c.ok) << c.url << ": " << e.message();
  }
  // The table tells pass from fail; these two pin the reason, a refused address in one case and a
  // refused scheme in the other.
  EXPECT_TRUE(CheckPublicURL(Context::Background(), "http://127.0.0.1/").Is(ErrNotPublicAddress()));
  EXPECT_EQ(CheckPublicURL(Context::Background(), "file:///etc/hostname").message(),
            "unsupported URL scheme \"file\" (only http and https)");
}

// A loopback server that counts the requests it gets; a path "/to?<url>"
// answers a redirect to that URL.
class CountingServer {
 public:
  // The host serves both as the address to bind and as the host in URL(). Port 0 lets the system
  // choose a free port, so several servers can run side by side.
  explicit CountingServer(const std::string& host = "127.0.0.1")
      : host_(host), server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            // The handler runs while the test thread may call Paths(), hence the lock. The path is
            // recorded before the answer is sent, so once a fetch has returned, its request is
            // already in the list.
            std::lock_guard lk(mu_);
            paths_.push_back(r.path);
          }
          if (r.path == "/to") {
            w.Header().Set("Location", r.raw_query);
            w.WriteHeader(302);
            return;
          }
          w.Header().Set("Content-Type", "text/plain");
          w.WriteHeader(200);
          // The body names the path, which shows which page answered after a chain of redirects.
          w.Write("secret " + r.path);
        }) {
    // Non-fatal, since the fatal assertions of GoogleTest cannot be used in a constructor. Listen
    // gives a false value on success.
    EXPECT_FALSE(server_.Listen(host + ":0"));
    server_.Start();
  }
  ~CountingServer() { server_.Stop(); }
  std::string URL(const std::string& path = "/") const {
    return "http://" + host_ + ":" + std::to_string(server_.Port()) + path;
  }
  int Port() const { return server_.Port(); }
  std::vector<std::string> Paths() {
    // The copy is made under the lock, so the caller can look through it while requests still
    // arrive.
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  std::string host_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  // Declared last, so that the mutex and the list used by the handler are built before the server
  // and destroyed after it.
  http::Server server_;
};

// One fetch, redirects included. With public_only set it is the guarded request of a guest,
// without it the request of an owner, which may reach internal addresses. The timeout keeps a
// stuck connection from hanging the test.
Result<http::SimpleResponse> Get(const std::string& url, bool public_only) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = 5s;
  req.public_only = public_only;
  return http::Fetch(Context::Background(), req);
}

TEST(GuardedRequest, InternalAddressesAreRefusedBeforeConnecting) {
  CountingServer srv;
  const std::string port = std::to_string(srv.Port());
  // Four spellings of the same server: plain, by name, IPv4-mapped and as one decimal number.
  const std::vector<std::string> local = {"http://127.0.0.1:" + port + "/a", "http://localhost:" + port + "/b",
                                          "http://[::ffff:127.0.0.1]:" + port + "/c",
                                          "http://2130706433:" + port + "/d"};
  // Never connected to: a refusal comes from the address check itself.
  const std::vector<std::string> elsewhere = {
      "http://[::1]:" + port + "/", "http://10.0.0.1/",  "http://169.254.169.254/latest/meta-data/",
      "http://0.0.0.0:" + port,     "http://[fe80::1]/", "http://192.168.0.1:8080/"};
  for (const auto& url : local) {
    // The owner's request is fetched.
    auto owner = Get(url, false);
    // Success here proves that the server answers under this spelling, so the guest's failure
    // below must come from the guard.
    ASSERT_TRUE(owner.ok()) << url << ": " << owner.error().message();
    EXPECT_EQ(owner->status, 200);
  }
  // The four owner requests are the baseline. After the ten refused guest requests the count must
  // still be four.
  const size_t owner_hits = srv.Paths().size();
  EXPECT_EQ(owner_hits, local.size());
  std::vector<std::string> all = local;
  all.insert(all.end(), elsewhere.begin(), elsewhere.end());
  for (const auto& url : all) {
    auto guest = Get(url, true);
    ASSERT_FALSE(guest.ok()) << url;
    EXPECT_TRUE(guest.error().Is(ErrNotPublicAddress())) << url << ": " << guest.error().message();
    EXPECT_NE(guest.error().message().find("destination is not a public address"), std::string::npos);
  }
  EXPECT_EQ(srv.Paths().size(), owner_hits);
  // Other schemes stay refused for everyone.
  for (bool guarded : {false, true}) {
    // The scheme error has the same text in both modes, so the guard does not change it.
    auto f = Get("file:///etc/hostname", guarded);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\"");
  }
}

// 127.0.0.2 stands in for a public server: redirects from it are checked
// hop by hop, and the client never follows one into an internal address.
// Schemes are case-insensitive: "HTTP://" is fetched for an owner and
// judged by its address for a guest, like "http://"; other schemes stay
// refused in any case.
TEST(GuardedRequest, SchemesInAnyCase) {
  CountingServer inside;                // 127.0.0.1: internal
  CountingServer outside("127.0.0.2");  // treated as public
  TreatAsPublicForTesting(IPAddress::Parse("127.0.0.2"));
  struct Reset {
    ~Reset() { TreatAsPublicForTesting(std::nullopt); }
  } reset;
  const std::string in_port = std::to_string(inside.Port());
  const std::string out_port = std::to_string(outside.Port());
  struct Case {
    std::string url;
    bool guarded;
    const char* want;  // the body, or the error's text
  };
  const Case cases[] = {
      {"HTTP://127.0.0.1:" + in_port + "/a", false, "secret /a"},
      {"Http://localhost:" + in_port + "/b", false, "secret /b"},
      {"hTTp://127.0.0.2:" + out_port + "/c", true, "secret /c"},
      {"HTTP://127.0.0.1:" + in_port + "/d", true, "destination is not a public address"},
      {"HTTP://localhost:" + in_port + "/e", true, "destination is not a public address"},
      // A redirect whose target's scheme is upper case is followed, checked.
      {"HTTP://127.0.0.2:" + out_port + "/to?HTTP://127.0.0.2:" + out_port + "/f", true, "secret /f"},
      {"http://127.0.0.2:" + out_port + "/to?HTTP://127.0.0.1:" + in_port + "/g", true,
       "destination is not a public address"},
      {"FTP://127.0.0.1/x", false, "unsupported protocol scheme \"FTP\""},
      {"File:///etc/hostname", true, "unsupported protocol scheme \"File\""},
      {"HTTPX://127.0.0.1:" + in_port + "/h", false, "unsupported protocol scheme \"HTTPX\""},
  };
  for (const auto& tc : cases) {
    auto r = Get(tc.url, tc.guarded);
    // The wanted text also selects the check: with the prefix "secret " it is the whole body of a
    // success, otherwise a part of the error message.
    if (std::string(tc.want).rfind("secret ", 0) == 0) {
      ASSERT_TRUE(r.ok()) << tc.url << ": " << r.error().message();
      EXPECT_EQ(r->body, tc.want) << tc.url;
    } else {
      ASSERT_FALSE(r.ok()) << tc.url;
      EXPECT_NE(r.error().message().find(tc.want), std::string::npos) << tc.url << ": " << r.error().message();
    }
  }
  // The guarded /d and /e, the redirect target /g and the HTTPX request /h must have left no trace
  // on the internal server.
  for (const auto& p : inside.Paths()) EXPECT_TRUE(p == "/a" || p == "/b") << p;
  EXPECT_TRUE(http::IsHTTPURL("HTTPS://example.com/"));
  // A single slash after the colon is not enough.
  EXPECT_FALSE(http::IsHTTPURL("HTTP:/example.com/"));
  EXPECT_FALSE(http::IsHTTPURL("HTTP"));
}

TEST(GuardedRequest, RedirectsAreCheckedBeforeTheyAreFollowed) {
  CountingServer inside;                // 127.0.0.1: internal
  CountingServer outside("127.0.0.2");  // treated as public
  TreatAsPublicForTesting(IPAddress::Parse("127.0.0.2"));
  struct Reset {
    ~Reset() { TreatAsPublicForTesting(std::nullopt); }
  } reset;

  auto ok = Get(outside.URL("/plain"), true);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The exemption works for a direct request, so the failures further down are due to the redirect
  // targets.
  EXPECT_EQ(ok->body, "secret /plain");

  // A redirect within the public server is followed.
  auto hop = Get(outside.URL("/to?" + outside.URL("/next")), true);
  ASSERT_TRUE(hop.ok()) << hop.error().message();
  EXPECT_EQ(hop->body, "secret /next");

  const std::string port = std::to_string(inside.Port());
  for (const std::string& target :
       {inside.URL("/secret"), "http://localhost:" + port + "/secret", "http://[::1]:" + port + "/secret",
        std::string("http://169.254.169.254/x"), std::string("file:///etc/hostname")}) {
    auto r = Get(outside.URL("/to?" + target), true);
    ASSERT_FALSE(r.ok()) << target;
    // The file target is refused for its scheme, so the address error is not expected of it.
    if (target.rfind("file:", 0) != 0) {
      EXPECT_TRUE(r.error().Is(ErrNotPublicAddress())) << target << ": " << r.error().message();
    }
  }
  // An error alone could also come after a connection; the empty list shows that no request
  // arrived.
  EXPECT_TRUE(inside.Paths().empty());

  // The owner's request follows the same redirect.
  auto owner = Get(outside.URL("/to?" + inside.URL("/secret")), false);
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(owner->body, "secret /secret");

  // A chain of more than ten redirects ends with an error.
  std::string chain_url = outside.URL("/end");
  // Each round puts one more redirect in front, so twelve hops lead to /end, more than the ten
  // allowed.
  for (int i = 0; i < 12; ++i) chain_url = outside.URL("/to?") + chain_url;
  auto chain = Get(chain_url, true);
  ASSERT_FALSE(chain.ok());
  EXPECT_NE(chain.error().message().find("stopped after 10 redirects"), std::string::npos) << chain.error().message();
}

}  // namespace
}  // namespace tolvex::net
