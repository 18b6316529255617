// A raw WebSocket client's side over RawClient, for server tests that send
// exact frames (split, masked or not, cut short): the opening handshake,
// client frames and the server's frames read back.
#pragma once

#include <cstdint>
#include <string>

#include "support/raw_client.h"

namespace tolvex::test_support {

// Sends the opening handshake for `path` (with the key of the standard's
// example) and reads the answer: true for 101 with the matching accept key.
bool UpgradeWebSocket(RawClient& c, const std::string& path);

// One client frame: first byte b0 (FIN, opcode), the payload masked unless
// told otherwise; 7- or 16-bit length.
std::string ClientFrame(uint8_t b0, const std::string& payload, bool mask = true);

struct ServerFrame {
  int op = -1;  // the first byte; -1 when none could be read
  std::string payload;
};
// Reads one server frame (unmasked, 7- or 16-bit length).
ServerFrame ReadServerFrame(RawClient& c, int timeout_ms = 5000);
// The code of a close frame; -1 for any other frame.
int CloseCodeOf(const ServerFrame& f);

}  // namespace tolvex::test_support
