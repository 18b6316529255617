// SSDP datagrams: a parser that treats every datagram as hostile (bounded
// size, header count and line length; CR LF or bare LF line ends) and the
// writers of the four messages an agent sends.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tolvex::discovery::ssdp {

inline constexpr const char* kAddr = "239.255.255.250";
inline constexpr int kPort = 1900;
inline constexpr size_t kMaxDatagram = 8192;
inline constexpr size_t kMaxHeaders = 64;

struct Message {
  enum Kind { kNotify, kSearch, kResponse } kind = kNotify;
  int status = 0;                                            // responses
  std::vector<std::pair<std::string, std::string>> headers;  // names upper-cased, values trimmed
  // First value of a header (case-insensitive name), "" when absent.
  std::string Get(std::string_view name) const;
};

// Parses one datagram. Errors read "ssdp: <what>".
Result<Message> Parse(std::string_view datagram);

std::string SearchTarget(const std::string& group);  // "urn:tolvex:agent:<group>:1"
// The agent id inside a USN: none for 4 bytes or fewer; else without a
// leading "uuid:", up to the first ":".
std::string AgentIDFromUSN(const std::string& usn);

struct Advert {
  std::string st, usn, location, server;
  int max_age = 1800;
};
std::string MSearch(const std::string& st, int mx);
std::string Alive(const Advert& a);
std::string ByeBye(const Advert& a);
std::string SearchResponse(const Advert& a);

}  // namespace tolvex::discovery::ssdp
