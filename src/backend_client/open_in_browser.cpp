// Opening an address in the browser, apart from the addresses and settings
// (backend_config.cpp): the desktop's browser is the support library's,
// which a program that only sends requests (the uploader) does not need.
#include "backend_client/backend_config.h"
#include "support/formats.h"

namespace pm {

void backendOpenURL(const BackendHooks& hooks, const std::string& url) {
    if (hooks.openURL) {
        hooks.openURL(url);
        return;
    }
    URLBrowser::open(url);
}

}  // namespace pm
