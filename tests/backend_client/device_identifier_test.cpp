// The device identifier: digests, its two stored copies, and the machine's
// own identifier as the source of a new one.
#include <gtest/gtest.h>

#include <fstream>

#include "backend_client/backend_config.h"
#include "backend_client/device_identifier.h"
#include "fake_keystore.h"
#include "platform/keychain/crypto.h"
#include "support/test_util.h"

namespace pm {
namespace {

class DeviceIdentifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        machineId = test::makeTempDir("mid") / "machine-id";
        std::ofstream(machineId) << "0123456789abcdef0123456789abcdef\n";
        PMUUID::setMachineIdPathForTesting(machineId);
    }
    void TearDown() override {
        PMUUID::setMachineIdPathForTesting(std::nullopt);
    }
    void removeBothCopies() {
        defaults.remove(PMUUID::kDefaultsKey);
        keys.deletePassword("deviceInfo", "com.pelmarot.devid");
    }
    std::optional<std::string> deviceUUID() { return PMUUID::deviceUUID(defaults, keys); }
    UserDefaults defaults{test::makeTempDir("devid") / "d.json"};
    test::InMemoryKeyStore keys;
    std::filesystem::path machineId;
};

TEST(StringCryptoTest, DigestsAndTheFixedPassword) {
    EXPECT_EQ(StringCrypto::MD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(StringCrypto::MD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(StringCrypto::MD5HashData("abc").size(), 16u);
    EXPECT_EQ(crypto::hexLower(StringCrypto::SHA256Hash("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    UserDefaults defaults(test::makeTempDir("crypto") / "d.json");
    EXPECT_EQ(StringCrypto::fixedPassword(defaults).size(), 20u);
    const auto e = StringCrypto::encryptedStringWithFixedKey(defaults, "raw-id");
    EXPECT_EQ(StringCrypto::decryptedStringWithFixedKey(defaults, e), "raw-id");
    EXPECT_EQ(StringCrypto::decryptedStringWithFixedKey(defaults, "%%% not base64"), std::nullopt);

    // The password set in the settings it is handed, and only there.
    UserDefaults other(test::makeTempDir("crypto") / "d.json");
    other.set(BackendSettings::kDeviceIdentifierPassword, std::string("another password"));
    EXPECT_EQ(StringCrypto::fixedPassword(other), "another password");
    EXPECT_EQ(StringCrypto::fixedPassword(defaults).size(), 20u);
    EXPECT_EQ(StringCrypto::decryptedStringWithFixedKey(other, e), std::nullopt);
    EXPECT_EQ(StringCrypto::decryptedStringWithFixedKey(other, StringCrypto::encryptedStringWithFixedKey(other, "x")),
              "x");
}

TEST_F(DeviceIdentifierTest, StableAcrossCallsAndRecoveredFromEitherCopy) {
    const auto id = deviceUUID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    const auto raw = PMUUID::savedUUID(defaults, keys);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*id, StringCrypto::MD5Hash(*raw));
    EXPECT_EQ(*raw, *PMUUID::macUUID());  // from the machine's identifier, not the identifier itself
    EXPECT_EQ(raw->find("0123456789"), std::string::npos);

    const int writes = keys.writes;
    EXPECT_EQ(deviceUUID(), id);
    EXPECT_EQ(keys.writes, writes);  // nothing written on the second call

    defaults.remove(PMUUID::kDefaultsKey);
    EXPECT_EQ(deviceUUID(), id);  // the keyring copy
    EXPECT_FALSE(defaults.contains(PMUUID::kDefaultsKey));

    removeBothCopies();
    EXPECT_EQ(deviceUUID(), id);  // the machine gives the same raw identifier

    // A damaged settings copy falls back to the keyring copy.
    defaults.set(PMUUID::kDefaultsKey, std::string("%%%"));
    EXPECT_EQ(deviceUUID(), id);
}

TEST_F(DeviceIdentifierTest, WithoutAMachineIdentifierARandomOneIsChosenOnce) {
    std::ofstream(machineId, std::ios::trunc) << "\n";
    EXPECT_EQ(PMUUID::macUUID(), std::nullopt);
    const auto id = deviceUUID();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, StringCrypto::MD5Hash(""));
    EXPECT_EQ(deviceUUID(), id);
    removeBothCopies();
    EXPECT_NE(deviceUUID(), id);

    // Unreadable copies in both places make a new identifier.
    defaults.set(PMUUID::kDefaultsKey, std::string("not base64"));
    keys.setPassword("deviceInfo", "com.pelmarot.devid", "AAAA");
    const auto fresh = deviceUUID();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(deviceUUID(), fresh);
}

TEST_F(DeviceIdentifierTest, AppInstallIdIsMadeOnce) {
    const auto a = PMUUID::appInstallID(defaults);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_EQ(PMUUID::appInstallID(defaults), a);
    EXPECT_EQ(PMUUID::appleIFA(), std::nullopt);
    EXPECT_EQ(PMUUID::appleIFV(), std::nullopt);
}

// The identifier is kept in the settings and the keyring it is handed: a
// second pair of them learns nothing of it, and makes its own.
TEST_F(DeviceIdentifierTest, KeptOnlyInTheSettingsAndKeyringItIsHanded) {
    std::ofstream(machineId, std::ios::trunc) << "\n";  // no machine identifier: each pair chooses its own
    UserDefaults otherDefaults(test::makeTempDir("devid-other") / "d.json");
    test::InMemoryKeyStore otherKeys;
    const auto id = deviceUUID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(defaults.contains(PMUUID::kDefaultsKey));
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_FALSE(otherDefaults.contains(PMUUID::kDefaultsKey));
    EXPECT_EQ(otherKeys.size(), 0u);
    EXPECT_EQ(PMUUID::savedUUID(otherDefaults, otherKeys), std::nullopt);

    const auto otherId = PMUUID::deviceUUID(otherDefaults, otherKeys);
    ASSERT_TRUE(otherId);
    EXPECT_NE(*otherId, *id);
    EXPECT_EQ(otherKeys.size(), 1u);
    EXPECT_EQ(keys.password("deviceInfo", "com.pelmarot.devid").value,
              std::get<std::string>(*defaults.object(PMUUID::kDefaultsKey)));
    EXPECT_EQ(deviceUUID(), id);
    EXPECT_EQ(PMUUID::deviceUUID(otherDefaults, otherKeys), otherId);

    // The install identifier too.
    const auto install = PMUUID::appInstallID(defaults);
    EXPECT_FALSE(otherDefaults.contains(PMUUID::kAppInstallIDKey));
    EXPECT_NE(PMUUID::appInstallID(otherDefaults), install);
}

}  // namespace
}  // namespace pm
