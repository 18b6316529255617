/*
 * Converts between DNS packets and Message structures. Parse checks the header counts, then reads
 * questions and the three record lists through a bounds-checked Reader; ReadName follows
 * compression pointers and ReadRecord decodes the data of known types. Write runs the other way
 * and spells out each name in full. Both directions stop at the first error and return no partial
 * message. NameText, ParseNameText and SameName handle names outside packets.
 */
#include "discovery/dns.h"

#include <cctype>

namespace tolvex::discovery::dns {

namespace {

Error Fail(const std::string& what) { return Error::New("dns: " + what); }

// A cursor over a byte view. Reads that don't fit return false, and pos_ must not pass the end or
// left() would wrap around. Seek does not check this, so its callers must pass positions already
// known to be in range.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  size_t pos() const { return pos_; }
  size_t left() const { return p_.size() - pos_; }
  bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = static_cast<uint8_t>(p_[pos_++]);
    return true;
  }
  // Network byte order, high byte first: the bytes 0x01 0x2C give 300. The casts to uint8_t keep
  // bytes above 0x7F from being sign-extended.
  bool U16(uint16_t* v) {
    if (left() < 2) return false;
    *v = static_cast<uint16_t>((static_cast<uint8_t>(p_[pos_]) << 8) | static_cast<uint8_t>(p_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  // May fail with the first two bytes already consumed, so the caller must give up on the packet.
  bool U32(uint32_t* v) {
    uint16_t hi, lo;
    if (!U16(&hi) || !U16(&lo)) return false;
    *v = (static_cast<uint32_t>(hi) << 16) | lo;
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (left() < n) return false;
    *out = p_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  void Seek(size_t pos) { pos_ = pos; }

 private:
  std::string_view p_;
  size_t pos_ = 0;
};

// Reads a name at the reader's position within `packet`. Compression
// pointers must point strictly before the start of the label sequence they
// come from, so they can never loop; at most 127 of them are followed.
Error ReadName(std::string_view packet, Reader* r, Name* out) {
  // packet must be the same view the reader was built on, because positions are used in both.
  out->clear();
  size_t wire = 1;  // the final zero byte
  size_t pos = r->pos();
  size_t limit = pos;  // pointers must go below this
  bool jumped = false;
  size_t resume = 0;
  int jumps = 0;
  while (true) {
    if (pos >= packet.size()) return Fail("name runs past the end of the packet");
    uint8_t len = static_cast<uint8_t>(packet[pos]);
    // Both top bits set mark a two-byte pointer whose other 14 bits are an offset from the start
    // of the packet: 0xC0 0x0C points to byte 12.
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= packet.size()) return Fail("truncated compression pointer");
      size_t target = (static_cast<size_t>(len & 0x3F) << 8) | static_cast<uint8_t>(packet[pos + 1]);
      // Compared with the start of the current label sequence, not with the pointer's own
      // position. For a name starting at 40 that jumps to 12, the next pointer must aim below 12,
      // so the targets keep falling and the loop ends.
      if (target >= limit) return Fail("compression pointer does not point backwards");
      if (++jumps > 127) return Fail("too many compression pointers");
      // Only the first pointer sets where the reader goes on: right after its two bytes, however
      // far the name jumps afterwards.
      if (!jumped) {
        resume = pos + 2;
        jumped = true;
      }
      pos = target;
      limit = target;
      continue;
    }
    if ((len & 0xC0) != 0) return Fail("unsupported label type");
    if (len == 0) {
      pos += 1;
      break;
    }
    if (pos + 1 + len > packet.size()) return Fail("label runs past the end of the packet");
    // Counts the uncompressed size, a length byte plus the text per label: "a.local" takes 1 + 2 +
    // 6 = 9. Labels reached through pointers count too, so a small packet cannot expand into a
    // huge name.
    wire += 1 + len;
    if (wire > kMaxName) return Fail("name longer than 255 bytes");
    out->emplace_back(packet.substr(pos + 1, len));
    pos += 1 + len;
  }
  r->Seek(jumped ? resume : pos);
  return Error();
}

Error ReadRecord(std::string_view packet, Reader* r, Record* rec) {
  if (auto err = ReadName(packet, r, &rec->name)) return err;
  uint16_t rdlen;
  if (!r->U16(&rec->type) || !r->U16(&rec->klass) || !r->U32(&rec->ttl) || !r->U16(&rdlen)) {
    return Fail("truncated record header");
  }
  size_t start = r->pos();
  std::string_view rd;
  if (!r->Bytes(rdlen, &rd)) return Fail("record data runs past the end of the packet");
  rec->rdata.assign(rd);
  size_t end = start + rdlen;
  // Names inside the data are read against the whole packet (they may be
  // compressed) but must not run past the data.
  Reader sub(packet.substr(0, end));
  // The sub-reader keeps packet offsets, as compression pointers need, and ends with the record:
  // data at 50 with length 10 gives a view of 60 bytes.
  sub.Seek(start);
  switch (rec->type) {
    case kTypePTR:
      if (auto err = ReadName(packet.substr(0, end), &sub, &rec->ptr)) return err;
      break;
    case kTypeSRV: {
      if (!sub.U16(&rec->srv.priority) || !sub.U16(&rec->srv.weight) || !sub.U16(&rec->srv.port)) {
        return Fail("truncated SRV record");
      }
      if (auto err = ReadName(packet.substr(0, end), &sub, &rec->srv.target)) return err;
      break;
    }
    case kTypeTXT: {
      // left() counts to the end of this record, not of the packet, so a string cannot reach into
      // the next record.
      while (sub.left() > 0) {
        uint8_t n;
        std::string_view s;
        if (!sub.U8(&n) || !sub.Bytes(n, &s)) return Fail("TXT string runs past the record");
        if (n > 0) rec->txt.emplace_back(s);  // an empty string is the empty TXT record
      }
      break;
    }
    case kTypeA:
      if (rdlen != 4) return Fail("A record of wrong length");
      rec->address.assign(rd);
      break;
    case kTypeAAAA:
      if (rdlen != 16) return Fail("AAAA record of wrong length");
      rec->address.assign(rd);
      break;
    default:
      break;
  }
  r->Seek(end);
  return Error();
}

void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

void PutU32(std::string* out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v & 0xFFFF));
}

