/*
 * Checks the DNS and SSDP parsers with the three kinds of input a network can bring: well-formed
 * packets that have to read back as written, malformed ones that have to be refused, and seeded
 * mutations that may be either. Bytes and Header put raw DNS packets together by hand, so they can
 * hold what the writer would refuse, while SampleResponse goes through the writer for the round
 * trip. Mutate drives both fuzz tests, which let refused input pass and hold accepted input to the
 * parser's limits.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "discovery/dns.h"
#include "discovery/ssdp_message.h"

namespace tolvex::discovery {
namespace {

// Takes ints so that values above 127, such as 0xC0, can be listed without a cast for each.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Builds the 12 header bytes: id 0, the flags, then the four counts, each with its high byte
// first. The counts are not compared with any body, so a case can promise more than it holds. The
// default flags 0x8400 mark an authoritative response.
std::string Header(int qd, int an, int ns = 0, int ar = 0, int flags = 0x8400) {
  return Bytes(
      {0, 0, flags >> 8, flags & 0xFF, qd >> 8, qd & 0xFF, an >> 8, an & 0xFF, ns >> 8, ns & 0xFF, ar >> 8, ar & 0xFF});
}

// A typical DNS-SD answer: PTR, SRV, TXT and A, written by our writer.
std::string SampleResponse() {
  dns::Message m;
  m.flags = 0x8400;
  auto type = *dns::ParseNameText("_agent-default._tcp.local.");
  // The escaped dot belongs to the label, so the first label is "agent.one" and not two labels.
  auto inst = *dns::ParseNameText("agent\\.one._agent-default._tcp.local.");
  dns::Record ptr{type, dns::kTypePTR, dns::kClassIN, 120, {}, {}, {}, {}, {}};
  ptr.ptr = inst;
  // The top bit of the class travels with it, and the round trip expects to find both again.
  dns::Record srv{inst, dns::kTypeSRV, dns::kClassIN | dns::kClassTopBit, 120, {}, {}, {}, {}, {}};
  srv.srv = {0, 0, 4015, *dns::ParseNameText("host.local.")};
  dns::Record txt{inst, dns::kTypeTXT, dns::kClassIN, 120, {}, {}, {}, {}, {}};
  txt.txt = {"url=http://127.0.0.1:4015", "id=agent.one", "name=One", "f:a2a=1"};
  dns::Record a{*dns::ParseNameText("host.local."), dns::kTypeA, dns::kClassIN, 120, {}, {}, {}, {}, {}};
  a.address = Bytes({127, 0, 0, 1});
  m.answers = {ptr, srv, txt};
  m.additionals = {a};
  return *dns::Write(m);
}

TEST(DnsParser, RoundTripsADnsSdAnswer) {
  auto parsed = dns::Parse(SampleResponse());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->answers.size(), 3u);
  EXPECT_TRUE(parsed->IsResponse());
  // The text form has the escape put back, while the label itself, checked next, holds the bare
  // dot.
  EXPECT_EQ(dns::NameText(parsed->answers[0].ptr), "agent\\.one._agent-default._tcp.local.");
  EXPECT_EQ(parsed->answers[0].ptr[0], "agent.one");
  EXPECT_EQ(parsed->answers[1].srv.port, 4015);
  EXPECT_EQ(parsed->answers[1].klass, dns::kClassIN | dns::kClassTopBit);
  EXPECT_EQ(parsed->answers[2].txt[3], "f:a2a=1");
  EXPECT_EQ(parsed->additionals[0].address, Bytes({127, 0, 0, 1}));
  // Names match whatever their letter case, and the missing final dot makes no difference.
  EXPECT_TRUE(dns::SameName(*dns::ParseNameText("HOST.Local"), parsed->additionals[0].name));
}

TEST(DnsParser, FollowsBackwardCompressionPointers) {
  // Question "a.local", answer named by a pointer to it, PTR data "b" + pointer.
  std::string p = Header(1, 1) + Bytes({1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1}) +
                  Bytes({0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0xC0, 14});
  // Pointers count from the start of the packet. The header fills bytes 0 to 11, so the question
  // name starts at 12 with "a" and its "local" at 14. Pointer 12 therefore reads as "a.local.",
  // and "b" followed by pointer 14 as "b.local.".
  auto m = dns::Parse(p);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(dns::NameText(m->answers[0].name), "a.local.");
  EXPECT_EQ(dns::NameText(m->answers[0].ptr), "b.local.");
}

TEST(DnsParser, RefusesHostilePackets) {
  std::string label64 = Bytes({64}) + std::string(64, 'x');
  std::string long_name;
  // Each label is allowed by itself at 60 bytes, so only the total can be the reason for the
  // refusal.
  for (int i = 0; i < 5; ++i) long_name += Bytes({60}) + std::string(60, 'y');  // 305 bytes
  // Each packet breaks one rule. The "pointer loop" does point backward, from byte 14 to 12, but
  // to the start of its own name, so following it would never end. In "PTR name past its record"
  // the bytes of the name are in the packet, yet the record claims only 2 of them, so its own
  // length has to bound the name.
  struct Case {
    const char* name;
    std::string packet;
  } cases[] = {
      {"empty", ""},
      {"short header", Bytes({0, 0, 0})},
      {"question count past the end", Header(2, 0) + Bytes({0, 0, 1, 0, 1})},
      {"huge counts", Header(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF)},
      {"pointer to itself", Header(1, 0) + Bytes({0xC0, 12, 0, 1, 0, 1})},
      {"pointer forward", Header(1, 0) + Bytes({0xC0, 14, 0, 1, 0, 1, 1, 'a', 0})},
      {"pointer loop", Header(1, 0) + Bytes({1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"truncated pointer", Header(1, 0) + Bytes({1, 'a', 0xC0})},
      {"label over 63", Header(1, 0) + label64 + Bytes({0, 0, 1, 0, 1})},
      {"name over 255", Header(1, 0) + long_name + Bytes({0, 0, 1, 0, 1})},
      {"label past the end", Header(1, 0) + Bytes({9, 'a', 'b'}) + std::string(3, '\0')},
      {"reserved label type", Header(1, 0) + Bytes({0x40, 'a', 0, 0, 1, 0, 1})},
      {"rdata past the end", Header(0, 1) + Bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 1, 'a'})},
      {"TXT string past its record", Header(0, 1) + Bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"SRV short", Header(0, 1) + Bytes({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0})},
      {"PTR name past its record", Header(0, 1) + Bytes({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a', 'b', 'c', 0})},
      {"A of wrong length", Header(0, 1) + Bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"too large", Header(0, 0) + std::string(dns::kMaxMessage, '\0')},
  };
  for (const auto& c : cases) {
    auto m = dns::Parse(c.packet);
    EXPECT_FALSE(m.ok()) << c.name;
    if (!m.ok()) {
      // Finding the prefix at position 0 means that the message starts with it.
      EXPECT_EQ(m.error().message().rfind("dns: ", 0), 0u) << c.name;
    }
  }
  EXPECT_FALSE(dns::ParseNameText(std::string(64, 'a') + ".local").ok());
  EXPECT_FALSE(dns::ParseNameText("a..b").ok());
  dns::Message m;
  dns::Record txt{*dns::ParseNameText("x.local"), dns::kTypeTXT, dns::kClassIN, 0, {}, {}, {}, {}, {}};
  // One byte more than the length byte of a TXT string can state. The writer refuses it and does
  // not cut it.
  txt.txt = {std::string(256, 'v')};
  m.answers = {txt};
  EXPECT_FALSE(dns::Write(m).ok());
}

TEST(SsdpParser, ReadsTheThreeKinds) {
  ssdp::Advert a{ssdp::SearchTarget("g"), "uuid:agent-1", "http://127.0.0.1:4015", "Tolvex/1.0", 1800};
  auto alive = ssdp::Parse(ssdp::Alive(a));
  ASSERT_TRUE(alive.ok()) << alive.error().message();
  EXPECT_EQ(alive->kind, ssdp::Message::kNotify);
  // Header names are looked up without regard to case, here and in the lookups below.
  EXPECT_EQ(alive->Get("nts"), "ssdp:alive");
  EXPECT_EQ(alive->Get("NT"), "urn:tolvex:agent:g:1");
  EXPECT_EQ(alive->Get("cache-control"), "max-age=1800");
  auto resp = ssdp::Parse(ssdp::SearchResponse(a));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->kind, ssdp::Message::kResponse);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Get("Location"), "http://127.0.0.1:4015");
  EXPECT_EQ(resp->Get("USN"), "uuid:agent-1");
  // There is no blank line at the end and no space after "ST:", and both are accepted. The value
  // keeps its own colon, as only the first one splits the line.
  auto search = ssdp::Parse("M-SEARCH * HTTP/1.1\nHost: 239.255.255.250:1900\nMan: \"ssdp:discover\"\nST:ssdp:all\n");
  ASSERT_TRUE(search.ok()) << search.error().message();  // bare LF line ends are read
  EXPECT_EQ(search->kind, ssdp::Message::kSearch);
  EXPECT_EQ(search->Get("st"), "ssdp:all");
  EXPECT_EQ(ssdp::Parse(ssdp::ByeBye(a))->Get("NTS"), "ssdp:byebye");
  // Values we write never split into extra headers.
  ssdp::Advert evil = a;
  evil.location = "http://x\r\nEVIL: 1";
  // Get gives empty text for a header that is not there.
  EXPECT_EQ(ssdp::Parse(ssdp::Alive(evil))->Get("EVIL"), "");
}

TEST(SsdpParser, RefusesHostileDatagrams) {
  std::string many = "NOTIFY * HTTP/1.1\r\n";
  // The loop runs to kMaxHeaders inclusive and so adds one header too many. The missing blank line
  // at the end is not the reason for the refusal, as the search in the test above shows.
  for (size_t i = 0; i <= ssdp::kMaxHeaders; ++i) many += "X" + std::to_string(i) + ": v\r\n";
  for (const std::string& bad : std::vector<std::string>{
           "", "NOTIFY * HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1 \r\n",
           "NOTIFY * HTTP/1.1\r\nNo colon here\r\n\r\n", "NOTIFY * HTTP/1.1\r\n: empty name\r\n\r\n",
           "NOTIFY * HTTP/1.1\r\nUSN: uuid:x", "NOTIFY * HTTP/1.1\r\nBad Name: v\r\n\r\n", many,
           "NOTIFY * HTTP/1.1\r\n" + std::string(ssdp::kMaxDatagram, 'x')}) {
    auto m = ssdp::Parse(bad);
    EXPECT_FALSE(m.ok()) << bad.substr(0, 60);
  }
}

TEST(SsdpParser, AgentIdFromUSN) {
  struct {
    const char* usn;
    const char* id;
  } cases[] = {{"uuid:agent-1", "agent-1"},
               {"uuid:agent-1::urn:tolvex:agent:g:1", "agent-1"},
               {"uuid", ""},
               {"uuid:", ""},
               {"plain-id", "plain-id"},
               {"a:b:c", "a"},
               {"uuid:host:9", "host"}};
  // A leading "uuid:" is dropped and the id runs to the next colon, so "uuid:host:9" gives "host".
  // "uuid" alone gives no id, and text without that prefix is cut at its first colon too.
  for (const auto& c : cases) EXPECT_EQ(ssdp::AgentIDFromUSN(c.usn), c.id) << c.usn;
}

// Seeded random mutation of valid packets: every input must be refused or
// read without a crash, a hang or unbounded memory; what is read respects
// the limits. A fixed seed keeps failures reproducible.
template <class Check>
void Mutate(const std::vector<std::string>& seeds, int runs, uint32_t seed, Check check) {
  // The standard fixes the number sequence of this generator but not that of the library's
  // distributions, so plain remainders give the same inputs everywhere.
  std::mt19937 rng(seed);
  for (int i = 0; i < runs; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    // One to six edits, each made on the result of the one before.
    int edits = 1 + rng() % 6;
    for (int e = 0; e < edits; ++e) {
      // Position 0 is still valid for inserting and resizing when earlier edits have emptied the
      // string; the edits that touch an existing byte test for that first.
      size_t at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 7) {
        case 0:
          if (!s.empty()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          if (!s.empty()) s[at] ^= static_cast<char>(1 << (rng() % 8));
          break;
        case 2:
          s.insert(at, 1, static_cast<char>(rng()));
          break;
        case 3:
          if (!s.empty()) s.erase(at, 1 + rng() % 8);
          break;
        case 4:
          // Cuts the tail off, as a truncated packet would arrive.
          s.resize(at);
          break;
        case 5:
          // The values 0xC0 to 0xC3 have both top bits set, which marks a compression pointer; the
          // low two bits become the high bits of its offset, so targets reach up to 1023.
          if (!s.empty()) s[at] = static_cast<char>(0xC0 | (rng() % 4));  // pointers and label types
          break;
        case 6: {
          const auto& other = seeds[rng() % seeds.size()];
          size_t from = other.empty() ? 0 : rng() % other.size();
          // Splices in up to 31 bytes of a seed; substr stops by itself at that seed's end.
          s.insert(at, other.substr(from, rng() % 32));
          break;
        }
      }
    }
    check(s);
  }
}

TEST(ParserFuzz, DnsMutations) {
  std::string query = Header(1, 0, 0, 0, 0) + Bytes({1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1});
  std::string compressed = Header(1, 1) + Bytes({1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1}) +
                           Bytes({0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0xC0, 14});
  std::vector<std::string> seeds = {SampleResponse(), query, compressed};
  int accepted = 0;
  Mutate(seeds, 1'000'000, 20261214, [&](const std::string& p) {
    auto m = dns::Parse(p);
    // Refusal is a valid outcome for a mutated packet, so only accepted ones are looked at
    // further.
    if (!m.ok()) return;
    ++accepted;
    size_t items = m->questions.size() + m->answers.size() + m->authorities.size() + m->additionals.size();
    // The smallest item is a question for the root name: 1 byte of name, 2 of type and 2 of class.
    // More items than a fifth of the packet's bytes would mean that the header's counts were
    // believed without data behind them.
    ASSERT_LE(items * 5, p.size());
    auto check_name = [&](const dns::Name& n) {
      // Starts at 1 for the zero byte that ends a name; each label then adds its length byte and
      // its text. "a.local." comes to 1 + 2 + 6 = 9.
      size_t wire = 1;
      for (const auto& l : n) {
        ASSERT_LE(l.size(), dns::kMaxLabel);
        wire += 1 + l.size();
      }
      ASSERT_LE(wire, dns::kMaxName);
    };
    for (const auto& q : m->questions) check_name(q.name);
    for (const auto* list : {&m->answers, &m->authorities, &m->additionals}) {
      for (const auto& r : *list) {
        check_name(r.name);
        // Checked for records of every type; a name without labels counts as 1 and passes.
        check_name(r.ptr);
        check_name(r.srv.target);
        ASSERT_LE(r.rdata.size(), p.size());
      }
    }
  });
  EXPECT_GT(accepted, 0);  // the mutations also reach the readers past the header
}

TEST(ParserFuzz, SsdpMutations) {
  ssdp::Advert a{ssdp::SearchTarget("default"), "uuid:agent-1", "http://127.0.0.1:4015", "Tolvex/1.0", 1800};
  std::vector<std::string> seeds = {ssdp::Alive(a), ssdp::ByeBye(a), ssdp::SearchResponse(a), ssdp::MSearch(a.st, 3)};
  int accepted = 0;
  Mutate(seeds, 1'000'000, 1900, [&](const std::string& d) {
    auto m = ssdp::Parse(d);
    if (!m.ok()) return;
    ++accepted;
    ASSERT_LE(m->headers.size(), ssdp::kMaxHeaders);
    for (const auto& [k, v] : m->headers) {
      // A line ends at LF, with or without a CR before it, so no LF may be left inside a name or a
      // value.
      ASSERT_EQ(k.find_first_of("\r\n"), std::string::npos);
      ASSERT_EQ(v.find('\n'), std::string::npos);
    }
    (void)ssdp::AgentIDFromUSN(m->Get("USN"));
  });
  // With nothing accepted, the checks above would never have run and the test would prove nothing.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tolvex::discovery
