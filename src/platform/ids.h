// Identifiers, encodings and digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::ids {

std::string NewUUID();  // random v4, lower-case "8-4-4-4-12"
std::string RandomBytes(size_t n);
std::string HexEncode(std::string_view bytes);
std::string Base32Encode(std::string_view bytes, bool pad = false);  // RFC 4648 alphabet
std::string Base64Encode(std::string_view bytes);                    // standard, padded
std::string Base64URLEncode(std::string_view bytes, bool pad = false);
// False on bad input.
bool Base64Decode(std::string_view text, std::string* out);
bool Base64URLDecode(std::string_view text, std::string* out);
std::string Sha256(std::string_view data);  // raw 32 bytes
std::string Sha256Hex(std::string_view data);

// A chat request's id, "req_%s_%s": the last 8 characters of the unpadded
// base-32 text of the decimal Unix-millisecond time, and the first 6 of the
// unpadded base-32 text of 4 random bytes (19 characters in all).
std::string GenerateRequestID();

// SHA-256 of data given in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  // The digest of everything given, as 64 lower-case hexadecimal digits;
  // the hasher then starts over.
  std::string HexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace tolvex::ids