// Checks the whole name before writing, so a failure leaves out unchanged. An empty label would
// write a zero byte and end the name early; a length up to 63 keeps the top two bits clear, which
// would otherwise read as a pointer.
Error PutName(std::string* out, const Name& n) {
  size_t wire = 1;
  for (const auto& l : n) {
    if (l.empty()) return Fail("empty label");
    if (l.size() > kMaxLabel) return Fail("label longer than 63 bytes");
    wire += 1 + l.size();
  }
  if (wire > kMaxName) return Fail("name longer than 255 bytes");
  for (const auto& l : n) {
    out->push_back(static_cast<char>(l.size()));
    out->append(l);
  }
  out->push_back('\0');
  return Error();
}

}  // namespace

// Escaping keeps label borders recoverable: {"a.b", "local"} becomes "a\.b.local.", which
// ParseNameText splits back into the same two labels. The root, having no labels, is ".".
std::string NameText(const Name& n) {
  std::string out;
  for (const auto& l : n) {
    for (char c : l) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// The final dot is optional, so "a.local" and "a.local." give the same labels. Empty text and "."
// both give the root, while "a..b" fails. A backslash at the very end is kept as an ordinary
// character.
Result<Name> ParseNameText(std::string_view text) {
  Name n;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      cur.push_back(text[++i]);
    } else if (c == '.') {
      if (cur.empty()) {
        if (i + 1 == text.size() && n.empty() && i == 0) break;  // "." is the root
        return Fail("empty label in " + std::string(text));
      }
      n.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) n.push_back(std::move(cur));
  size_t wire = 1;
  for (const auto& l : n) {
    if (l.size() > kMaxLabel) return Fail("label longer than 63 bytes");
    wire += 1 + l.size();
  }
  if (wire > kMaxName) return Fail("name longer than 255 bytes");
  return n;
}

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      // The casts matter: tolower is undefined for negative values other than EOF, which a plain
      // char may hold.
      if (std::tolower(static_cast<unsigned char>(a[i][j])) != std::tolower(static_cast<unsigned char>(b[i][j]))) {
        return false;
      }
    }
  }
  return true;
}

