#pragma once
// The protected store of one password per service and account (the desktop's
// Secret Service). A locked or unreachable keyring is reported as such and is
// never mistaken for "no password stored".
#include <memory>
#include <string>

namespace pm {

enum class KeyStoreStatus { Ok, NotFound, Unavailable };

struct KeyStoreLookup {
    KeyStoreStatus status = KeyStoreStatus::NotFound;
    std::string value;  // the password when status is Ok
    std::string error;  // what went wrong when Unavailable
};

class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual KeyStoreLookup password(const std::string& service, const std::string& account) = 0;
    // Ok when stored; Unavailable when the keyring is locked or absent.
    virtual KeyStoreStatus setPassword(const std::string& service, const std::string& account,
                                       const std::string& password) = 0;
    // Ok when removed, NotFound when there was nothing to remove.
    virtual KeyStoreStatus deletePassword(const std::string& service, const std::string& account) = 0;
};

// The desktop's Secret Service store. The program makes one and hands it to
// what keeps secrets; tests hand their own.
std::unique_ptr<KeyStore> makeSecretServiceKeyStore();

}  // namespace pm
