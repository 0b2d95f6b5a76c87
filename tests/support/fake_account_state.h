#pragma once
// An account state the test sets (AccountState), for the pieces handed one.
#include "support/account_state.h"

namespace pm::test {

// An account whose state the test sets.
class FakeAccountState final : public AccountState {
public:
    explicit FakeAccountState(bool signedInAtFirst) : signedIn(signedInAtFirst) {}
    bool isSignedIn() const override { return signedIn; }
    bool signedIn;
};

}  // namespace pm::test
