#pragma once
// The account the application hands its saves and uploads, for tests that
// sign in through the shared account session.
#include <functional>

#include "backend_client/licensing_manager.h"

namespace pm::test {

inline std::function<RequestAccount&()> sharedAccount() {
    return []() -> RequestAccount& { return LicensingManager::shared(); };
}

}  // namespace pm::test
