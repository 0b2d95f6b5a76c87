// The secure preference store: hashed storage names, the enciphered format,
// tampering, the keyring's password and the export counter.
#include <gtest/gtest.h>

#include "backend_client/backend_config.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/secure_preferences.h"
#include "fake_keystore.h"
#include "platform/keychain/crypto.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace pm {
namespace {

TEST(MurmurHash3Test, StorageNamesFollowTheHashAndItsTextForm) {
    EXPECT_EQ(MurmurHash3::hash32("abc"), 0xb3dd93fau);
    struct Case {
        const char* key;
        const char* name;
    } cases[] = {{"abc", "6PZ3zC"},
                 {"", "A"},
                 {"kPMDeviceTokenKey", "4-v7hC"},
                 {"LicensingManager.userinfo", "Jgn7UB"},
                 {"numberOfVideosExported", "_8ALlC"}};
    for (const auto& c : cases) EXPECT_EQ(SecurePreferences::storageName(c.key), c.name) << c.key;
    EXPECT_EQ(MurmurHash3::base64Text(63), "_");
    EXPECT_EQ(MurmurHash3::base64Text(64), "AB");
    EXPECT_EQ(MurmurHash3::base64Text(0), "A");
    EXPECT_EQ(MurmurHash3::base64Text(4294967295u), "_____D");
    // Tails of one to three bytes and whole blocks (reference values).
    EXPECT_EQ(MurmurHash3::hash32("a"), 0x3c2569b2u);
    EXPECT_EQ(MurmurHash3::hash32("Hello, world!", 1234), 0xfaf6cdb3u);
    EXPECT_EQ(MurmurHash3::hash32("The quick brown fox jumps over the lazy dog"), 0x2e4ff723u);
}

TEST(MurmurHash3Test, X64Variant) {
    const auto h = MurmurHash3::hash128("", 0);
    EXPECT_EQ(h.h1, 0u);
    EXPECT_EQ(h.h2, 0u);
    const auto q = MurmurHash3::hash128("The quick brown fox jumps over the lazy dog", 0);
    EXPECT_EQ(q.h1, 0xe34bbc7bbc071b6cULL);
    EXPECT_EQ(q.h2, 0x7a433ca9c49a9347ULL);
}

class SecureStoreTest : public ::testing::Test {
protected:
    Bytes stored(const std::string& key) {
        auto v = defaults->object(SecurePreferences::storageName(key));
        return v ? std::get<Bytes>(*v) : Bytes{};
    }
    test::InMemoryKeyStore keys;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(test::makeTempDir("secure") / "d.json");
    SecurePreferences store{*defaults, keys};
    void rebind() { store = SecurePreferences(*defaults, keys); }
};

TEST_F(SecureStoreTest, ValuesRoundTripInTheEncipheredFormat) {
    rebind();
    EXPECT_EQ(store.set(std::optional<std::string>("device-token-1"), "kPMDeviceTokenKey"), SecureStoreResult::stored);
    EXPECT_EQ(store.string("kPMDeviceTokenKey"), "device-token-1");
    EXPECT_FALSE(defaults->contains("kPMDeviceTokenKey"));

    const Bytes blob = stored("kPMDeviceTokenKey");
    ASSERT_EQ(blob.size(), 34u + 16u + 32u);
    EXPECT_EQ(blob[0], 3);
    EXPECT_EQ(blob[1], 1);
    // The password is an upper-case UUID under the fixed service and account.
    const auto pw = keys.password("ggj.kgglczcs.esw", "ggj.kgglczcs.esw");
    ASSERT_EQ(pw.status, KeyStoreStatus::Ok);
    EXPECT_EQ(pw.value.size(), 36u);
    EXPECT_EQ(pw.value, crypto::toText(crypto::toBytes(pw.value)));
    for (char c : pw.value) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
    // The format deciphers independently of the store.
    auto plain = crypto::decryptWithPassword(blob, pw.value);
    ASSERT_TRUE(plain.data);
    EXPECT_EQ(crypto::toText(*plain.data), "device-token-1");

    // The same value twice gives different bytes.
    store.set(std::optional<std::string>("device-token-1"), "kPMDeviceTokenKey");
    EXPECT_NE(stored("kPMDeviceTokenKey"), blob);
}

// A store keeps its values in the defaults it was handed and in no others:
// two stores over their own defaults (one keyring) keep their values apart.
TEST_F(SecureStoreTest, ValuesStayInTheDefaultsTheStoreWasHanded) {
    UserDefaults other(test::makeTempDir("secure-other") / "d.json");
    SecurePreferences otherStore(other, keys);
    ASSERT_EQ(store.set(std::optional<std::string>("mine"), "k"), SecureStoreResult::stored);
    ASSERT_EQ(otherStore.set(std::optional<std::string>("theirs"), "k"), SecureStoreResult::stored);
    EXPECT_EQ(store.string("k"), "mine");
    EXPECT_EQ(otherStore.string("k"), "theirs");
    EXPECT_TRUE(defaults->contains(SecurePreferences::storageName("k")));
    EXPECT_TRUE(other.contains(SecurePreferences::storageName("k")));
}

// The backend's settings are read from the settings handed in: two stores
// over two settings files keep their passwords under the keyring names their
// own settings give, and the backend's addresses follow each file.
TEST_F(SecureStoreTest, BackendSettingsComeFromTheSettingsHandedIn) {
    UserDefaults other(test::makeTempDir("secure-other") / "d.json");
    other.set(BackendSettings::kSecureStoreKeychainName, std::string("other-keyring"));
    other.set(BackendSettings::kBackendURL, std::string("http://127.0.0.1:9999/"));
    other.set(BackendSettings::kWebApplicationURL, std::string("http://127.0.0.1:9998//"));
    SecurePreferences otherStore(other, keys);
    EXPECT_EQ(store.keychainName(), BackendSettings::kDefaultSecureStoreKeychainName);
    EXPECT_EQ(otherStore.keychainName(), "other-keyring");
    ASSERT_EQ(otherStore.set(std::optional<std::string>("theirs"), "k"), SecureStoreResult::stored);
    EXPECT_EQ(keys.password("other-keyring", "other-keyring").status, KeyStoreStatus::Ok);
    EXPECT_EQ(keys.password(BackendSettings::kDefaultSecureStoreKeychainName,
                            BackendSettings::kDefaultSecureStoreKeychainName)
                  .status,
              KeyStoreStatus::NotFound);

    EXPECT_EQ(backendBaseURL(*defaults), "http://127.0.0.1:8765/v1/");
    EXPECT_EQ(backendBaseURL(other), "http://127.0.0.1:9999/v1/");
    EXPECT_EQ(webApplicationURL(other), "http://127.0.0.1:9998");
    EXPECT_TRUE(isBackendURL(other, "http://127.0.0.1:9999/v1/videos"));
    EXPECT_FALSE(isBackendURL(*defaults, "http://127.0.0.1:9999/v1/videos"));
}

TEST_F(SecureStoreTest, TamperingAndAForeignPasswordReadAsNothing) {
    rebind();
    store.set(std::optional<std::string>("secret"), "k");
    const Bytes good = stored("k");
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{40}, good.size() - 1}) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        defaults->set(SecurePreferences::storageName("k"), bad);
        // Said in the log, never only on standard output.
        test::LogCapture log;
        testing::internal::CaptureStdout();
        SecureReadProblem problem = SecureReadProblem::none;
        EXPECT_EQ(store.string("k", &problem), std::nullopt) << "flipped byte " << at;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(problem, SecureReadProblem::damaged);
        EXPECT_TRUE(log.contains("[error] [SecurePreferences] An entry of the secure store cannot be deciphered ("))
            << log.text();
    }
    Bytes truncated(good.begin(), good.begin() + 40);
    defaults->set(SecurePreferences::storageName("k"), truncated);
    SecureReadProblem problem = SecureReadProblem::none;
    EXPECT_EQ(store.string("k", &problem), std::nullopt);
    EXPECT_EQ(problem, SecureReadProblem::damaged);
    // A value that is simply not there is no problem.
    EXPECT_EQ(store.string("absent", &problem), std::nullopt);
    EXPECT_EQ(problem, SecureReadProblem::none);
}

