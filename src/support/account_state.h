#pragma once
// Whether someone is signed in to the program's account: the one question
// most pieces ask of it. The account manager answers it (LicensingManager); a
// piece is handed one when it is made, and its tests hand a fake.
#include <memory>

namespace pm {

class AccountState {
public:
    virtual ~AccountState() = default;
    virtual bool isSignedIn() const = 0;
};

// The state of an account that outlives the piece it is handed to: held,
// not owned (the account session main makes, which ends after its users).
inline std::shared_ptr<const AccountState> heldAccountState(const AccountState& account) {
    return {std::shared_ptr<const AccountState>(), &account};
}

}  // namespace pm
