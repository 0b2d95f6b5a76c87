#pragma once
// Values of the account kept enciphered in the user defaults, under names
// that are hashes of their keys, with a per-installation password kept in the
// keyring.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/defaults.h"
#include "platform/keychain/keychain.h"

namespace pm {

class UserInfo;

// MurmurHash3 (x86_32 and x64_128) and the text form of a 32-bit value.
class MurmurHash3 {
public:
    static std::uint32_t hash32(const std::uint8_t* bytes, std::size_t count, std::uint32_t seed);
    static std::uint32_t hash32(const std::string& text, std::uint32_t seed = 0);
    static std::string base64Text(std::uint32_t value);
    static std::string hashString(const std::string& text, std::uint32_t seed = 0);
    struct Hash128 {
        std::uint64_t h1 = 0, h2 = 0;
        bool operator==(const Hash128&) const = default;
    };
    static Hash128 hash128(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed);
    static Hash128 hash128(const std::string& text, std::uint64_t seed = 0);
};

// Conversions of stored values to bytes and back.
namespace SerializableValue {
std::optional<Bytes> serialize(const std::string& value);
std::optional<Bytes> serialize(std::int64_t value);
}  // namespace SerializableValue
namespace DeserializableValue {
std::optional<std::string> deserializeString(const Bytes& data);
std::optional<std::int64_t> deserializeInt(const Bytes& data);
std::optional<UserInfo> deserializeUserInfo(const Bytes& data);
}  // namespace DeserializableValue

// The key of the saves the program left unfinished (share/interrupted_uploads):
// they belong to the signed-in account and go with its session.
inline constexpr const char* kInterruptedUploadsKey = "interruptedUploads";
// The key of the deletions at the backend that cancelled or retried saves
// asked for and the backend has not answered yet: they go with the session
// too.
inline constexpr const char* kUnansweredDeletionsKey = "unansweredDeletions";

enum class SecureStoreResult { stored, removed, unchanged, keyringUnavailable };
// Why a value that is in the store could not be read: the keyring that holds
// the store's password is locked or absent, or the value no longer deciphers
// (its bytes damaged, the keyring's password replaced).
enum class SecureReadProblem { none, keyringUnavailable, damaged };

class SecurePreferences {
public:
    enum class Keys { numberOfVideosExported };
    static std::string keyName(Keys key) { return "numberOfVideosExported"; }

    // Keeps its enciphered values in `defaults` (the program hands the
    // user's), with the password in the keyring it is handed (the program
    // hands the desktop's).
    SecurePreferences(UserDefaults& defaults, KeyStore& keyStore);

    // The user-defaults name under which a key's value is stored.
    static std::string storageName(const std::string& key);

    // Stores the value enciphered, or removes the entry when the value is
    // none. A locked or unavailable keyring stores nothing and says so.
    SecureStoreResult set(const std::optional<std::string>& value, const std::string& key);
    SecureStoreResult set(const std::optional<std::int64_t>& value, const std::string& key);
    SecureStoreResult setBytes(const std::optional<Bytes>& serialized, const std::string& key);

    // The deciphered bytes; none when missing, empty or unreadable. A value
    // that is there but cannot be read is logged, and `problem` (when given)
    // says why; it stays `none` for a value that is simply not there.
    std::optional<Bytes> get(const std::string& key, SecureReadProblem* problem = nullptr);
    std::optional<std::int64_t> integer(const std::string& key);
    std::optional<std::string> string(const std::string& key, SecureReadProblem* problem = nullptr);
    std::optional<UserInfo> userInfo(const std::string& key);

    // The keyring service and account of the store's password (a setting of
    // the store's settings).
    std::string keychainName() const;

    // The settings and the keyring it was handed; the device identifier is
    // kept in the same two.
    KeyStore& keyStore() { return *keyStore_; }
    UserDefaults& defaults() { return *defaults_; }

private:
    enum class PasswordUse { reading, writing };
    std::optional<std::string> password(PasswordUse use);
    KeyStore* keyStore_;      // never null
    UserDefaults* defaults_;  // never null
};

// Reads the export counter (missing or unreadable counts as 0) and stores it
// plus one.
void incrementNumberOfVideosExported(SecurePreferences& store);

}  // namespace pm