TEST_F(SecureStoreTest, ADeletedKeyringPasswordLosesValuesAndMakesANewOne) {
    rebind();
    store.set(std::optional<std::string>("v"), "k");
    const auto before = keys.password("ggj.kgglczcs.esw", "ggj.kgglczcs.esw").value;
    keys.deletePassword("ggj.kgglczcs.esw", "ggj.kgglczcs.esw");
    test::LogCapture log;
    SecureReadProblem problem = SecureReadProblem::none;
    EXPECT_EQ(store.string("k", &problem), std::nullopt);
    EXPECT_EQ(problem, SecureReadProblem::damaged);
    EXPECT_TRUE(log.contains("[error] [SecurePreferences] An entry of the secure store cannot be deciphered ("));
    const auto after = keys.password("ggj.kgglczcs.esw", "ggj.kgglczcs.esw");
    EXPECT_EQ(after.status, KeyStoreStatus::Ok);
    EXPECT_NE(after.value, before);
}

TEST_F(SecureStoreTest, ALockedKeyringNeverReplacesThePassword) {
    rebind();
    store.set(std::optional<std::string>("v"), "k");
    const auto before = keys.password("ggj.kgglczcs.esw", "ggj.kgglczcs.esw").value;
    keys.locked = true;
    SecureReadProblem problem = SecureReadProblem::none;
    EXPECT_EQ(store.string("k", &problem), std::nullopt);
    EXPECT_EQ(problem, SecureReadProblem::keyringUnavailable);
    EXPECT_EQ(store.set(std::optional<std::string>("w"), "k"), SecureStoreResult::keyringUnavailable);
    keys.locked = false;
    EXPECT_EQ(keys.password("ggj.kgglczcs.esw", "ggj.kgglczcs.esw").value, before);
    EXPECT_EQ(store.string("k"), "v");  // the old value survived
}

