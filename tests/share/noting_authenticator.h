#pragma once
// A share destination's account in tests (Authenticator) that takes the
// browser sign-in redirects `isMine` tells and notes each one it is handed
// in `noted`, after `prefix`.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "share/share_destination.h"

namespace pm::test {

class NotingAuthenticator final : public Authenticator {
public:
    NotingAuthenticator(std::function<bool(const std::string&)> mine, std::vector<std::string>& into,
                        std::string before = {})
        : isMine(std::move(mine)), noted(into), prefix(std::move(before)) {}
    void setup() override {}
    bool isRedirect(const std::string& url) const override { return isMine(url); }
    void handleRedirect(const std::string& url) override { noted.push_back(prefix + url); }
    void logIn(QObject*, std::function<void()>) override {}
    void unlink(std::function<void()>) override {}
    int state() const override { return 0; }

    std::function<bool(const std::string&)> isMine;
    std::vector<std::string>& noted;
    std::string prefix;
};

}  // namespace pm::test
