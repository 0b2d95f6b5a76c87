/*
 * Keeps account values enciphered in the user defaults. Each key is hashed with a 32-bit
 * MurmurHash3 into a short text name, and the value is turned into bytes, enciphered with a
 * password from the keyring and written under that name. The password is made and saved in the
 * keyring on first use. Reads run the same path backwards: look up the hashed name, check that it
 * holds bytes, fetch the same password, decipher, then decode into text, an integer or a UserInfo.
 * Every call shares the defaults and keyring handed to the constructor, and a locked keyring stops
 * both reading and writing rather than getting a new password.
 */
#include "backend_client/secure_preferences.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "backend_client/backend_config.h"
#include "backend_client/licensing_manager.h"
#include "platform/keychain/crypto.h"

namespace pm {

namespace {

// Rotations are only called with counts of 13 to 33, inside 1 to width minus 1, so neither shift
// reaches the full width.
inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline std::uint64_t rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Final mixing of the 32-bit hash so that every input bit can affect every output bit; hash32
// applies it after folding in the length.
inline std::uint32_t fmix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

inline std::uint64_t fmix64(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Reads 8 bytes as a little-endian value whatever the host's byte order, starting from the last
// byte: 01 00 00 00 00 00 00 00 gives 1. hash128 and deserializeInt both use it, so hashes and
// stored integers match across machines.
std::uint64_t readLE64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::uint32_t MurmurHash3::hash32(const std::uint8_t* data, std::size_t count, std::uint32_t seed) {
    // The length is folded in as 32 bits at the end, so a longer buffer stops the process instead
    // of being hashed.
    if (count > 0xffffffffULL) {
        spdlog::critical("[SecurePreferences] buffer too long to hash");
        std::abort();
    }
    const std::uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
    std::uint32_t h = seed;
    // Whole 4-byte blocks, each read little-endian; a count of 7 gives one block and a 3-byte
    // tail, which the switch below handles.
    const std::size_t blocks = count / 4;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint8_t* p = data + i * 4;
        std::uint32_t k =
            std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    const std::uint8_t* tail = data + blocks * 4;
    std::uint32_t k = 0;
    // The remaining 0 to 3 bytes fall through, so a 3-byte tail builds k from bytes 2, 1 and 0;
    // with no tail, only the length and the final mix change h.
    switch (count & 3) {
        case 3: k ^= std::uint32_t(tail[2]) << 16; [[fallthrough]];
        case 2: k ^= std::uint32_t(tail[1]) << 8; [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }
    // Folding in the length makes inputs that differ only by trailing zero bytes hash apart: "a"
    // and "a" followed by a zero byte build the same k, but their counts differ.
    h ^= static_cast<std::uint32_t>(count);
    return fmix32(h);
}

std::uint32_t MurmurHash3::hash32(const std::string& text, std::uint32_t seed) {
    return hash32(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), seed);
}

// Writes the value in base 64, least significant digit first and without padding, so its length
// runs from 1 to 6 characters: 0 gives "A", and 64 gives "AB" (digit 0, then digit 1).
std::string MurmurHash3::base64Text(std::uint32_t v) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (;;) {
        out.push_back(alphabet[v % 64]);
        if (v < 64) break;
        v /= 64;
    }
    return out;
}

std::string MurmurHash3::hashString(const std::string& text, std::uint32_t seed) {
    return base64Text(hash32(text, seed));
}

// Two 64-bit lanes each take half of every 16-byte block and are cross-added after each block, so
// both halves of the result depend on all of the input.
MurmurHash3::Hash128 MurmurHash3::hash128(const std::uint8_t* data, std::size_t len, std::uint64_t seed) {
    const std::size_t nblocks = len / 16;
    std::uint64_t h1 = seed, h2 = seed;
    const std::uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
    for (std::size_t i = 0; i < nblocks; ++i) {
        std::uint64_t k1 = readLE64(data + i * 16), k2 = readLE64(data + i * 16 + 8);
        k1 *= c1;
        k1 = rotl64(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl64(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = rotl64(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl64(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    const std::uint8_t* tail = data + nblocks * 16;
    std::uint64_t k1 = 0, k2 = 0;
    // A tail of up to 15 bytes: bytes 8 to 14 go into k2 and bytes 0 to 7 into k1. A 20-byte input
    // has one block and a 4-byte tail, which reaches k1 only.
    switch (len & 15) {
        case 15: k2 ^= std::uint64_t(tail[14]) << 48; [[fallthrough]];
        case 14: k2 ^= std::uint64_t(tail[13]) << 40; [[fallthrough]];
        case 13: k2 ^= std::uint64_t(tail[12]) << 32; [[fallthrough]];
        case 12: k2 ^= std::uint64_t(tail[11]) << 24; [[fallthrough]];
        case 11: k2 ^= std::uint64_t(tail[10]) << 16; [[fallthrough]];
        case 10: k2 ^= std::uint64_t(tail[9]) << 8; [[fallthrough]];
        case 9:
            k2 ^= std::uint64_t(tail[8]);
            k2 *= c2;
            k2 = rotl64(k2, 33);
            k2 *= c1;
            h2 ^= k2;
            [[fallthrough]];
        case 8: k1 ^= std::uint64_t(tail[7]) << 56; [[fallthrough]];
        case 7: k1 ^= std::uint64_t(tail[6]) << 48; [[fallthrough]];
        case 6: k1 ^= std::uint64_t(tail[5]) << 40; [[fallthrough]];
        case 5: k1 ^= std::uint64_t(tail[4]) << 32; [[fallthrough]];
        case 4: k1 ^= std::uint64_t(tail[3]) << 24; [[fallthrough]];
        case 3: k1 ^= std::uint64_t(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= std::uint64_t(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= std::uint64_t(tail[0]);
            k1 *= c1;
            k1 = rotl64(k1, 31);
            k1 *= c2;
            h1 ^= k1;
    }
    // The length is mixed into both lanes, and the lanes are cross-added before and after their
    // own final mix.
    h1 ^= len;
    h2 ^= len;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    return {h1, h2};
}

MurmurHash3::Hash128 MurmurHash3::hash128(const std::string& text, std::uint64_t seed) {
    return hash128(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), seed);
}

std::optional<Bytes> SerializableValue::serialize(const std::string& value) {
    return Bytes(value.begin(), value.end());
}

// Eight bytes of the two's-complement value, least significant first: 1 becomes 01 followed by
// seven 00 bytes, and -1 becomes eight FF bytes. deserializeInt reads the same layout back.
std::optional<Bytes> SerializableValue::serialize(std::int64_t value) {
    Bytes out(8);
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
    return out;
}

namespace {
// n is the number of continuation bytes a lead byte needs: none below 0x80, one for 0xC2 to 0xDF,
// two for 0xE0 to 0xEF, three for 0xF0 to 0xF4; any other lead byte fails.
bool validUTF8(const Bytes& b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const unsigned c = b[i];
        int n;
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        // A sequence whose continuation bytes would run past the end fails: a 2-byte buffer that
        // starts with a two-continuation lead gives 0 + 2 >= 2.
        if (n > 0 && i + n >= b.size()) return false;
        for (int k = 1; k <= n; ++k)
            if ((b[i + k] & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}
}  // namespace

// Text comes back only when the bytes pass the UTF-8 check; the string is a byte-for-byte copy of
// them.
std::optional<std::string> DeserializableValue::deserializeString(const Bytes& data) {
    if (!validUTF8(data)) return std::nullopt;
    return std::string(data.begin(), data.end());
}

std::optional<std::int64_t> DeserializableValue::deserializeInt(const Bytes& data) {
    // Fewer than 8 bytes are unreadable; bytes past the eighth are ignored.
    if (data.size() < 8) return std::nullopt;
    std::uint64_t u = readLE64(data.data());
    return static_cast<std::int64_t>(u);
}

std::optional<UserInfo> DeserializableValue::deserializeUserInfo(const Bytes& data) {
    // Parsed with exceptions off, so malformed JSON gives a discarded value instead of throwing;
    // anything but an object is refused before UserInfo sees it.
    auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return UserInfo::fromJSON(j);
}

// Keeps pointers taken from references, so neither is null; both objects must outlive the store.
SecurePreferences::SecurePreferences(UserDefaults& defaults, KeyStore& keyStore)
    : keyStore_(&keyStore), defaults_(&defaults) {}

std::string SecurePreferences::keychainName() const {
    return BackendSettings::string(*defaults_, BackendSettings::kSecureStoreKeychainName,
                                   BackendSettings::kDefaultSecureStoreKeychainName);
}

// The same as hashString(key) with seed 0: the value's name in the defaults is the base-64 text of
// the key's 32-bit hash, so the plain key never appears there.
std::string SecurePreferences::storageName(const std::string& key) {
    return MurmurHash3::base64Text(
        MurmurHash3::hash32(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), 0));
}

// The same keychain name serves as both service and account. A found password is returned and a
// locked or unavailable keyring gives none. Any other status makes a fresh UUID password and saves
// it, and the call gives none if the keyring refuses it.
std::optional<std::string> SecurePreferences::password(PasswordUse use) {
    const std::string name = keychainName();
    const auto lookup = keyStore().password(name, name);
    if (lookup.status == KeyStoreStatus::Ok) return lookup.value;
    if (lookup.status == KeyStoreStatus::Unavailable) {
        // Making a new password now would lose every stored value for good.
        spdlog::error("[SecurePreferences] The keyring is locked or unavailable ({}); the secure store cannot be used",
                      lookup.error);
        return std::nullopt;
    }
    const std::string fresh = crypto::uuidString();
    if (keyStore().setPassword(name, name, fresh) != KeyStoreStatus::Ok) {
        spdlog::error("[SecurePreferences] The keyring refused the store's password; nothing is enciphered");
        return std::nullopt;
    }
    (void)use;
    return fresh;
}

SecureStoreResult SecurePreferences::setBytes(const std::optional<Bytes>& serialized, const std::string& key) {
    const std::string name = storageName(key);
    // Nothing serialized, or an encipherment that yields no bytes, leaves any old entry in place
    // and reports unchanged. Writing needs the password, so the first write of a fresh store
    // creates the keyring entry.
    if (!serialized) return SecureStoreResult::unchanged;
    const auto pw = password(PasswordUse::writing);
    if (!pw) return SecureStoreResult::keyringUnavailable;
    const Bytes cipher = crypto::encryptWithPassword(*serialized, *pw);
    if (cipher.empty()) return SecureStoreResult::unchanged;
    defaults().set(name, cipher);
    return SecureStoreResult::stored;
}

SecureStoreResult SecurePreferences::set(const std::optional<std::string>& value, const std::string& key) {
    // Removing an entry needs no password, so it works even while the keyring is locked.
    if (!value) {
        defaults().remove(storageName(key));
        return SecureStoreResult::removed;
    }
    return setBytes(SerializableValue::serialize(*value), key);
}

SecureStoreResult SecurePreferences::set(const std::optional<std::int64_t>& value, const std::string& key) {
    if (!value) {
        defaults().remove(storageName(key));
        return SecureStoreResult::removed;
    }
    return setBytes(SerializableValue::serialize(*value), key);
}

std::optional<Bytes> SecurePreferences::get(const std::string& key, SecureReadProblem* problem) {
    // Reset first, so a value that is simply absent leaves none; each failing path below sets its
    // own cause.
    if (problem) *problem = SecureReadProblem::none;
    const auto stored = defaults().object(storageName(key));
    if (!stored) return std::nullopt;
    // An entry of another type under the hashed name counts as damaged, not as absent.
    const auto* data = std::get_if<Bytes>(&*stored);
    if (!data) {
        spdlog::error("[SecurePreferences] an entry of the secure store is not data; ignored");
        if (problem) *problem = SecureReadProblem::damaged;
        return std::nullopt;
    }
    // An empty entry counts as absent and never touches the keyring.
    if (data->empty()) return std::nullopt;
    const auto pw = password(PasswordUse::reading);
    if (!pw) {
        if (problem) *problem = SecureReadProblem::keyringUnavailable;
        return std::nullopt;
    }
    // A failure to decipher (damaged bytes or a replaced password) is logged and counts as absent,
    // with the problem set to damaged.
    auto result = crypto::decryptWithPassword(*data, *pw);
    if (!result.data) {
        spdlog::error("[SecurePreferences] An entry of the secure store cannot be deciphered ({}); it counts as absent",
                      result.error);
        if (problem) *problem = SecureReadProblem::damaged;
        return std::nullopt;
    }
    return result.data;
}

std::optional<std::int64_t> SecurePreferences::integer(const std::string& key) {
    // Read problems are not passed on: a locked keyring, a damaged entry and a missing value all
    // give none.
    auto b = get(key);
    return b ? DeserializableValue::deserializeInt(*b) : std::nullopt;
}

std::optional<std::string> SecurePreferences::string(const std::string& key, SecureReadProblem* problem) {
    auto b = get(key, problem);
    if (!b) return std::nullopt;
    auto text = DeserializableValue::deserializeString(*b);
    // Bytes that decipher but are not UTF-8 are reported as damaged too, and the result stays
    // none.
    if (!text) {
        spdlog::error("[SecurePreferences] An entry of the secure store is not a text; it counts as absent");
        if (problem) *problem = SecureReadProblem::damaged;
    }
    return text;
}

std::optional<UserInfo> SecurePreferences::userInfo(const std::string& key) {
    auto b = get(key);
    return b ? DeserializableValue::deserializeUserInfo(*b) : std::nullopt;
}

void incrementNumberOfVideosExported(SecurePreferences& store) {
    const std::string key = SecurePreferences::keyName(SecurePreferences::Keys::numberOfVideosExported);
    // A missing or unreadable counter restarts from 0, so a damaged entry is overwritten with 1.
    const std::int64_t n = store.integer(key).value_or(0);
    store.set(std::optional<std::int64_t>(n + 1), key);
}

}  // namespace pm