TEST_F(SecureStoreTest, RemovalTypesAndTheCounter) {
    rebind();
    const int writesBefore = keys.writes;
    EXPECT_EQ(store.set(std::optional<std::string>(), "nothing"), SecureStoreResult::removed);
    EXPECT_EQ(keys.writes, writesBefore);  // no password made for a removal
    EXPECT_TRUE(defaults->keys().empty());

    const std::string counter = "numberOfVideosExported";
    for (int i = 0; i < 3; ++i) incrementNumberOfVideosExported(store);
    EXPECT_EQ(store.integer(counter), 3);
    EXPECT_EQ(*store.get(counter), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
    store.set(std::optional<std::int64_t>(), counter);
    EXPECT_EQ(store.integer(counter), std::nullopt);

    // Short integers, and user records that are not one JSON object.
    store.setBytes(Bytes{1, 2, 3}, "short");
    EXPECT_EQ(store.integer("short"), std::nullopt);
    store.setBytes(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9}, "long");
    EXPECT_EQ(store.integer("long"), 1);
    store.set(std::optional<std::string>("[1,2]"), "u1");
    store.set(std::optional<std::string>("not json"), "u2");
    store.set(std::optional<std::string>(R"({"email":"a@b","firstName":"A"})"), "u3");
    store.set(std::optional<std::string>(R"({"email":"a@b","firstName":"A","lastName":"B"})"), "u4");
    EXPECT_EQ(store.userInfo("u1"), std::nullopt);
    EXPECT_EQ(store.userInfo("u2"), std::nullopt);
    EXPECT_EQ(store.userInfo("u3"), std::nullopt);
    EXPECT_EQ(store.userInfo("u4"), (UserInfo{"a@b", "A", "B"}));
    store.setBytes(Bytes{0xff, 0xfe}, "bad-utf8");
    EXPECT_EQ(store.string("bad-utf8"), std::nullopt);
}

// The sign-in saved by an earlier run no longer deciphers (its bytes damaged,
// the keyring's password replaced): the user is signed out, and the reason is
// in the log and kept for the launch to tell the user; the damaged entries go,
// so that the next start does not say it again. A locked keyring signs out
// for this run only and keeps the entries.
TEST_F(SecureStoreTest, ASavedSignInThatCannotBeReadSignsOutAndSaysWhy) {
    rebind();
    PelmarotAppErrorState errors{BackendHooks{}};
    const DeviceInfo device;
    http::Session http;
    const LicensingManager names(store, errors, device, http);
    store.set(std::optional<std::string>("device-token"), names.kPMDeviceTokenKey);
    store.set(std::optional<std::string>(R"({"email":"a@b","firstName":"A","lastName":"B"})"), names.kPMUserInfoKey);
    {
        keys.locked = true;
        test::LogCapture log;
        const LicensingManager locked(store, errors, device, http);
        EXPECT_FALSE(locked.isSignedIn());
        EXPECT_EQ(locked.savedSignInProblem(), SecureReadProblem::keyringUnavailable);
        EXPECT_TRUE(log.contains("[error] [Auth] The saved sign-in cannot be read while the keyring is locked"));
        keys.locked = false;
        EXPECT_EQ(store.string(names.kPMDeviceTokenKey), "device-token") << "kept for an unlocked keyring";
    }
    Bytes bad = stored(names.kPMDeviceTokenKey);
    bad[40] ^= 0x01;
    defaults->set(SecurePreferences::storageName(names.kPMDeviceTokenKey), bad);
    test::LogCapture log;
    testing::internal::CaptureStdout();
    const LicensingManager damaged(store, errors, device, http);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(damaged.isSignedIn());
    EXPECT_FALSE(damaged.userInfo());
    EXPECT_EQ(damaged.savedSignInProblem(), SecureReadProblem::damaged);
    EXPECT_TRUE(
        log.contains("[error] [Auth] The saved sign-in cannot be read (the secure store is damaged): signed out"))
        << log.text();
    EXPECT_FALSE(defaults->contains(SecurePreferences::storageName(names.kPMDeviceTokenKey)));
    EXPECT_FALSE(defaults->contains(SecurePreferences::storageName(names.kPMUserInfoKey)));
    const LicensingManager next(store, errors, device, http);
    EXPECT_EQ(next.savedSignInProblem(), SecureReadProblem::none) << "said once";
}

}  // namespace
}  // namespace pm
