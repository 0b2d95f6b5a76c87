// Opening an address in the browser, apart from the addresses and settings
// (backend_config.cpp): the browser is the one the hooks were handed.
#include <spdlog/spdlog.h>

#include "backend_client/backend_config.h"

namespace pm {

void backendOpenURL(const BackendHooks& hooks, const std::string& url) {
    if (hooks.openURL) {
        hooks.openURL(url);
        return;
    }
    spdlog::warn("[Backend] No browser was handed to open an address");
}

}  // namespace pm