Result<Message> Parse(std::string_view packet) {
  if (packet.size() > kMaxMessage) return Fail("packet too large");
  Reader r(packet);
  Message m;
  // The minimum sizes assume a one-byte root name: 1 + 2 + 2 = 5 for a question, 1 + 2 + 2 + 4 + 2
  // = 11 for a record. One question and two answers thus need at least 27 bytes after the 12-byte
  // header.
  uint16_t qd, an, ns, ar;
  if (!r.U16(&m.id) || !r.U16(&m.flags) || !r.U16(&qd) || !r.U16(&an) || !r.U16(&ns) || !r.U16(&ar)) {
    return Fail("truncated header");
  }
  // A question takes at least 5 bytes and a record 11: counts that cannot fit
  // are refused before anything is read or allocated.
  if (static_cast<size_t>(qd) * 5 + (static_cast<size_t>(an) + ns + ar) * 11 > r.left()) {
    return Fail("counts larger than the packet");
  }
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (auto err = ReadName(packet, &r, &q.name)) return err;
    if (!r.U16(&q.type) || !r.U16(&q.klass)) return Fail("truncated question");
    m.questions.push_back(std::move(q));
  }
  // The sections follow one another without markers, so they must be read in the order of the
  // header counts.
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      Record rec;
      if (auto err = ReadRecord(packet, &r, &rec)) return err;
      list->push_back(std::move(rec));
    }
  }
  return m;
}

Result<std::string> Write(const Message& m) {
  std::string out;
  PutU16(&out, m.id);
  PutU16(&out, m.flags);
  // The header counts are 16 bits wide; a larger size would be cut off by the casts below.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return Fail("too many entries");
  }
  PutU16(&out, static_cast<uint16_t>(m.questions.size()));
  PutU16(&out, static_cast<uint16_t>(m.answers.size()));
  PutU16(&out, static_cast<uint16_t>(m.authorities.size()));
  PutU16(&out, static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto err = PutName(&out, q.name)) return err;
    PutU16(&out, q.type);
    PutU16(&out, q.klass);
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *list) {
      if (auto err = PutName(&out, rec.name)) return err;
      PutU16(&out, rec.type);
      PutU16(&out, rec.klass);
      PutU32(&out, rec.ttl);
      // Built apart from out because the length goes before the data and is known only once the
      // data is complete.
      std::string rd;
      switch (rec.type) {
        case kTypePTR:
          if (auto err = PutName(&rd, rec.ptr)) return err;
          break;
        case kTypeSRV:
          PutU16(&rd, rec.srv.priority);
          PutU16(&rd, rec.srv.weight);
          PutU16(&rd, rec.srv.port);
          if (auto err = PutName(&rd, rec.srv.target)) return err;
          break;
        case kTypeTXT:
          for (const auto& s : rec.txt) {
            if (s.size() > 255) return Fail("TXT string longer than 255 bytes");
            rd.push_back(static_cast<char>(s.size()));
            rd.append(s);
          }
          // An empty list is written as a single zero-length string, which ReadRecord turns back
          // into an empty list.
          if (rec.txt.empty()) rd.push_back('\0');
          break;
        case kTypeA:
        case kTypeAAAA:
          // Fails here on a length that ReadRecord would refuse on the way in.
          if (rec.address.size() != (rec.type == kTypeA ? 4u : 16u)) return Fail("address of wrong length");
          rd = rec.address;
          break;
        default:
          rd = rec.rdata;
      }
      if (rd.size() > 0xFFFF) return Fail("record data too large");
      PutU16(&out, static_cast<uint16_t>(rd.size()));
      out.append(rd);
      // Checked after each record so an oversized message stops growing early; the check after the
      // loops covers a message that holds only questions.
      if (out.size() > kMaxMessage) return Fail("message too large");
    }
  }
  if (out.size() > kMaxMessage) return Fail("message too large");
  return out;
}

}  // namespace tolvex::discovery::dns
