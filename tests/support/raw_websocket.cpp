/*
 * Speaks the client side of WebSocket byte by byte over a RawClient. After the upgrade succeeds,
 * the caller sends what ClientFrame builds and reads answers with ReadServerFrame, whose result
 * CloseCodeOf interprets. Handshake and frames share the client's buffer, so frame bytes that
 * arrive together with the response head are not lost.
 */
#include "support/raw_websocket.h"

namespace tolvex::test_support {

bool UpgradeWebSocket(RawClient& c, const std::string& path) {
  c.Send("GET " + path +
         " HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  RawClient::Response head;
  // ReadHead stores header names in lower case, hence the lower-case lookup; the accept value can
  // be a constant because the key sent is one.
  return c.ReadHead(&head) && head.status == 101 &&
         head.Header("sec-websocket-accept") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
}

std::string ClientFrame(uint8_t b0, const std::string& payload, bool mask) {
  std::string f(1, static_cast<char>(b0));
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  uint8_t m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else {
    // 126 announces a 16-bit length, high byte first: 300 bytes give 0x01 0x2C. The payload must
    // not exceed 65535 bytes.
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ (mask ? key[i % 4] : 0)));
  }
  return f;
}

ServerFrame ReadServerFrame(RawClient& c, int timeout_ms) {
  ServerFrame f;
  std::string h;
  if (!c.ReadN(2, &h, timeout_ms)) return f;
  // Server frames are never masked: a masked one reads as no frame.
  if (static_cast<unsigned char>(h[1]) & 0x80) return f;
  size_t len = static_cast<unsigned char>(h[1]) & 0x7F;
  if (len == 126) {
    std::string ext;
    if (!c.ReadN(2, &ext, timeout_ms)) return f;
    len = (static_cast<size_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
  }
  if (len > 0 && !c.ReadN(len, &f.payload, timeout_ms)) return f;
  // Set last, so a frame cut short still reports -1.
  f.op = static_cast<unsigned char>(h[0]);
  return f;
}

int CloseCodeOf(const ServerFrame& f) {
  // The code is the payload's first two bytes, high byte first: 0x03 0xE8 is 1000. A close frame
  // without a code also gives -1.
  if (f.op != 0x88 || f.payload.size() < 2) return -1;
  return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
}

}  // namespace tolvex::test_support
