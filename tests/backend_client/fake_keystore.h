#pragma once
// An in-memory keyring for tests that do not start the Secret Service; it can
// play a locked keyring.
#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain/keychain.h"

namespace pm::test {

class InMemoryKeyStore final : public KeyStore {
public:
    bool locked = false;
    int writes = 0;
    int lookups = 0;  // password() calls: each is a round trip to the keyring

    KeyStoreLookup password(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        ++lookups;
        if (locked) return {KeyStoreStatus::Unavailable, {}, "locked"};
        auto it = items_.find({service, account});
        if (it == items_.end()) return {KeyStoreStatus::NotFound, {}, {}};
        return {KeyStoreStatus::Ok, it->second, {}};
    }
    KeyStoreStatus setPassword(const std::string& service, const std::string& account,
                               const std::string& value) override {
        std::lock_guard lock(mutex_);
        if (locked) return KeyStoreStatus::Unavailable;
        ++writes;
        items_[{service, account}] = value;
        return KeyStoreStatus::Ok;
    }
    KeyStoreStatus deletePassword(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (locked) return KeyStoreStatus::Unavailable;
        return items_.erase({service, account}) ? KeyStoreStatus::Ok : KeyStoreStatus::NotFound;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // Empty, unlocked and uncounted again.
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
        locked = false;
        writes = 0;
        lookups = 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The test process's keyring, made once as main makes the program's: the
// shared account session's secure store, the unfinished saves and the share
// destinations' accounts of the tests keep their secrets in it. The backend
// fixture empties it before each test.
inline InMemoryKeyStore& sessionKeyStore() {
    static auto* keys = new InMemoryKeyStore();
    return *keys;
}

}  // namespace pm::test
