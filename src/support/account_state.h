#pragma once
// Whether someone is signed in to the program's account: the one question
// most pieces ask of it. The account manager answers it (LicensingManager); a
// piece is handed one when it is made, and its tests hand a fake.
#include <functional>
#include <memory>
#include <utility>

namespace pm {

class AccountState {
public:
    virtual ~AccountState() = default;
    virtual bool isSignedIn() const = 0;
};

// The state of an account that is reached anew at every question (one that
// is made again while the program runs, as the account manager is).
template <class Account>
std::shared_ptr<const AccountState> reachedAccountState(std::function<Account&()> reach) {
    class Reached final : public AccountState {
    public:
        explicit Reached(std::function<Account&()> r) : reach_(std::move(r)) {}
        bool isSignedIn() const override { return reach_().isSignedIn(); }

    private:
        std::function<Account&()> reach_;
    };
    return std::make_shared<Reached>(std::move(reach));
}

}  // namespace pm
