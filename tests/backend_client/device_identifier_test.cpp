// The device identifier: digests, its two stored copies, and the machine's
// own identifier as the source of a new one.
#include <gtest/gtest.h>

#include <fstream>

#include "backend_client/device_identifier.h"
#include "fake_keystore.h"
#include "platform/keychain/crypto.h"
#include "support/test_util.h"

namespace pm {
namespace {

class DeviceIdentifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::resetStandard(test::makeTempDir("devid") / "d.json");
        setKeyStoreOverride(&keys);
        machineId = test::makeTempDir("mid") / "machine-id";
        std::ofstream(machineId) << "0123456789abcdef0123456789abcdef\n";
        PMUUID::setMachineIdPathForTesting(machineId);
    }
    void TearDown() override {
        PMUUID::setMachineIdPathForTesting(std::nullopt);
        setKeyStoreOverride(nullptr);
    }
    void removeBothCopies() {
        UserDefaults::standard().remove(PMUUID::kDefaultsKey);
        keys.deletePassword("deviceInfo", "com.pelmarot.devid");
    }
    test::InMemoryKeyStore keys;
    std::filesystem::path machineId;
};

TEST(StringCryptoTest, DigestsAndTheFixedPassword) {
    EXPECT_EQ(StringCrypto::MD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(StringCrypto::MD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(StringCrypto::MD5HashData("abc").size(), 16u);
    EXPECT_EQ(crypto::hexLower(StringCrypto::SHA256Hash("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(StringCrypto::fixedPassword().size(), 20u);
    const auto e = StringCrypto::encryptedStringWithFixedKey("raw-id");
    EXPECT_EQ(StringCrypto::decryptedStringWithFixedKey(e), "raw-id");
    EXPECT_EQ(StringCrypto::decryptedStringWithFixedKey("%%% not base64"), std::nullopt);
}

TEST_F(DeviceIdentifierTest, StableAcrossCallsAndRecoveredFromEitherCopy) {
    const auto id = PMUUID::deviceUUID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    const auto raw = PMUUID::savedUUID();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*id, StringCrypto::MD5Hash(*raw));
    EXPECT_EQ(*raw, *PMUUID::macUUID());  // from the machine's identifier, not the identifier itself
    EXPECT_EQ(raw->find("0123456789"), std::string::npos);

    const int writes = keys.writes;
    EXPECT_EQ(PMUUID::deviceUUID(), id);
    EXPECT_EQ(keys.writes, writes);  // nothing written on the second call

    UserDefaults::standard().remove(PMUUID::kDefaultsKey);
    EXPECT_EQ(PMUUID::deviceUUID(), id);  // the keyring copy
    EXPECT_FALSE(UserDefaults::standard().contains(PMUUID::kDefaultsKey));

    removeBothCopies();
    EXPECT_EQ(PMUUID::deviceUUID(), id);  // the machine gives the same raw identifier

    // A damaged settings copy falls back to the keyring copy.
    UserDefaults::standard().set(PMUUID::kDefaultsKey, std::string("%%%"));
    EXPECT_EQ(PMUUID::deviceUUID(), id);
}

TEST_F(DeviceIdentifierTest, WithoutAMachineIdentifierARandomOneIsChosenOnce) {
    std::ofstream(machineId, std::ios::trunc) << "\n";
    EXPECT_EQ(PMUUID::macUUID(), std::nullopt);
    const auto id = PMUUID::deviceUUID();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, StringCrypto::MD5Hash(""));
    EXPECT_EQ(PMUUID::deviceUUID(), id);
    removeBothCopies();
    EXPECT_NE(PMUUID::deviceUUID(), id);

    // Unreadable copies in both places make a new identifier.
    UserDefaults::standard().set(PMUUID::kDefaultsKey, std::string("not base64"));
    keys.setPassword("deviceInfo", "com.pelmarot.devid", "AAAA");
    const auto fresh = PMUUID::deviceUUID();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(PMUUID::deviceUUID(), fresh);
}

TEST_F(DeviceIdentifierTest, AppInstallIdIsMadeOnce) {
    const auto a = PMUUID::appInstallID();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_EQ(PMUUID::appInstallID(), a);
    EXPECT_EQ(PMUUID::appleIFA(), std::nullopt);
    EXPECT_EQ(PMUUID::appleIFV(), std::nullopt);
}

}  // namespace
}  // namespace pm
