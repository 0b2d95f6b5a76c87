#pragma once
// Digests, Base64 and the password-based enciphered format (version 3):
//   [3][1][8-byte encryption salt][8-byte HMAC salt][16-byte IV]
//   [AES-256-CBC ciphertext, PKCS#7][32-byte HMAC-SHA256 of all before it]
// with both keys from PBKDF2-HMAC-SHA1, 10,000 rounds, 32 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pm::crypto {

using Bytes = std::vector<std::uint8_t>;

Bytes toBytes(const std::string& text);
std::string toText(const Bytes& bytes);

Bytes randomBytes(std::size_t count);
Bytes md5(const Bytes& data);
Bytes sha256(const Bytes& data);
Bytes hmacSha256(const Bytes& key, const Bytes& data);
std::string hexLower(const Bytes& data);
std::string base64Encode(const Bytes& data);
// None when the text is not strict Base64.
std::optional<Bytes> base64Decode(const std::string& text);
// A random UUID in upper case, 8-4-4-4-12.
std::string uuidString();

struct DecryptResult {
    std::optional<Bytes> data;
    std::string error;  // a description when data is absent
};

// Enciphers with fresh random salts and IV (an empty result only when the
// system's random source fails).
Bytes encryptWithPassword(const Bytes& plaintext, const std::string& password);
DecryptResult decryptWithPassword(const Bytes& message, const std::string& password);

}  // namespace pm::crypto
