// URLs handed to the program by the desktop (any process argument): the
// sign-in callback and a share destination's sign-in redirect.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "app/url_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
    (void)quiet;
    const std::string url(reinterpret_cast<const char*>(data), size);
    (void)pm::isApplicationURL(url);
    const auto parsed = pm::parseLicenseURL(url);
    if (parsed.result == pm::LicenseURLResult::accepted && parsed.token.empty()) std::abort();
    std::string token;
    pm::LicenseURLHandler license([&](const std::string& t) { token = t; });
    if (license.handle(url) && parsed.result == pm::LicenseURLResult::accepted && token != parsed.token) std::abort();
    // A redirect handler takes exactly the addresses its account owns.
    std::string redirected;
    pm::AccountRedirectURLHandler redirect([](const std::string& u) { return u.rfind("db-fuzzkey://", 0) == 0; },
                                           [&](const std::string& u) { redirected = u; });
    if (redirect.handle(url) != (url.rfind("db-fuzzkey://", 0) == 0) || (!redirected.empty() && redirected != url))
        std::abort();
    return 0;
}
