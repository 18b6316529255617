/*
 * Reads and writes SSDP datagrams as text. Parse accepts one of three kinds of start line, then
 * collects headers up to the blank line, refusing the whole datagram at the first malformed line.
 * It stores names in upper case, which Get relies on for its lookup. The builders strip line ends
 * and NULs from the text values they are given, so a value cannot add headers of its own.
 */
#include "discovery/ssdp_message.h"

#include <cctype>

namespace tolvex::discovery::ssdp {

namespace {

Error Fail(const std::string& what) { return Error::New("ssdp: " + what); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Next line without its end (CR LF or LF); false at the end of the data.
bool NextLine(std::string_view* rest, std::string_view* line, bool* terminated) {
  // Leftover data after the last LF is still returned, marked unterminated, so that Parse can
  // refuse a cut-off line.
  if (rest->empty()) return false;
  size_t nl = rest->find('\n');
  if (nl == std::string_view::npos) {
    *line = *rest;
    *terminated = false;
    rest->remove_prefix(rest->size());
  } else {
    *line = rest->substr(0, nl);
    *terminated = true;
    rest->remove_prefix(nl + 1);
  }
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

// Header values never carry a line end or NUL of their own.
std::string Clean(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

std::string HostHeader() { return std::string(kAddr) + ":" + std::to_string(kPort); }

}  // namespace

// The first of repeated headers wins; a missing header and an empty one both give "".
std::string Message::Get(std::string_view name) const {
  std::string want = Upper(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

Result<Message> Parse(std::string_view d) {
  if (d.empty()) return Fail("empty datagram");
  if (d.size() > kMaxDatagram) return Fail("datagram too large");
  std::string_view rest = d, line;
  bool terminated = false;
  NextLine(&rest, &line, &terminated);
  if (!terminated) return Fail("start line without line end");
  Message m;
  if (line.substr(0, 9) == "HTTP/1.1 " || line.substr(0, 9) == "HTTP/1.0 ") {
    // The nine matched characters keep this substr in range; a short code such as "20" yields
    // fewer than three characters and is refused.
    std::string_view code = line.substr(9, 3);
    if (code.size() != 3 || !std::isdigit(static_cast<unsigned char>(code[0])) ||
        !std::isdigit(static_cast<unsigned char>(code[1])) || !std::isdigit(static_cast<unsigned char>(code[2]))) {
      return Fail("malformed status line");
    }
    m.kind = Message::kResponse;
    m.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  } else if (line == "NOTIFY * HTTP/1.1") {
    m.kind = Message::kNotify;
  } else if (line == "M-SEARCH * HTTP/1.1") {
    m.kind = Message::kSearch;
  } else {
    return Fail("unknown start line");
  }
  while (NextLine(&rest, &line, &terminated)) {
    // Data may also end right after a complete header line; the blank line is not required.
    if (line.empty()) break;  // end of the headers
    if (!terminated) return Fail("header without line end");
    // Splits at the first colon only, so the colons inside a URL stay in the value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed header line");
    std::string_view name = Trim(line.substr(0, colon));
    if (name.empty()) return Fail("malformed header line");
    for (char c : name) {
      if (c <= ' ' || c == 0x7F) return Fail("malformed header name");
    }
    if (m.headers.size() >= kMaxHeaders) return Fail("too many headers");
    m.headers.emplace_back(Upper(name), std::string(Trim(line.substr(colon + 1))));
  }
  return m;
}

std::string SearchTarget(const std::string& group) { return "urn:tolvex:agent:" + group + ":1"; }

// Cuts the id out of a USN: "uuid:a1::urn:x" loses its prefix and then everything from the next
// colon, giving "a1". A USN without the prefix is cut at its first colon too, and one of four
// bytes or fewer, or just "uuid:", gives an empty id, which DiscoverPeers skips.
std::string AgentIDFromUSN(const std::string& usn) {
  if (usn.size() <= 4) return "";
  std::string_view s = usn;
  if (s.substr(0, 5) == "uuid:") s.remove_prefix(5);
  size_t colon = s.find(':');
  return std::string(colon == std::string_view::npos ? s : s.substr(0, colon));
}

std::string MSearch(const std::string& st, int mx) {
  // ServeLoop compares MAN with its quotes included, so they must stay.
  return "M-SEARCH * HTTP/1.1\r\nHOST: " + HostHeader() + "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(mx) +
         "\r\nST: " + Clean(st) + "\r\n\r\n";
}

std::string Alive(const Advert& a) {
  return "NOTIFY * HTTP/1.1\r\nHOST: " + HostHeader() + "\r\nNT: " + Clean(a.st) +
         "\r\nNTS: ssdp:alive\r\nUSN: " + Clean(a.usn) + "\r\nLOCATION: " + Clean(a.location) +
         "\r\nSERVER: " + Clean(a.server) + "\r\nCACHE-CONTROL: max-age=" + std::to_string(a.max_age) + "\r\n\r\n";
}

std::string ByeBye(const Advert& a) {
  // NT and USN are enough to name what leaves, so no location or lifetime is sent.
  return "NOTIFY * HTTP/1.1\r\nHOST: " + HostHeader() + "\r\nNT: " + Clean(a.st) +
         "\r\nNTS: ssdp:byebye\r\nUSN: " + Clean(a.usn) + "\r\n\r\n";
}

std::string SearchResponse(const Advert& a) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(a.max_age) +
         "\r\nEXT: \r\nLOCATION: " + Clean(a.location) + "\r\nSERVER: " + Clean(a.server) + "\r\nST: " + Clean(a.st) +
         "\r\nUSN: " + Clean(a.usn) + "\r\n\r\n";
}

}  // namespace tolvex::discovery::ssdp
