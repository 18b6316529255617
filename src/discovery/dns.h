// DNS messages as multicast DNS uses them: a parser that treats every packet
// as hostile (bounded names, backward-only compression pointers, counts
// checked against the bytes left) and a writer without compression.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tolvex::discovery::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
// mDNS: the top bit of the class asks for a unicast answer (questions) or
// flushes the cache (records).
inline constexpr uint16_t kClassTopBit = 0x8000;

inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxName = 255;  // wire form, length bytes included
inline constexpr size_t kMaxMessage = 9000;

// A name as its labels (bytes as sent; a label may hold a dot).
using Name = std::vector<std::string>;

// "a.b.local." for {"a","b","local"}; dots and backslashes inside labels are escaped.
std::string NameText(const Name& n);
// Splits dotted text into labels ("\." keeps a dot inside a label).
Result<Name> ParseNameText(std::string_view text);
// Case-insensitive (ASCII) comparison of names.
bool SameName(const Name& a, const Name& b);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
};

struct SRV {
  uint16_t priority = 0, weight = 0, port = 0;
  Name target;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  std::string rdata;  // raw, as received (names inside may be compressed)
  // Decoded forms by type (filled by the parser, read by the writer).
  Name ptr;                      // PTR
  SRV srv;                       // SRV
  std::vector<std::string> txt;  // TXT
  std::string address;           // A (4 bytes), AAAA (16 bytes)
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool IsResponse() const { return flags & 0x8000; }
};

// Parses one packet. Errors read "dns: <what>".
Result<Message> Parse(std::string_view packet);
// Writes a message (no compression). Records are written from their decoded
// forms for PTR, SRV, TXT, A and AAAA, from rdata otherwise. Fails for labels
// over 63 bytes, names over 255, TXT strings over 255 bytes or a message over
// kMaxMessage.
Result<std::string> Write(const Message& m);

}  // namespace tolvex::discovery::dns
