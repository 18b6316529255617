// Requests a careless or hostile client sends: huge fields, broken framing and
// random bytes. None of them may end the process; each gets Go's answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "platform/http.h"
#include "platform/http_internal.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/raw_client.h"

namespace tolvex::http {
namespace {

using tolvex::test_support::RawClient;

// Throws oversized, malformed and randomly damaged HTTP requests at a live server, or straight at
// the request reader, and checks the answers and that serving goes on. The fixture runs a server
// on a loopback port for one test: it listens first, then starts, and stops when it goes out of
// scope. The table tests send each case on its own connection and compare status and body. The
// random tests damage valid seed requests with a seeded generator, whose state is shared by every
// draw. The last two tests change the descriptor limit of the whole process and put it back.
class ServerFixture {
 public:
  explicit ServerFixture(Handler h) : server_(std::move(h)) {
    // Port 0 lets the kernel pick a free port, so port() has to ask the server for the real one
    // after Listen.
    auto err = server_.Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    server_.Start();
  }
  ~ServerFixture() { server_.Stop(); }
  int port() const { return server_.Port(); }

 private:
  Server server_;
};

// Sends raw bytes on a fresh connection and reads one response.
RawClient::Response RoundTrip(int port, const std::string& bytes) {
  RawClient c(port);
  try {
    c.Send(bytes);
  } catch (...) {
    // The server may answer and close before it has read everything.
  }
  // The read is tried even after a failed send, because an early refusal such as 431 may already
  // be waiting in the socket.
  return c.ReadResponse();
}

// The reply makes the parsed sizes visible to the client: a truncated field would show up as a
// smaller number. The host is counted separately from the header list, and names count as well as
// values.
Handler EchoSizes() {
  return [](ResponseWriter& w, Request& r) {
    size_t longest = r.host.size();
    for (const auto& [name, values] : r.headers.All()) {
      longest = std::max(longest, name.size());
      for (const auto& v : values) longest = std::max(longest, v.size());
    }
    w.Write("longest=" + std::to_string(longest) + " body=" + std::to_string(r.body.size()));
  };
}

TEST(HttpHostile, LargeHeaderFieldsAreServedOrRefusedWithoutEndingTheProcess) {
  ServerFixture s(EchoSizes());
  const std::string big(65534, 'a');
  const std::string bigger(70000, 'b');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The sizes lie on both sides of 65535, the largest 16-bit length. The long name is "X" plus
  // 70000 bytes, hence 70001. The trailer case reports 17, the length of "Transfer-Encoding",
  // which shows that the trailer is read past but not added to the request's headers. At 1100000
  // bytes the head is refused with 431.
  const Case cases[] = {
      {"value of 65534", "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 200, "longest=65534 body=0"},
      {"name of 70000", "GET /health HTTP/1.1\r\nHost: t\r\nX" + bigger + ": 1\r\n\r\n", 200, "longest=70001 body=0"},
      {"host of 70000", "GET /health HTTP/1.1\r\nHost: " + bigger + "\r\n\r\n", 200, "longest=70000 body=0"},
      {"trailer of 70000",
       "POST /chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " + bigger +
           "\r\n\r\n",
       200, "longest=17 body=3"},
      {"head over the limit", "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100000, 'c') + "\r\n\r\n",
       431, "431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RoundTrip(s.port(), tc.request);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
  }
  // Still serving.
  RawClient c(s.port());
  // A fresh connection shows that the refusals above ended at most their own connections.
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
}

TEST(HttpHostile, HeadChecksAnswerAsGoDoes) {
  ServerFixture s(EchoSizes());
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // Host is required and must be single in HTTP/1.1, whatever its case, while HTTP/1.0 may leave
  // it out. The one transfer coding accepted here is a single "chunked" in any case; gzip, a list
  // or a repeated header gets 501.
  const Case cases[] = {
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"no host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 200, "longest=0 body=0"},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"obsolete folding", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", 400, "400 Bad Request"},
      {"chunked is fine", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200,
       "longest=17 body=1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RoundTrip(s.port(), tc.request);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    // After a refusal the end of the request is uncertain, so later bytes on the connection could
    // not be told from a new request.
    if (tc.status >= 400) {
      EXPECT_EQ(r.Header("connection"), "close");
    }
  }
}

// Valid requests the mutations start from.
const std::vector<std::string>& Seeds() {
  // Built once and never empty, which the callers rely on when they take a random number modulo
  // the size. The fourth seed holds two requests back to back, so the reader also has to find
  // where the second one begins.
  static const std::vector<std::string> seeds = {
      "GET /health HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /chat?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nX-API-Key: k\r\n\r\nhello",
      "POST /chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
      "GET http://h/a%20b HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n",
      "PUT /config HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
  };
  return seeds;
}

// Takes its own copy, so the seed stays intact, and applies one to six changes, each to the result
// of the one before.
std::string Mutate(std::mt19937_64& rng, std::string s) {
  static const char* const kTokens[] = {"\r\n",
                                        "\r\n\r\n",
                                        ":",
                                        " ",
                                        "\t",
                                        "\n",
                                        "\r",
                                        "\0",
                                        "%",
                                        "%zz",
                                        "chunked",
                                        "Content-Length: ",
                                        "Transfer-Encoding: ",
                                        "Host: ",
                                        "ffffffffffffffff",
                                        "-1",
                                        "HTTP/1.1",
                                        "HTTP/9.9",
                                        "\xff\xfe",
                                        ","};
  int rounds = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < rounds; ++i) {
    // The position may equal the size, which is valid for inserting at the end. Where a byte must
    // exist it is wrapped: with 10 bytes, position 10 becomes 0. An earlier cut can leave the
    // string empty, so those cases check for that before dividing by the size.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // drop a span
        // erase stops at the end of the string, so a span that reaches past it is simply shorter;
        // substr below does the same.
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 2:  // insert a token
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      case 3:  // duplicate a span
        if (!s.empty()) {
          size_t from = rng() % s.size();
          s.insert(pos, s.substr(from, 1 + rng() % 16));
        }
        break;
      case 4:  // a long run (sometimes past the 64 KiB a field library may hold)
        // One run in 256 is 66000 to 66999 bytes long, the rest are 0 to 299, which keeps most
        // inputs small and the loop fast.
        s.insert(pos, std::string(rng() % 256 == 0 ? 66000 + rng() % 1000 : rng() % 300, "a:\r "[rng() % 4]));
        break;
      case 5:  // cut
        // The position is at most the size, so this only shortens the string, possibly to nothing,
        // or leaves it as it is.
        s.resize(pos);
        break;
      default:  // append another seed
        s += Seeds()[rng() % Seeds().size()];
        break;
    }
  }
  return s;
}

// Feeds the bytes in random pieces and reads requests until the reader gives up.
void ReadAll(std::mt19937_64& rng, const std::string& input, std::set<int>* statuses) {
  size_t off = 0;
  // Small inputs arrive in pieces of 1 to 64 bytes, so that tokens are split at many places. Large
  // ones use 4096, since tiny pieces would take thousands of calls.
  size_t piece = input.size() > 4096 ? 4096 : 1 + rng() % 64;
  internal::RequestReader reader(
      [&](char* buf, size_t n) -> long {
        // Once the input is used up this gives 0, which tells the reader that the stream has
        // ended, as recv does.
        size_t k = std::min({n, piece, input.size() - off});
        std::memcpy(buf, input.data() + off, k);
        off += k;
        return static_cast<long>(k);
      },
      (1 << 20) + 4096, 1 << 20);
  // Status 0 means a request was read and the next may follow; anything else ends the input. The
  // bound keeps one input from yielding requests without end.
  for (int i = 0; i < 64; ++i) {
    internal::RawRequest r = reader.Next([] {});
    statuses->insert(r.status);
    if (r.status != 0) return;
  }
}

TEST(HttpHostile, RequestReaderSurvivesMutatedInput) {
  // Seeded, so a failure can be replayed; HTTP_FUZZ_ITERATIONS makes a longer run.
  const char* env = std::getenv("HTTP_FUZZ_ITERATIONS");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const long default_iterations = 200000;  // the instrumented builds are several times slower
#else
  const long default_iterations = 1000000;
#endif
  // A value that is not a number becomes 0 iterations, and the last check of the test then fails
  // because no status was seen.
  const long iterations = env ? std::atol(env) : default_iterations;
  // All draws come from this one generator, so an added or removed draw changes every input after
  // it.
  std::mt19937_64 rng(20261214);
  std::set<int> statuses;
  for (long i = 0; i < iterations; ++i) {
    const std::string& seed = Seeds()[rng() % Seeds().size()];
    ReadAll(rng, Mutate(rng, seed), &statuses);
  }
  for (int st : statuses) {
    EXPECT_TRUE(st == 0 || st == -1 || st == 400 || st == 413 || st == 431 || st == 501) << st;
  }
  // Both outcomes must occur, or the mutations would be exercising only one side of the parser.
  EXPECT_TRUE(statuses.count(0) && statuses.count(400));
}

TEST(HttpHostile, ServerSurvivesMutatedRequests) {
  ServerFixture s(EchoSizes());
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string bytes = Mutate(rng, Seeds()[rng() % Seeds().size()]);
    RawClient c(s.port());
    try {
      c.Send(bytes);
    } catch (...) {
    }
    ::shutdown(c.fd(), SHUT_WR);
    // The write side is closed by now, so a request cut short meets the end of input instead of
    // waiting for more. The answer is ignored, since a damaged request may earn any or none.
    c.ReadResponse(false, 2000);
  }
  RawClient c(s.port());
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
}

TEST(HttpHostile, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A soft limit may not exceed the hard one, so 64 could not be set below.
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too small";
  rlimit low = saved;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard limit again.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(proc::RaiseOpenFileLimit(), static_cast<uint64_t>(saved.rlim_max));
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(HttpHostile, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  std::atomic<int> accept_errors{0};
  log::SetSinkForTesting([&](std::string_view line) {
    if (line.find("Accept error") != std::string_view::npos) ++accept_errors;
  });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    ServerFixture s(EchoSizes());
    rlimit low = saved;
    // Caps how many files the loop below must open: a soft limit of 1048576 becomes 4096, while
    // 1024 stays.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Use up every descriptor but one, which the client takes: the server's
    // accept then fails with EMFILE.
    std::vector<int> hogs;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      hogs.push_back(fd);
    }
    ASSERT_FALSE(hogs.empty());
    ::close(hogs.back());
    hogs.pop_back();
    {
      RawClient c(s.port());
      // The kernel completes the connection from the listen queue, so connecting and sending work
      // before the server accepts. The bytes wait in the socket and are served later without being
      // sent again.
      c.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
      RawClient::Response none = c.ReadResponse(false, 300);
      EXPECT_FALSE(none.ok);  // not accepted while no descriptor is free
      // Frees up to 16 descriptors, leaving room beyond the accepted socket itself.
      for (int i = 0; i < 16 && !hogs.empty(); ++i) {
        ::close(hogs.back());
        hogs.pop_back();
      }
      RawClient::Response r = c.ReadResponse(false, 5000);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.status, 200);
    }
    for (int fd : hogs) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    RawClient c2(s.port());
    EXPECT_EQ(c2.Do("GET", "/health").status, 200);
  }
  // The server has stopped at the end of the block above, so the count is final when it is
  // checked.
  log::SetSinkForTesting(nullptr);
  EXPECT_EQ(accept_errors.load(), 1);  // logged once, not per retry
}

}  // namespace
}  // namespace tolvex::http
