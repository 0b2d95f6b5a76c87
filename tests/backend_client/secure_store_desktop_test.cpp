// The secure store and the device identifier against the real (unlocked)
// keyring of the test desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include "backend_client/backend_config.h"
#include "backend_client/device_identifier.h"
#include "backend_client/secure_preferences.h"
#include "platform/keychain/crypto.h"
#include "platform/keychain/keychain.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"

namespace pm {
namespace {

// Each test gets a fresh settings file and a keyring name of its own. Both entries the tests can
// write are stored under that name as the service, with accounts `name` and "other", and TearDown
// removes them.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings start empty for each test, so neither the keychain name nor the device
        // identifier's settings copy is left over from an earlier test.
        test::resetSharedSettings(test::makeTempDir("desk") / "d.json");
        // A keyring name of this test run only, so parallel runs never meet.
        name = "pelmarot-test-" + std::to_string(::getpid()) + "-" + crypto::hexLower(crypto::randomBytes(4));
        // SecurePreferences looks up its password under this name; the round-trip test reads it
        // back with `name` as both service and account.
        test::sharedSettings().set(BackendSettings::kSecureStoreKeychainName, name);
    }
    void TearDown() override {
        keys->deletePassword(name, name);
        keys->deletePassword(name, "other");
    }
    std::string name;
    // The desktop's keyring, as main makes it.
    std::unique_ptr<KeyStore> keys = makeSecretServiceKeyStore();
};

// Overwriting replaces the value, a second delete reports NotFound, and the "other" account is
// untouched throughout, so accounts under one service are kept apart.
TEST_F(SecretServiceTest, PasswordsAreStoredFoundAndRemoved) {
    auto& ks = *keys;
    EXPECT_EQ(ks.password(name, name).status, KeyStoreStatus::NotFound);
    ASSERT_EQ(ks.setPassword(name, name, "s3cret"), KeyStoreStatus::Ok);
    ASSERT_EQ(ks.setPassword(name, "other", "x"), KeyStoreStatus::Ok);
    const auto found = ks.password(name, name);
    EXPECT_EQ(found.status, KeyStoreStatus::Ok);
    EXPECT_EQ(found.value, "s3cret");
    ASSERT_EQ(ks.setPassword(name, name, "changed"), KeyStoreStatus::Ok);
    EXPECT_EQ(ks.password(name, name).value, "changed");
    EXPECT_EQ(ks.deletePassword(name, name), KeyStoreStatus::Ok);
    EXPECT_EQ(ks.deletePassword(name, name), KeyStoreStatus::NotFound);
    EXPECT_EQ(ks.password(name, "other").value, "x");
}

TEST_F(SecretServiceTest, TheSecureStoreRoundTripsThroughTheKeyring) {
    SecurePreferences store(test::sharedSettings(), *keys);
    ASSERT_EQ(store.set(std::optional<std::string>("device-token"), "kPMDeviceTokenKey"), SecureStoreResult::stored);
    const auto pw = keys->password(name, name);
    ASSERT_EQ(pw.status, KeyStoreStatus::Ok);
    // The store's keyring password is expected to be exactly 36 characters long.
    EXPECT_EQ(pw.value.size(), 36u);
    // A second store over the same settings and keyring reads the token back, so nothing depends
    // on state held by the first object.
    SecurePreferences again(test::sharedSettings(), *keys);
    EXPECT_EQ(again.string("kPMDeviceTokenKey"), "device-token");
    // The count is incremented through `again` and read through `store` as 1, so both objects see
    // the same settings.
    incrementNumberOfVideosExported(again);
    EXPECT_EQ(store.integer("numberOfVideosExported"), 1);
    // The password lives only in the keyring, never in the settings file.
    for (const auto& key : test::sharedSettings().keys()) {
        const auto v = test::sharedSettings().object(key);
        // Only string values are searched for the password; values of other types are skipped.
        if (const auto* s = std::get_if<std::string>(&*v)) {
            EXPECT_EQ(s->find(pw.value), std::string::npos);
        }
    }
}

// This test uses the desktop's real device entry rather than the per-run name, so the entry is
// saved first and put back afterwards.
TEST_F(SecretServiceTest, TheDeviceIdentifierSurvivesLosingItsSettingsCopy) {
    const auto backup = keys->password("deviceInfo", "com.pelmarot.devid");
    const auto id = PMUUID::deviceUUID(test::sharedSettings(), *keys);
    ASSERT_TRUE(id);
    test::sharedSettings().remove(PMUUID::kDefaultsKey);
    // With the settings copy removed, deviceUUID must return the same identifier, which can then
    // come only from the keyring.
    EXPECT_EQ(PMUUID::deviceUUID(test::sharedSettings(), *keys), id);
    // If no entry existed before, the one deviceUUID wrote is deleted instead of restored.
    if (backup.status == KeyStoreStatus::Ok)
        keys->setPassword("deviceInfo", "com.pelmarot.devid", backup.value);
    else
        keys->deletePassword("deviceInfo", "com.pelmarot.devid");
}

}  // namespace
}  // namespace pm
