#pragma once
// This computer's device identifier: a raw identifier chosen once, kept
// enciphered in the user defaults and the keyring it is handed (the
// program's, through the secure store), handed out as its MD5.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/defaults.h"

namespace pm {

class KeyStore;

// Digests and the fixed-password enciphering of texts.
namespace StringCrypto {
std::string MD5Hash(const std::string& text);  // 32 lower-case hex digits
Bytes MD5HashData(const std::string& text);    // 16 bytes
Bytes SHA256Hash(const std::string& text);     // 32 bytes
// Base64; the password is read from `defaults`.
std::string encryptedStringWithFixedKey(UserDefaults& defaults, const std::string& text);
std::optional<std::string> decryptedStringWithFixedKey(UserDefaults& defaults, const std::string& base64);
// The password of the two functions above: the setting in `defaults`, else
// the built-in one.
std::string fixedPassword(UserDefaults& defaults);
}  // namespace StringCrypto

class PMUUID {
public:
    static inline const std::string kDefaultsKey = "com.pelmarot.devid";
    static inline const std::string kKeychainService = "deviceInfo";
    static inline const std::string kKeychainAccount = "com.pelmarot.devid";
    static inline const std::string kAppInstallIDKey = "com.pelmarot.appinstallid";

    // Each reads and writes only the settings and the keyring it is handed.
    static std::optional<std::string> deviceUUID(UserDefaults& defaults, KeyStore& keys);
    static std::optional<std::string> savedUUID(UserDefaults& defaults, KeyStore& keys);
    static std::optional<std::string> appleIFA();  // no advertising identifier here
    static std::optional<std::string> appleIFV();  // always none
    // A stable identifier of this machine: an application-specific hash of
    // /etc/machine-id in UUID form; none when the file gives no identifier.
    static std::optional<std::string> macUUID();
    static std::optional<std::string> appInstallID(UserDefaults& defaults);

    static void setMachineIdPathForTesting(std::optional<std::filesystem::path> path);
};

}  // namespace pm
