// The share screen's services as the application hands them, for the tests
// of its model and of its window: the account session, the test's clipboard,
// the signed-in account's address, a device name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend_client/licensing_manager.h"
#include "share/sheet/share_view_model.h"

namespace pm::test {

inline constexpr const char* kShareSheetDeviceName = "box-of-ada";

inline ShareSheetServices shareSheetServices(LicensingManager& account, std::shared_ptr<Pasteboard> clipboard) {
    ShareSheetServices s;
    s.account = &account;
    s.pasteboard = std::move(clipboard);
    s.ownEmail = [&account]() -> std::optional<std::string> {
        if (const auto& user = account.userInfo()) return user->email;
        return std::nullopt;
    };
    s.deviceName = kShareSheetDeviceName;
    return s;
}

}  // namespace pm::test
