/*
 * Wraps OpenSSL for digests, HMAC, hex and Base64 text, random bytes and UUIDs, and implements the
 * version-3 password format. encryptWithPassword draws both salts and the IV in one random call,
 * derives separate cipher and HMAC keys with deriveKey, enciphers, then appends an HMAC over
 * everything before it. decryptWithPassword checks length, header bytes and block alignment,
 * verifies the HMAC, and only then derives the cipher key and deciphers. CipherCtx frees its
 * OpenSSL context on every return path.
 */
#include "platform/keychain/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>

namespace pm::crypto {

namespace {

constexpr std::size_t kSaltSize = 8;
constexpr std::size_t kIVSize = 16;
// The version and options bytes, the two salts and the IV.
constexpr std::size_t kHeaderSize = 2 + kSaltSize * 2 + kIVSize;  // 34
constexpr std::size_t kHMACSize = 32;
constexpr int kRounds = 10000;

Bytes deriveKey(const std::string& password, const std::uint8_t* salt) {
    Bytes key(32);
    // One password with the two different salts gives the format's two independent 32-byte keys.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(kSaltSize), kRounds,
                      EVP_sha1(), static_cast<int>(key.size()), key.data());
    return key;
}

Bytes digest(const EVP_MD* md, const Bytes& data) {
    // Sized for the digest's output, then trimmed to the length OpenSSL reports writing.
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    // A zero count returns an empty vector without calling OpenSSL; a failed draw also returns
    // empty, which callers detect by the size.
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return {};
    return out;
}

Bytes md5(const Bytes& data) { return digest(EVP_md5(), data); }
Bytes sha256(const Bytes& data) { return digest(EVP_sha256(), data); }

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

std::string hexLower(const Bytes& data) {
    std::string s;
    char buf[3];
    for (auto b : data) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

std::string base64Encode(const Bytes& data) {
    // Four characters per started group of three bytes, so 5 bytes need 4 * 2 = 8; trimmed to the
    // count OpenSSL returns.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(n);
    return out;
}

std::optional<Bytes> base64Decode(const std::string& text) {
    // Strict: the length must be a multiple of 4 and only the Base64 alphabet and '=' may appear,
    // else none.
    if (text.size() % 4 != 0) return std::nullopt;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
    if (text.empty()) return Bytes{};
    // EVP_DecodeBlock yields 3 bytes per 4 characters, counting padding as zero bytes, so each
    // trailing '=' is subtracted below: a 4-character text ending in "==" gives 3 - 2 = 1 byte.
    Bytes out(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    if (text.size() >= 1 && text[text.size() - 1] == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string uuidString() {
    Bytes b = randomBytes(16);
    if (b.size() != 16) b.assign(16, 0);
    // Forces the version nibble to 4 and the variant's top two bits to 10, as RFC 4122 random
    // UUIDs have.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

Bytes encryptWithPassword(const Bytes& plaintext, const std::string& password) {
    // One draw supplies the encryption salt, HMAC salt and IV in that order, matching the header
    // layout.
    const Bytes salts = randomBytes(kSaltSize * 2 + kIVSize);
    if (salts.size() != kSaltSize * 2 + kIVSize) return {};
    const std::uint8_t* encSalt = salts.data();
    const std::uint8_t* hmacSalt = salts.data() + kSaltSize;
    const std::uint8_t* iv = salts.data() + kSaltSize * 2;
    const Bytes encKey = deriveKey(password, encSalt);
    const Bytes hmacKey = deriveKey(password, hmacSalt);

    Bytes out{3, 1};
    out.insert(out.end(), salts.begin(), salts.end());
    CipherCtx c;
    // PKCS#7 padding adds 1 to 16 bytes: a 20-byte plaintext becomes 32 bytes of ciphertext, and
    // the whole message 34 + 32 + 32 = 98 bytes.
    Bytes cipher(plaintext.size() + 16);
    int len1 = 0, len2 = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, encKey.data(), iv) != 1 ||
        EVP_EncryptUpdate(c.ctx, cipher.data(), &len1, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, cipher.data() + len1, &len2) != 1)
        return {};
    cipher.resize(static_cast<std::size_t>(len1 + len2));
    out.insert(out.end(), cipher.begin(), cipher.end());
    // The HMAC covers the header and ciphertext, so a changed version byte, salt or IV also fails
    // verification.
    const Bytes mac = hmacSha256(hmacKey, out);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

DecryptResult decryptWithPassword(const Bytes& message, const std::string& password) {
    // The smallest message taken is a 34-byte header, one 16-byte block and a 32-byte HMAC: 82
    // bytes.
    if (message.size() < kHeaderSize + 16 + kHMACSize) return {std::nullopt, "The message is too short"};
    if (message[0] != 3) return {std::nullopt, "Unknown header (version " + std::to_string(message[0]) + ")"};
    if (message[1] != 1) return {std::nullopt, "Unknown header (options " + std::to_string(message[1]) + ")"};
    const std::size_t cipherLen = message.size() - kHeaderSize - kHMACSize;
    if (cipherLen % 16 != 0) return {std::nullopt, "The ciphertext length is not a multiple of the block size"};
    const std::uint8_t* encSalt = message.data() + 2;
    const std::uint8_t* hmacSalt = encSalt + kSaltSize;
    const std::uint8_t* iv = hmacSalt + kSaltSize;
    // Only the HMAC key is derived before verification, so the second PBKDF2 run is spent on
    // messages that pass it.
    const Bytes hmacKey = deriveKey(password, hmacSalt);
    const Bytes signedPart(message.begin(), message.end() - kHMACSize);
    const Bytes mac = hmacSha256(hmacKey, signedPart);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(mac.data(), message.data() + message.size() - kHMACSize, kHMACSize) != 0)
        return {std::nullopt, "HMAC mismatch"};
    const Bytes encKey = deriveKey(password, encSalt);
    CipherCtx c;
    // One spare block of room for what the final call writes.
    Bytes plain(cipherLen + 16);
    int len1 = 0, len2 = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, encKey.data(), iv) != 1 ||
        EVP_DecryptUpdate(c.ctx, plain.data(), &len1, message.data() + kHeaderSize, static_cast<int>(cipherLen)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, plain.data() + len1, &len2) != 1)
        return {std::nullopt, "Decryption failed (bad padding)"};
    plain.resize(static_cast<std::size_t>(len1 + len2));
    return {std::move(plain), {}};
}

}  // namespace pm::crypto
