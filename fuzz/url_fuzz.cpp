// URLs handed to the program by the desktop (any process argument): the
// sign-in callback and a share destination's sign-in redirect.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/url_event.h"
#include "backend_client/fake_account_session.h"
#include "share/noting_authenticator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string url(reinterpret_cast<const char*>(data), size);
    (void)pm::isApplicationURL(url);
    const auto parsed = pm::parseLicenseURL(url);
    if (parsed.result == pm::LicenseURLResult::accepted && parsed.token.empty()) std::abort();
    pm::test::FakeAccountSession session;
    pm::LicenseURLHandler license(session);
    if (license.handle(url) && parsed.result == pm::LicenseURLResult::accepted &&
        session.ownCalls != std::vector<std::string>{"activate " + parsed.token})
        std::abort();
    // A redirect handler takes exactly the addresses its account owns.
    std::vector<std::string> redirected;
    pm::test::NotingAuthenticator account([](const std::string& u) { return u.rfind("db-fuzzkey://", 0) == 0; },
                                          redirected);
    pm::AccountRedirectURLHandler redirect(account);
    if (redirect.handle(url) != (url.rfind("db-fuzzkey://", 0) == 0) ||
        (!redirected.empty() && redirected != std::vector<std::string>{url}))
        std::abort();
    return 0;
}
