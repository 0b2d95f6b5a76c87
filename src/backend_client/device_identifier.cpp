/*
 * Derives and keeps this computer's device identifier, and hashes and enciphers texts with a
 * password read from the defaults or built in. deviceUUID first asks savedUUID, which deciphers
 * the copy kept in the defaults and falls back to the keyring's copy. Only when neither gives an
 * identifier does deviceUUID pick a raw one, store it enciphered in both places, and hand out its
 * MD5. The machine-id path is shared state behind its own mutex so that tests can point it
 * elsewhere.
 */
#include "backend_client/device_identifier.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "backend_client/backend_config.h"
#include "platform/keychain/crypto.h"
#include "platform/keychain/keychain.h"

namespace pm {

namespace {

// Guards gMachineIdPath, which setMachineIdPathForTesting sets and macUUID reads.
std::mutex gPathMutex;
std::optional<std::filesystem::path> gMachineIdPath;

// The built-in password, kept out of plain sight: each stored byte is
// combined with a value that depends on its position.
std::string builtInPassword() {
    static const unsigned char stored[20] = {0x70, 0x32, 0x6e, 0x6f, 0x29, 0x41, 0x70, 0x36, 0x6d, 0x2d,
                                             0x78, 0x3d, 0x53, 0x3c, 0x76, 0x3b, 0x5b, 0x7b, 0x6c, 0x6e};
    std::string out(20, '\0');
    for (int i = 0; i < 20; ++i) out[i] = static_cast<char>(stored[i] ^ ((i * 7 + 3) & 0x1f));
    return out;
}

// Gives none for an absent key or a non-string value; an empty string comes back as "".
std::optional<std::string> defaultsString(UserDefaults& defaults, const std::string& key) {
    const auto v = defaults.object(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

}  // namespace

std::string StringCrypto::fixedPassword(UserDefaults& defaults) {
    // An empty setting counts as none.
    auto set = defaultsString(defaults, BackendSettings::kDeviceIdentifierPassword);
    return set && !set->empty() ? *set : builtInPassword();
}

std::string StringCrypto::MD5Hash(const std::string& text) { return crypto::hexLower(MD5HashData(text)); }

Bytes StringCrypto::MD5HashData(const std::string& text) {
    // A text longer than 0xffffffff bytes throws std::length_error instead of being hashed;
    // SHA256Hash does the same.
    if (text.size() > 0xffffffffULL) throw std::length_error("Buffer Overflow: Input string is too long");
    return crypto::md5(crypto::toBytes(text));
}

Bytes StringCrypto::SHA256Hash(const std::string& text) {
    if (text.size() > 0xffffffffULL) throw std::length_error("Buffer Overflow: Input string is too long");
    return crypto::sha256(crypto::toBytes(text));
}

std::string StringCrypto::encryptedStringWithFixedKey(UserDefaults& defaults, const std::string& text) {
    return crypto::base64Encode(crypto::encryptWithPassword(crypto::toBytes(text), fixedPassword(defaults)));
}

std::optional<std::string> StringCrypto::decryptedStringWithFixedKey(UserDefaults& defaults,
                                                                     const std::string& base64) {
    // Text that is not valid base64 goes on as empty bytes, so decryptWithPassword decides the
    // result. Any failure logs only the byte count and gives none.
    const auto data = crypto::base64Decode(base64);
    const Bytes bytes = data.value_or(Bytes{});
    auto result = crypto::decryptWithPassword(bytes, fixedPassword(defaults));
    if (!result.data) {
        spdlog::error("Error when decrypting data (size:{})", bytes.size());
        return std::nullopt;
    }
    return crypto::toText(*result.data);
}

std::optional<std::string> PMUUID::savedUUID(UserDefaults& defaults, KeyStore& keys) {
    // An absent or non-string settings entry counts as empty, and the lookup goes straight to the
    // keyring.
    const std::string stored = defaultsString(defaults, kDefaultsKey).value_or("");
    if (!stored.empty()) {
        auto raw = StringCrypto::decryptedStringWithFixedKey(defaults, stored);
        if (raw && !raw->empty()) return raw;
        // A damaged settings copy: the keyring's copy still names this device.
    }
    const auto lookup = keys.password(kKeychainService, kKeychainAccount);
    // Any keyring status other than Ok, or an empty entry, means there is no saved identifier.
    if (lookup.status != KeyStoreStatus::Ok || lookup.value.empty()) return std::nullopt;
    return StringCrypto::decryptedStringWithFixedKey(defaults, lookup.value);
}

std::optional<std::string> PMUUID::appleIFA() { return std::nullopt; }
std::optional<std::string> PMUUID::appleIFV() { return std::nullopt; }

std::optional<std::string> PMUUID::macUUID() {
    std::filesystem::path path = "/etc/machine-id";
    {
        std::lock_guard lock(gPathMutex);
        if (gMachineIdPath) path = *gMachineIdPath;
    }
    std::ifstream in(path);
    std::string id;
    // Only the first line of the file is read. Trailing whitespace, including "\r", is trimmed,
    // and what remains must be exactly 32 hex digits.
    if (!in || !std::getline(in, id)) return std::nullopt;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    if (id.size() != 32) return std::nullopt;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Never hand out the machine identifier itself: derive one for this
    // application (HMAC-SHA256 keyed by the machine identifier).
    static const std::string appId = "com.pelmarot.device-identifier";
    Bytes h = crypto::hmacSha256(crypto::toBytes(id), crypto::toBytes(appId));
    // Keeps the first 16 of the 32 HMAC bytes, then sets the version nibble to 4 and the variant's
    // top bits to 10. For example, h[6] 0xA7 becomes 0x47 and h[8] 0xFF becomes 0xBF.
    h.resize(16);
    h[6] = static_cast<std::uint8_t>((h[6] & 0x0f) | 0x40);
    h[8] = static_cast<std::uint8_t>((h[8] & 0x3f) | 0x80);
    // 32 hex digits plus four hyphens fill 36 characters, and the 37th holds the terminating zero;
    // the digits are upper-case.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", h[0], h[1],
                  h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15]);
    return std::string(buf);
}

std::optional<std::string> PMUUID::appInstallID(UserDefaults& defaults) {
    // Made on the first call and stored, so later calls return the same value as long as the
    // setting stays.
    if (auto v = defaultsString(defaults, kAppInstallIDKey); v && !v->empty()) return v;
    const std::string fresh = crypto::uuidString();
    defaults.set(kAppInstallIDKey, fresh);
    return fresh;
}

std::optional<std::string> PMUUID::deviceUUID(UserDefaults& defaults, KeyStore& keys) {
    // The stored raw identifier is handed out as its MD5, the same digest that was returned when
    // it was first made.
    if (auto saved = savedUUID(defaults, keys); saved && !saved->empty()) return StringCrypto::MD5Hash(*saved);
    std::optional<std::string> raw = appleIFA();
    if (!raw) raw = appleIFV();
    // Here appleIFA and appleIFV always give none, so the machine-id derivation is the first
    // source that can answer, and a random UUID is the last.
    if (!raw) raw = macUUID();
    if (!raw || raw->empty()) {
        raw = crypto::uuidString();
        spdlog::info("[Auth] creating device UUID");
    }
    // The same enciphered text goes to both the keyring and the defaults, so savedUUID can recover
    // the identifier from either one if the other is lost or damaged.
    const std::string enciphered = StringCrypto::encryptedStringWithFixedKey(defaults, *raw);
    keys.setPassword(kKeychainService, kKeychainAccount, enciphered);
    defaults.set(kDefaultsKey, enciphered);
    return StringCrypto::MD5Hash(*raw);
}

void PMUUID::setMachineIdPathForTesting(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(gPathMutex);
    gMachineIdPath = std::move(path);
}

}  // namespace pm
