#pragma once
// An account state the test sets (AccountState), for the pieces handed one.
#include <functional>
#include <memory>
#include <utility>

#include "support/account_state.h"

namespace pm::test {

// An account whose state the test sets.
class FakeAccountState final : public AccountState {
public:
    explicit FakeAccountState(bool signedInAtFirst) : signedIn(signedInAtFirst) {}
    bool isSignedIn() const override { return signedIn; }
    bool signedIn;
};

// An account whose state a function of the test tells (a flag it sets
// while the piece runs).
inline std::shared_ptr<const AccountState> accountStateOf(std::function<bool()> signedIn) {
    class Told final : public AccountState {
    public:
        explicit Told(std::function<bool()> f) : f_(std::move(f)) {}
        bool isSignedIn() const override { return f_(); }

    private:
        std::function<bool()> f_;
    };
    return std::make_shared<Told>(std::move(signedIn));
}

}  // namespace pm::test
